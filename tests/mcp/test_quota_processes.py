"""The quota database shared by real processes: races, a held write lock,
a process killed inside its transaction, and the Beijing-day boundary of a
process whose clock is moved with libfaketime."""

import asyncio
import json
import os
import shutil
import signal
import sqlite3
import threading
import time
from contextlib import closing
from pathlib import Path

import pytest

from quarlo.mcp.quota import QuotaLimiter, QuotaPolicy, QuotaUnavailableError, SQLiteQuotaStore
from support.processes import python, spawn
from support.quota import rows, run

IDENTITY = "email:race@x"

RACER = """
import asyncio, json, sys, time
from pathlib import Path
from quarlo.mcp.quota import QuotaPolicy, SQLiteQuotaStore

db, go, calls, refund_every = sys.argv[1], Path(sys.argv[2]), int(sys.argv[3]), int(sys.argv[4])
store = SQLiteQuotaStore(db)
policy = QuotaPolicy("race_run", "race", 100)

async def main():
    out = []
    for i in range(calls):
        allowed, snapshot = await store.reserve(policy, "email:race@x")
        refunded = bool(allowed and refund_every and i % refund_every == 0)
        if refunded:
            await store.refund_failure(policy, "email:race@x")
        out.append([allowed, snapshot["used"], refunded])
    return out

while not go.exists():
    time.sleep(0.001)
print(json.dumps(asyncio.run(main())))
"""


def race(tmp_path, processes, calls, refund_every=0):
    db = tmp_path / "race.sqlite3"
    go = tmp_path / "go"
    children = [spawn(RACER, str(db), str(go), str(calls), str(refund_every)) for _ in range(processes)]
    go.touch()
    results = []
    for child in children:
        out, err = child.communicate(timeout=120)
        assert child.returncode == 0, err
        results.extend(json.loads(out))
    return db, results


def test_eight_processes_never_grant_more_than_the_limit(tmp_path):
    db, results = race(tmp_path, processes=8, calls=50)
    granted = sorted(used for allowed, used, _ in results if allowed)
    assert granted == list(range(1, 101))
    assert all(used == 100 for allowed, used, _ in results if not allowed)
    [row] = rows(db)
    assert (row["calls"], row["failures"]) == (100, 0)


def test_refunds_mixed_into_the_race_add_up(tmp_path):
    db, results = race(tmp_path, processes=8, calls=50, refund_every=3)
    allowed = sum(1 for a, _, _ in results if a)
    refunded = sum(1 for _, _, r in results if r)
    assert refunded > 0
    assert all(used <= 100 for a, used, _ in results if a)
    [row] = rows(db)
    assert (row["calls"], row["failures"]) == (allowed - refunded, refunded)
    assert row["calls"] <= 100


HOLDER = """
import sqlite3, sys, time
conn = sqlite3.connect(sys.argv[1], isolation_level=None)
conn.execute("BEGIN IMMEDIATE")
conn.execute("INSERT INTO mcp_quota_bonus_daily VALUES ('race', 'race@x', 3, 'c', 'u')")
print("locked", flush=True)
time.sleep(float(sys.argv[2]))
conn.execute("COMMIT")
conn.close()
"""


def hold_lock(db, seconds):
    holder = spawn(HOLDER, str(db), str(seconds))
    assert holder.stdout.readline().strip() == "locked", holder.stderr.read()
    return holder


@pytest.fixture
def shared_db(tmp_path):
    db = tmp_path / "held.sqlite3"
    run(SQLiteQuotaStore(db).reserve(QuotaPolicy("race_run", "race", 5), IDENTITY))
    return db


def test_a_lock_held_past_the_busy_timeout_makes_the_store_unavailable(shared_db):
    policy = QuotaPolicy("race_run", "race", 5)
    limiter = QuotaLimiter(policies={"race_run": policy}, store=SQLiteQuotaStore(shared_db),
                           identity_resolver=lambda: IDENTITY)
    before = rows(shared_db)
    # Held longer than the 5-second wait, with a margin for a slow start of
    # the waiters; the holder is killed once they gave up.
    holder = hold_lock(shared_db, 8)
    outcome = {}

    def reserve():
        try:
            run(SQLiteQuotaStore(shared_db).reserve(policy, IDENTITY))
        except QuotaUnavailableError as err:
            outcome["reserve"] = err
        outcome["holder_running"] = holder.poll() is None

    # Both wait for the same lock at once, on two threads.
    waiter = threading.Thread(target=reserve)
    waiter.start()
    decision = run(limiter.before_call("race_run"))
    waiter.join()
    try:
        err = outcome["reserve"]
        assert str(err) == "database is locked" and isinstance(err.__cause__, sqlite3.OperationalError)
        assert outcome["holder_running"]
        assert decision.allowed is False and decision.ticket is None
        assert decision.error_response["error"] == {"code": "MCP_QUOTA_UNAVAILABLE",
                                                    "message": "限额服务不可用：database is locked"}
        assert decision.error_response["quota"]["used"] == 0 and decision.error_response["quota"]["limit"] == 5
    finally:
        holder.kill()
        holder.communicate()
    assert rows(shared_db) == before
    assert rows(shared_db, "SELECT * FROM mcp_quota_bonus_daily") == []


