import json
import logging
import os
import shutil
import signal
import stat
import subprocess
import time

import keyring
import keyring.backends.fail
import pytest

from quarlo.auth.storage import brenlo
from quarlo.auth.storage.brenlo import CredentialStore
from quarlo.auth.storage.crypto import Crypto
from support import keyrings
from support.processes import python, spawn

ENTRY = ("quarlo-auth", "credentials")


def mode(path):
    return stat.S_IMODE(os.stat(path).st_mode)


def stored_text(folder):
    """The document text as sealed in credentials.bin."""
    return Crypto(folder / ".key").decrypt((folder / "credentials.bin").read_bytes())


@pytest.fixture
def memory_keyring():
    previous = keyring.get_keyring()
    backend = keyrings.MemoryKeyring()
    keyrings.use(backend)
    yield backend
    backend.release.set()
    keyrings.use(previous)


@pytest.fixture
def no_keyring():
    previous = keyring.get_keyring()
    keyrings.use(keyring.backends.fail.Keyring())
    yield
    keyrings.use(previous)


@pytest.fixture
def debug_log(caplog):
    caplog.set_level(logging.DEBUG, logger="quarlo.auth.storage")
    return caplog


def messages(caplog):
    return [r.getMessage() for r in caplog.records if r.name == "quarlo.auth.storage"]


# --- the store on a folder of its own --------------------------------------

def test_folder_store_keeps_the_login_in_its_sealed_file(tmp_path, config_dir, memory_keyring):
    folder = tmp_path / "user"
    store = CredentialStore(folder)
    assert store.base_dir == folder and store._use_keyring is False
    assert mode(folder) == 0o700 and (folder / ".key").exists()
    assert store.load() is None

    store.save_session("s1", "张三@example.com", "2030-01-01T00:00:00+00:00", device_code="dc")
    store.save_token("vorn", "jwt-1", 3600)
    doc = store.load()
    assert list(doc) == ["session_id", "email", "session_expires_at", "tokens", "device_code"]
    assert doc["tokens"]["vorn"]["jwt"] == "jwt-1"
    assert mode(folder / "credentials.bin") == 0o600
    text = stored_text(folder)
    assert text == json.dumps(doc) and "\\u5f20\\u4e09@example.com" in text and '", "' in text
    # No keychain entry was read, written or deleted.
    store.clear()
    assert memory_keyring.calls == [] and not (folder / "credentials.bin").exists()
    assert (folder / ".key").exists() and store.load() is None


def test_default_store_folder_keeps_its_mode(config_dir, no_keyring):
    config_dir.mkdir(mode=0o755)
    os.chmod(config_dir, 0o755)
    store = CredentialStore()
    assert store.base_dir == config_dir and mode(config_dir) == 0o755
    assert (config_dir / ".key").exists()
    assert CredentialStore("").base_dir == config_dir and mode(config_dir) == 0o755


def test_a_file_where_the_folder_belongs_is_refused(tmp_path, config_dir):
    taken = tmp_path / "taken"
    taken.write_text("x")
    with pytest.raises(FileExistsError) as err:
        CredentialStore(taken)
    assert str(err.value) == f"配置文件路径被非目录文件占用: {taken}\n请手动删除该文件后重试: rm \"{taken}\""
    assert taken.read_text() == "x"


