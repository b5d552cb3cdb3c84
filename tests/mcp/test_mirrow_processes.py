"""The user file shared by several processes: writers serialised by the
lock, readers never seeing a partial file, a killed holder not blocking."""

import json
import os
import signal

import pytest

from quarlo.mcp import mirrow
from quarlo.mcp.mirrow import MCPUserStore
from support.processes import python, spawn

WRITER = """
import json, sys, time
from pathlib import Path
from quarlo.mcp import mirrow
base, count, advisory = Path(sys.argv[1]), int(sys.argv[2]), sys.argv[3] == "1"
mirrow._FCNTL_AVAILABLE = advisory
store = mirrow.MCPUserStore(base)
while not (base / "go").exists():
    time.sleep(0.001)
print(json.dumps([store.add_user(f"writer {i}") for i in range(count)]))
"""

READER = """
import sys, time
from pathlib import Path
from quarlo.mcp.mirrow import MCPUserStore
base = Path(sys.argv[1])
store = MCPUserStore(base)
reads = 0
while not (base / "done").exists():
    store.list_users()
    reads += 1
print(reads, len(store.list_users()))
"""


def run_writers(base, processes, count, advisory):
    MCPUserStore(base)
    reader = spawn(READER, str(base))
    writers = [spawn(WRITER, str(base), str(count), "1" if advisory else "0") for _ in range(processes)]
    (base / "go").touch()
    added = []
    for child in writers:
        out, err = child.communicate(timeout=120)
        assert child.returncode == 0, err
        added += json.loads(out)
    (base / "done").touch()
    out, err = reader.communicate(timeout=60)
    assert reader.returncode == 0, err
    return added, [int(x) for x in out.split()]


@pytest.mark.parametrize("advisory, processes", [(True, 8), (False, 4)])
def test_concurrent_writers_lose_nothing_and_readers_always_parse(tmp_path, advisory, processes):
    added, (reads, final) = run_writers(tmp_path, processes, 10, advisory)
    store = MCPUserStore(tmp_path)
    ids = [u.user_id for u in store.list_users()]
    assert final == len(ids) == processes * 10 and len(set(ids)) == len(ids)
    assert sorted(ids) == sorted(a["user_id"] for a in added)
    for a in added:
        assert store.verify_api_key(a["api_key"]).user_id == a["user_id"]
    assert reads > 0
    assert not any(name.startswith("mcp_users.tmp-") for name in os.listdir(tmp_path))
    assert not (tmp_path / ".mcp_users.lock.held").exists()


def test_a_writer_killed_while_holding_the_lock_does_not_block_the_next(tmp_path):
    store = MCPUserStore(tmp_path)
    holder = spawn("""
import sys, time
from quarlo.mcp.mirrow import MCPUserStore
store = MCPUserStore(sys.argv[1])
with store._locked():
    print("held", flush=True)
    time.sleep(600)
""", str(tmp_path))
    assert holder.stdout.readline().strip() == "held"
    probe = """
import fcntl, sys
with open(sys.argv[1], "a") as f:
    try:
        fcntl.flock(f, fcntl.LOCK_EX | fcntl.LOCK_NB)
    except BlockingIOError:
        print("busy")
    else:
        print("free")
"""
    assert python(probe, str(store.lock_path)).stdout.strip() == "busy"
    holder.send_signal(signal.SIGKILL)
    holder.communicate(timeout=30)
    assert python(probe, str(store.lock_path)).stdout.strip() == "free"
    # The next writer, in its own process so a lock left held would show as a failed child.
    out = python("""
import sys
from quarlo.mcp.mirrow import MCPUserStore
print(MCPUserStore(sys.argv[1]).add_user()["user_id"])
""", str(tmp_path), timeout=60).stdout.strip()
    assert [u.user_id for u in store.list_users()] == [out]


def test_writers_wait_for_each_other_within_one_process(tmp_path):
    import threading

    store = MCPUserStore(tmp_path)
    results = []

    def add():
        for _ in range(10):
            results.append(store.add_user()["user_id"])

    threads = [threading.Thread(target=add) for _ in range(4)]
    for t in threads:
        t.start()
    for t in threads:
        t.join(60)
    assert sorted(u.user_id for u in store.list_users()) == sorted(results) and len(results) == 40


def test_without_advisory_locks_a_left_marker_makes_writers_give_up(tmp_path, monkeypatch):
    monkeypatch.setattr(mirrow, "_FCNTL_AVAILABLE", False)
    monkeypatch.setattr(mirrow, "_PORTABLE_LOCK_TIMEOUT", 0.2)
    store = MCPUserStore(tmp_path)
    with pytest.raises(RuntimeError):
        with store._locked():
            assert (tmp_path / ".mcp_users.lock.held").exists()
            raise RuntimeError("inside")
    assert not (tmp_path / ".mcp_users.lock.held").exists()
    first = store.add_user()
    (tmp_path / ".mcp_users.lock.held").touch()
    before = store.path.read_bytes()
    with pytest.raises(TimeoutError) as err:
        store.rotate_api_key(first["user_id"])
    assert str(tmp_path / ".mcp_users.lock.held") in str(err.value)
    assert store.path.read_bytes() == before and store.lock_path.exists()
    (tmp_path / ".mcp_users.lock.held").unlink()
    assert store.rotate_api_key(first["user_id"])["user_id"] == first["user_id"]


def test_a_folder_where_the_lock_file_belongs_fails_the_write(tmp_path):
    store = MCPUserStore(tmp_path)
    store.lock_path.mkdir()
    with pytest.raises(IsADirectoryError):
        store.add_user()
    assert not store.path.exists() and os.listdir(store.users_dir) == []