def test_a_short_lock_is_waited_for(shared_db):
    holder = hold_lock(shared_db, 2)
    allowed, snapshot = run(SQLiteQuotaStore(shared_db).reserve(QuotaPolicy("race_run", "race", 5), IDENTITY))
    holder.communicate(timeout=30)
    # The reservation read the holder's bonus: it ran after the holder committed.
    assert allowed is True and snapshot["limit"] == 8 and snapshot["used"] == 2


STUCK = """
import asyncio, sys, time
from pathlib import Path
from quarlo.mcp.quota import QuotaPolicy, SQLiteQuotaStore

class Stuck(SQLiteQuotaStore):
    def _update_record(self, *args):
        super()._update_record(*args)
        Path(sys.argv[2]).touch()
        time.sleep(120)

asyncio.run(Stuck(sys.argv[1]).reserve(QuotaPolicy("race_run", "race", 5), "email:race@x"))
"""


def test_a_process_killed_inside_its_transaction_changes_nothing(shared_db, tmp_path):
    marker = tmp_path / "inside"
    child = spawn(STUCK, str(shared_db), str(marker))
    deadline = time.monotonic() + 60
    while not marker.exists():
        assert child.poll() is None, child.stderr.read()
        assert time.monotonic() < deadline
        time.sleep(0.01)
    os.kill(child.pid, signal.SIGKILL)
    child.communicate()
    assert rows(shared_db)[0]["calls"] == 1
    allowed, snapshot = run(SQLiteQuotaStore(shared_db).reserve(QuotaPolicy("race_run", "race", 5), IDENTITY))
    assert allowed is True and snapshot["used"] == 2


MIGRATOR = """
import sys, time
from pathlib import Path
from quarlo.mcp.quota import SQLiteQuotaStore
go = Path(sys.argv[2])
while not go.exists():
    time.sleep(0.0005)
SQLiteQuotaStore(sys.argv[1])._connect().close()
"""


def test_processes_migrating_one_old_database_at_once_all_succeed(tmp_path):
    for round_ in range(3):
        db = tmp_path / f"old{round_}.sqlite3"
        with closing(sqlite3.connect(db)) as conn:
            conn.execute("CREATE TABLE mcp_quota_daily (service TEXT NOT NULL, day TEXT NOT NULL, "
                         "identity_hash TEXT NOT NULL, identity_type TEXT NOT NULL, calls INTEGER NOT NULL DEFAULT 0, "
                         "failures INTEGER NOT NULL DEFAULT 0, limit_count INTEGER NOT NULL, reset_at TEXT NOT NULL, "
                         "updated_at TEXT NOT NULL, PRIMARY KEY (service, day, identity_hash))")
        go = tmp_path / f"go{round_}"
        children = [spawn(MIGRATOR, str(db), str(go)) for _ in range(8)]
        go.touch()
        for child in children:
            _, err = child.communicate(timeout=60)
            assert child.returncode == 0, err
        assert "identity_key" in [r["name"] for r in rows(db, "PRAGMA table_info(mcp_quota_daily)")]


FAKED_DAY = """
import asyncio, json, sys
from quarlo.mcp.quota import QuotaPolicy, SQLiteQuotaStore
allowed, snapshot = asyncio.run(SQLiteQuotaStore(sys.argv[1]).reserve(QuotaPolicy("t", "svc", 1), "email:a@x"))
print(json.dumps([allowed, snapshot]))
"""


def libfaketime():
    for folder in ("/usr/lib/x86_64-linux-gnu/faketime", "/usr/lib/aarch64-linux-gnu/faketime", "/usr/lib/faketime"):
        library = Path(folder, "libfaketime.so.1")
        if library.exists():
            return library
    return None


@pytest.mark.skipif(libfaketime() is None or not shutil.which("faketime"), reason="libfaketime is not installed")
@pytest.mark.skipif("libasan" in os.environ.get("LD_PRELOAD", ""),
                    reason="libfaketime hangs under AddressSanitizer; the clock seam covers the boundary there")
def test_processes_either_side_of_beijing_midnight_count_on_their_own_day(tmp_path):
    db = tmp_path / "day.sqlite3"
    preload = " ".join(filter(None, [os.environ.get("LD_PRELOAD", ""), str(libfaketime())]))

    def at(moment):
        env = {"LD_PRELOAD": preload, "FAKETIME": f"@{moment}", "TZ": "UTC", "FAKETIME_DONT_FAKE_MONOTONIC": "1"}
        return json.loads(python(FAKED_DAY, str(db), env=env).stdout)

    assert at("2025-01-01 15:59:58") == [True, {"service": "svc", "limit": 1, "used": 1, "remaining": 0,
                                                "failures": 0, "reset_at": "2025-01-02T00:00:00+08:00"}]
    assert at("2025-01-01 15:59:58")[0] is False
    allowed, snapshot = at("2025-01-01 16:00:01")
    assert allowed is True and snapshot["reset_at"] == "2025-01-03T00:00:00+08:00"
    assert [(r["day"], r["calls"], r["updated_at"][:16]) for r in rows(db)] == [
        ("20250101", 1, "2025-01-01T23:59"), ("20250102", 1, "2025-01-02T00:00")]