def test_session_changes_decide_whether_cached_tokens_survive(tmp_path, config_dir):
    store = CredentialStore(tmp_path / "c")
    assert store.remove_token("vorn") is False and not (tmp_path / "c" / "credentials.bin").exists()
    store.save_token("vorn", "t0", 60)
    assert list(store.load()) == ["tokens"]
    store.save_session("s1", "a@x", "exp1", device_code="d1")
    assert "vorn" in store.load()["tokens"]  # nothing stored to differ from
    store.save_session("s1", "a@x", "exp2")
    doc = store.load()
    assert doc["tokens"]["vorn"]["jwt"] == "t0" and doc["device_code"] == "d1" and doc["session_expires_at"] == "exp2"
    store.save_session("s1", "b@x", "exp3")
    assert store.load()["tokens"] == {} and store.load()["device_code"] == "d1"
    store.save_token("vorn", "t1", 60)
    store.save_session("s2", "b@x", "exp3")
    assert store.load()["tokens"] == {}
    # A stored empty e-mail never counts as a change.
    store._save({"session_id": "", "email": "", "tokens": {"k": {"jwt": "j"}}, "extra": 1})
    store.save_session("s3", "c@x", "e")
    assert store.load() == {"session_id": "s3", "email": "c@x", "tokens": {"k": {"jwt": "j"}}, "extra": 1,
                            "session_expires_at": "e"}


def test_token_entries_and_removal(tmp_path, config_dir):
    from datetime import datetime, timedelta, timezone

    store = CredentialStore(tmp_path / "c")
    before = datetime.now(timezone.utc)
    store.save_token("vorn", "j", 3600)
    store.save_token("other", "k", 1.9)
    tokens = store.load()["tokens"]
    entry = tokens["vorn"]
    expires = datetime.fromisoformat(entry["expires_at"])
    assert entry["expires_at"].endswith("+00:00") and list(entry) == ["jwt", "expires_at", "saved_at"]
    assert timedelta(seconds=3599) < expires - before < timedelta(seconds=3602)
    assert type(entry["saved_at"]) is int and abs(entry["saved_at"] - time.time()) < 5
    short = datetime.fromisoformat(tokens["other"]["expires_at"]) - datetime.fromtimestamp(tokens["other"]["saved_at"], timezone.utc)
    assert timedelta(0) <= short < timedelta(seconds=2)
    assert store.remove_token("vorn") is True and list(store.load()["tokens"]) == ["other"]
    assert store.remove_token("vorn") is False


@pytest.mark.parametrize("call, expected", [
    (lambda s: s.save_session(1, "e", "x"), "session_id must be str, not int"),
    (lambda s: s.save_session("s", None, "x"), "email must be str, not NoneType"),
    (lambda s: s.save_session("s", "e", "x", device_code=b"d"), "device_code must be str or None, not bytes"),
    (lambda s: s.save_token("k", "j", "60"), "expires_in must be int, not str"),
    (lambda s: s.remove_token(None), "system_key must be str, not NoneType"),
    (lambda s: s._save([]), "data must be dict, not list"),
])
def test_arguments_of_the_wrong_type_are_refused(tmp_path, config_dir, call, expected):
    store = CredentialStore(tmp_path / "c")
    with pytest.raises(TypeError) as err:
        call(store)
    assert str(err.value) == expected
    assert not (tmp_path / "c" / "credentials.bin").exists()


# --- damaged files ---------------------------------------------------------

@pytest.mark.parametrize("damage", ["truncated", "flipped", "other key", "array", "not json"])
def test_a_damaged_file_is_deleted_and_gives_no_login(tmp_path, config_dir, damage):
    folder = tmp_path / "c"
    store = CredentialStore(folder)
    store.save_session("s", "e", "x")
    path = folder / "credentials.bin"
    blob = path.read_bytes()
    crypto = Crypto(folder / ".key")
    path.write_bytes({
        "truncated": blob[:20],
        "flipped": blob[:-1] + bytes([blob[-1] ^ 1]),
        "other key": Crypto(tmp_path / "other.key").encrypt("{}"),
        "array": crypto.encrypt("[1, 2]"),
        "not json": crypto.encrypt("{"),
    }[damage])
    key = (folder / ".key").read_bytes()
    assert store.load() is None
    assert not path.exists() and (folder / ".key").read_bytes() == key


def test_null_document_gives_no_login_and_stays(tmp_path, config_dir):
    folder = tmp_path / "c"
    store = CredentialStore(folder)
    (folder / "credentials.bin").write_bytes(Crypto(folder / ".key").encrypt("null"))
    assert store.load() is None and (folder / "credentials.bin").exists()


def test_an_unreadable_file_is_kept(tmp_path, config_dir):
    folder = tmp_path / "c"
    store = CredentialStore(folder)
    (folder / "credentials.bin").mkdir()  # reading it fails with an OS error
    assert store.load() is None and (folder / "credentials.bin").is_dir()


def test_a_kill_during_saves_leaves_a_document_that_loads(tmp_path, config_dir):
    folder = tmp_path / "c"
    child = spawn("""
import sys
from quarlo.auth.storage.brenlo import CredentialStore
store = CredentialStore(sys.argv[1])
i = 0
while True:
    store.save_session("s", "e", "x" * (i % 5000))
    if i == 20:
        print("saving", flush=True)
    i += 1
""", str(folder))
    try:
        assert child.stdout.readline().strip() == "saving"
        time.sleep(0.3)
    finally:
        child.send_signal(signal.SIGKILL)
        child.communicate()
    doc = CredentialStore(folder).load()
    assert doc is not None and doc["session_id"] == "s"


# --- the keychain ----------------------------------------------------------

def test_default_store_prefers_the_keychain_and_leaves_an_older_file(config_dir, memory_keyring, debug_log):
    store = CredentialStore()
    assert store._use_keyring is True
    # Older document written while the keychain was away.
    memory_keyring.mode = "raise"
    store.save_session("old", "e", "x")
    assert messages(debug_log) == ["Keychain 读取失败，降级到文件存储: keychain is locked",
                                   "Keychain 写入失败，降级到文件存储: keychain is locked"]
    old_file = (config_dir / "credentials.bin").read_bytes()
    memory_keyring.mode = "store"
    store.save_session("new", "e", "x")
    assert json.loads(memory_keyring.entries[ENTRY])["session_id"] == "new"
    assert (config_dir / "credentials.bin").read_bytes() == old_file
    assert store.load()["session_id"] == "new"
    # While the keychain fails, reads fall back to the older file.
    memory_keyring.mode = "raise"
    assert store.load()["session_id"] == "old"


@pytest.mark.parametrize("answer, from_file, logged", [
    ("", True, []),
    (None, True, []),
    ("null", False, []),
    ("[1]", True, ["Keychain 读取失败，降级到文件存储: credential document is not a JSON object but list"]),
])
def test_keychain_answers_that_hold_no_document(config_dir, memory_keyring, debug_log, answer, from_file, logged):
    store = CredentialStore()
    memory_keyring.mode = "raise"
    store.save_session("file", "e", "x")
    debug_log.clear()
    memory_keyring.mode, memory_keyring.answer = "answer", answer
    got = store.load()
    assert (got == json.loads(stored_text(config_dir))) if from_file else got is None
    assert messages(debug_log) == logged


def test_no_keychain_backend_falls_back_silently(config_dir, no_keyring, debug_log):
    store = CredentialStore()
    store.save_session("s", "e", "x")
    assert store.load()["session_id"] == "s"
    store.clear()
    assert not (config_dir / "credentials.bin").exists()
    assert messages(debug_log) == ["Keychain 清除失败（可能无存储记录）: No recommended backend was available. "
                                   "Install a recommended 3rd party backend package; or, install the keyrings.alt "
                                   "package if you want to use the non-recommended backends. See "
                                   "https://pypi.org/project/keyring for details."]


def test_a_keychain_that_does_not_answer_in_time_falls_back_to_the_file(config_dir, memory_keyring, debug_log, monkeypatch):
    monkeypatch.setattr(brenlo, "_KEYRING_TIMEOUT", 0.2)
    store = CredentialStore()
    memory_keyring.mode = "block"
    store.save_session("s", "e", "x")
    assert store.load()["session_id"] == "s"
    assert messages(debug_log) == [
        "Keychain 读取超时（0s），降级到文件存储",
        "Keychain 写入超时（0s），降级到文件存储",
        "Keychain 读取超时（0s），降级到文件存储",
    ]
    assert brenlo._keyring_call(lambda a: a * 2, 21) == (42, "ok")
    with pytest.raises(ZeroDivisionError):
        brenlo._keyring_call(lambda: 1 / 0)


def test_clear_without_a_keychain_entry_logs_and_removes_the_file(config_dir, memory_keyring, debug_log):
    store = CredentialStore()
    memory_keyring.mode = "raise"
    store.save_session("s", "e", "x")
    memory_keyring.mode = "store"
    debug_log.clear()
    store.clear()
    assert messages(debug_log) == ["Keychain 清除失败（可能无存储记录）: no such entry"]
    assert not (config_dir / "credentials.bin").exists() and (config_dir / ".key").exists()


def test_a_hung_keychain_costs_about_three_seconds_and_never_holds_the_process(tmp_path):
    result = python("""
import threading, time, keyring, sys
sys.path.insert(0, sys.argv[1])
from support import keyrings
keyrings.use(keyrings.MemoryKeyring("block"))
from quarlo.auth.storage.brenlo import CredentialStore
start = time.monotonic()
print(CredentialStore().load(), time.monotonic() - start >= 2.9)
""", os.path.join(os.path.dirname(__file__), "..", ".."), env={"QUARLO_CONFIG_DIR": str(tmp_path / "cfg")}, timeout=30)
    # The child gave up on the keychain, answered from the (missing) file and
    # exited although its worker thread is still blocked.
    assert result.stdout.split() == ["None", "True"]


@pytest.mark.skipif(not shutil.which("gnome-keyring-daemon") or not shutil.which("dbus-run-session"),
                    reason="needs gnome-keyring and dbus")
def test_real_secret_service_stores_loads_and_clears(tmp_path):
    home = tmp_path / "home"
    home.mkdir()
    script = tmp_path / "run.py"
    script.write_text("""
import keyring, sys
from keyring.backends import SecretService
keyring.set_keyring(SecretService.Keyring())
from quarlo.auth.storage.brenlo import CredentialStore
store = CredentialStore()
store.save_session("s1", "李@example.com", "exp")
store.save_token("vorn", "jwt", 60)
raw = keyring.get_password("quarlo-auth", "credentials")
doc = store.load()
store.clear()
print(repr(raw[:40]), doc["email"], doc["tokens"]["vorn"]["jwt"], store.load(),
      keyring.get_password("quarlo-auth", "credentials"))
""")
    env = dict(os.environ, HOME=str(home), XDG_DATA_HOME=str(home / "data"), XDG_RUNTIME_DIR=str(tmp_path),
               QUARLO_CONFIG_DIR=str(tmp_path / "cfg"))
    shell = (f"echo -n test | gnome-keyring-daemon --unlock --components=secrets >/dev/null && "
             f"{subprocess.list2cmdline([os.sys.executable, str(script)])}")
    out = subprocess.run(["dbus-run-session", "--", "sh", "-c", shell], env=env, capture_output=True,
                         text=True, timeout=60)
    assert out.returncode == 0, out.stderr
    assert out.stdout.strip() == "'{\"session_id\": \"s1\", \"email\": \"\\\\u674e@ex' 李@example.com jwt None None"
    assert not (tmp_path / "cfg" / "credentials.bin").exists()


def test_repeated_operations_keep_no_references(tmp_path, config_dir):
    from support.leaks import assert_no_leak

    store = CredentialStore(tmp_path / "c")
    store.save_session("s", "e", "x")
    crypto = store._crypto

    def cycle():
        crypto.decrypt(crypto.encrypt("text"))
        store.load()
        store.remove_token("absent")
        try:
            crypto.encrypt(None)
        except TypeError:
            pass

    assert_no_leak(cycle)
