import dataclasses
import json
import os
import secrets
import stat
import string

import pytest

from quarlo.mcp import mirrow
from quarlo.mcp.mirrow import API_KEY_PREFIX, MCPUser, MCPUserStore, generate_api_key
from support.leaks import assert_no_leak

ALNUM = set(string.ascii_letters + string.digits)


def mode(path):
    return stat.S_IMODE(os.lstat(path).st_mode)


@pytest.fixture
def store(tmp_path):
    return MCPUserStore(tmp_path / "base")


def records(store):
    return json.loads(store.path.read_text(encoding="utf-8"))


# --- keys -------------------------------------------------------------------

def test_generated_keys_have_the_prefix_and_uniform_random_tail():
    keys = [generate_api_key() for _ in range(600)]
    assert API_KEY_PREFIX == "quarlo-mcp-" and mirrow.API_KEY_RANDOM_LENGTH == 32
    assert len(set(keys)) == len(keys)
    for key in keys:
        assert len(key) == 43 and key.startswith(API_KEY_PREFIX) and set(key[11:]) <= ALNUM
    assert set("".join(k[11:] for k in keys)) == ALNUM
    digest = MCPUserStore.hash_api_key(keys[0])
    assert len(digest) == 71 and digest.startswith("sha256:") and set(digest[7:]) <= set("0123456789abcdef")


def test_hash_is_sha256_of_the_exact_utf8_bytes():
    import hashlib

    for text in ("", " k ", "键"):
        assert MCPUserStore.hash_api_key(api_key=text) == "sha256:" + hashlib.sha256(text.encode()).hexdigest()
    with pytest.raises(UnicodeEncodeError):
        MCPUserStore.hash_api_key("\ud800")


@pytest.mark.parametrize("raw, expected", [
    ("quarlo-mcp-AbC", "quarlo-mcp-AbC"),
    (" \t\nquarlo-mcp-AbC\r\n ", "quarlo-mcp-AbC"),
    ("Bearer quarlo-mcp-AbC", "quarlo-mcp-AbC"),
    ("BEARER quarlo-mcp-AbC", "quarlo-mcp-AbC"),
    ("bEaReR    quarlo-mcp-AbC  ", "quarlo-mcp-AbC"),
    ("Bearer ", "Bearer"),
    ("", ""),
    (" \t\u3000 ", ""),
    ("bearer\tkey", "bearer\tkey"),
    ("Bearer Bearer key", "Bearer key"),
])
def test_normalization_of_presented_keys(raw, expected):
    assert MCPUserStore.normalize_api_key(raw) == expected
    assert MCPUserStore.normalize_api_key(raw=raw) == expected


@pytest.mark.parametrize("call, message", [
    (lambda s: s.normalize_api_key(None), "raw must be str, not NoneType"),
    (lambda s: s.hash_api_key(5), "api_key must be str, not int"),
    (lambda s: s.verify_api_key(b"k"), "api_key must be str or None, not bytes"),
    (lambda s: s.add_user(None), "description must be str, not NoneType"),
    (lambda s: s.remove_user(7), "user_id must be str, not int"),
    (lambda s: s.rotate_api_key(None), "user_id must be str, not NoneType"),
    (lambda s: s.credential_dir(b"u"), "user_id must be str, not bytes"),
    (lambda s: s._save(()), "users must be list, not tuple"),
    (lambda s: s._new_user_id({}), "users must be list, not dict"),
])
def test_arguments_of_the_wrong_type_are_refused_before_anything_happens(store, call, message):
    with pytest.raises(TypeError) as err:
        call(store)
    assert str(err.value) == message
    assert not store.lock_path.exists() and not store.path.exists()


def test_keyword_only_flag_of_remove_user(store):
    with pytest.raises(TypeError):
        store.remove_user("u_00000000", True)


def test_new_keys_come_from_the_module_generator(store, monkeypatch):
    monkeypatch.setattr(mirrow, "generate_api_key", lambda: "quarlo-mcp-fixed")
    added = store.add_user()
    assert added["api_key"] == "quarlo-mcp-fixed"
    assert store.verify_api_key("quarlo-mcp-fixed").user_id == added["user_id"]


# --- construction -----------------------------------------------------------

def test_construction_makes_only_the_private_users_folder(tmp_path):
    base = tmp_path / "a" / "b"
    s = MCPUserStore(str(base))
    assert s.__dict__ == {
        "base_dir": base, "users_dir": base / "users",
        "path": base / "mcp_users.json", "lock_path": base / ".mcp_users.lock",
    }
    assert os.listdir(base) == ["users"] and mode(base / "users") == 0o700
    assert s.list_users() == [] and s.verify_api_key(generate_api_key()) is None
    assert os.listdir(base) == ["users"]


@pytest.mark.parametrize("args", [(), (None,), ("",)])
def test_default_base_is_the_host_config_dir(config_dir, args):
    assert MCPUserStore(*args).base_dir == config_dir and (config_dir / "users").is_dir()


def test_users_folder_is_narrowed_and_base_mode_kept(tmp_path):
    base = tmp_path / "base"
    (base / "users").mkdir(parents=True)
    base.chmod(0o751)
    (base / "users").chmod(0o755)
    MCPUserStore(base_dir=base)
    assert mode(base / "users") == 0o700 and mode(base) == 0o751


def test_a_file_where_the_base_folder_belongs_fails(tmp_path):
    (tmp_path / "base").write_text("x")
    with pytest.raises(FileExistsError):
        MCPUserStore(tmp_path / "base")


# --- the user file ----------------------------------------------------------

def test_written_layout_is_exact(store):
    store._save([])
    assert store.path.read_bytes() == b"[]"
    store._save([{"user_id": "u_1", "description": "中文", "x": [1, {"y": None}]}])
    assert store.path.read_bytes() == (
        '[\n  {\n    "user_id": "u_1",\n    "description": "中文",\n    "x": [\n      1,\n'
        '      {\n        "y": null\n      }\n    ]\n  }\n]').encode()
    assert store._load() == [{"user_id": "u_1", "description": "中文", "x": [1, {"y": None}]}]


def test_save_replaces_the_file_privately_and_leaves_no_temporary(store):
    store._save([])
    store.path.chmod(0o644)
    store._save([{"user_id": "u_2"}])
    assert mode(store.path) == 0o600
    assert sorted(os.listdir(store.base_dir)) == ["mcp_users.json", "users"]


def test_failed_save_leaves_the_old_file(store):
    store._save([{"user_id": "u_1"}])
    before = store.path.read_bytes()
    with pytest.raises(UnicodeEncodeError):
        store._save([{"user_id": "\udcff"}])
    assert store.path.read_bytes() == before


@pytest.mark.parametrize("content, message", [
    (b"", "MCP 用户注册表 JSON 损坏: "),
    (b"  \n\t\n", "MCP 用户注册表 JSON 损坏: "),
    (b"\xef\xbb\xbf[]", "MCP 用户注册表 JSON 损坏: "),
    (b"[{", "MCP 用户注册表 JSON 损坏: "),
    (b"{}", "MCP 用户注册表必须是数组: "),
    (b"null", "MCP 用户注册表必须是数组: "),
    (b'"users"', "MCP 用户注册表必须是数组: "),
])
def test_malformed_user_files_are_reported_and_left_alone(store, content, message):
    store.path.write_bytes(content)
    for call in (store._load, store.list_users, store.add_user, lambda: store.verify_api_key("k"),
                 lambda: store.rotate_api_key("u_1"), lambda: store.remove_user("u_1")):
        with pytest.raises(ValueError) as err:
            call()
        assert str(err.value) == message + str(store.path)
        if "JSON" in message:
            assert isinstance(err.value.__cause__, json.JSONDecodeError)
    assert store.path.read_bytes() == content
    # An absent or empty key is answered without reading the file.
    assert store.verify_api_key(None) is None and store.verify_api_key("") is None


def test_invalid_utf8_and_unreadable_files_pass_their_own_errors(store):
    store.path.write_bytes(b'[{"user_id": "\xff"}]')
    with pytest.raises(UnicodeDecodeError):
        store.list_users()
    store.path.unlink()
    store.path.mkdir()
    with pytest.raises(IsADirectoryError):
        store.list_users()


def test_empty_array_and_missing_file_mean_no_users(store):
    assert store._load() == [] and not store.path.exists()
    store.path.write_text("[]")
    assert store._load() == []


def test_unknown_members_survive_every_rewrite(store):
    user = store.add_user("x")
    data = records(store)
    data[0]["team"] = "ops"
    data[0]["created_at"], data[0]["zz"] = data[0].pop("created_at"), 1
    store._save(data)
    store.rotate_api_key(user["user_id"])
    store.add_user()
    first = records(store)[0]
    assert list(first) == ["user_id", "api_key_hash", "description", "team", "created_at", "zz", "rotated_at"]


def test_new_user_id_draws_again_on_a_collision(store, monkeypatch):
    draws = iter([b"\x00\x00\x00\x01", b"\xab\xcd\xef\x09"])
    monkeypatch.setattr(secrets, "token_bytes", lambda n: next(draws))
    assert store._new_user_id([{"user_id": "u_00000001"}, {"other": 1}]) == "u_abcdef09"
    monkeypatch.undo()
    fresh = store._new_user_id([])
    assert fresh.startswith("u_") and len(fresh) == 10 and set(fresh[2:]) <= set("0123456789abcdef")


def test_new_user_id_needs_records(store):
    with pytest.raises(AttributeError):
        store._new_user_id(["u_1"])


def test_lock_file_is_private_and_released_when_the_block_fails(store):
    assert mirrow._FCNTL_AVAILABLE is True
    with pytest.raises(RuntimeError):
        with store._locked():
            assert store.lock_path.stat().st_size == 0
            raise RuntimeError("inside")
    assert mode(store.lock_path) == 0o600
    with store._locked() as value:
        assert value is None
    assert store.add_user()["user_id"]


# --- users ------------------------------------------------------------------

def test_add_and_list_users(store):
    one = store.add_user()
    two = store.add_user(description="  second 用户  ")
    assert list(one) == ["user_id", "api_key", "description", "created_at", "credential_dir"]
    assert one["user_id"] != two["user_id"] and one["api_key"] != two["api_key"]
    assert one["description"] == "" and two["description"] == "  second 用户  "
    assert two["created_at"].endswith("+00:00")
    assert two["credential_dir"] == str(store.users_dir / two["user_id"])
    assert mode(two["credential_dir"]) == 0o700
    listed = store.list_users()
    assert [u.user_id for u in listed] == [one["user_id"], two["user_id"]]
    assert listed[1] == MCPUser(two["user_id"], "  second 用户  ", two["created_at"], store.users_dir / two["user_id"])
    text = store.path.read_text(encoding="utf-8")
    assert one["api_key"] not in text and two["api_key"] not in text
    assert [list(r) for r in records(store)] == [["user_id", "api_key_hash", "description", "created_at"]] * 2
    assert records(store)[1]["created_at"] == two["created_at"]


def test_user_record_is_a_frozen_value_without_secrets(store):
    user = store.verify_api_key(store.add_user("d")["api_key"])
    assert user.to_dict() == {"user_id": user.user_id, "description": "d", "created_at": user.created_at,
                              "credential_dir": str(user.credential_dir)}
    assert list(user.to_dict()) == ["user_id", "description", "created_at", "credential_dir"]
    assert [f.name for f in dataclasses.fields(MCPUser)] == ["user_id", "description", "created_at", "credential_dir"]
    assert {user: 1}[MCPUser(**dataclasses.asdict(user))] == 1
    with pytest.raises(dataclasses.FrozenInstanceError):
        user.user_id = "x"


def test_verification_accepts_the_key_in_every_presented_form(store):
    key = store.add_user()["api_key"]
    other = store.add_user()
    for presented in (key, f"  {key}\n", f"\t{key}\r\n", f"Bearer {key}", f"BEARER {key}", f"bearer   {key} "):
        assert store.verify_api_key(presented).user_id == records(store)[0]["user_id"]
    assert store.verify_api_key(other["api_key"]).user_id == other["user_id"]
    for wrong in (key[:-1] + ("a" if key[-1] != "a" else "b"), key.lower() if key != key.lower() else key.upper(),
                  None, "", "   ", "Bearer ", "sha256:" + key):
        assert store.verify_api_key(wrong) is None


def test_verification_restores_the_private_folder_and_a_failure_creates_nothing(store):
    added = store.add_user()
    folder = store.users_dir / added["user_id"]
    folder.rmdir()
    assert store.verify_api_key("quarlo-mcp-wrong") is None and not folder.exists()
    assert store.verify_api_key(added["api_key"]).credential_dir == folder
    assert mode(folder) == 0o700
    folder.chmod(0o777)
    store.verify_api_key(added["api_key"])
    assert mode(folder) == 0o700


def test_records_missing_optional_members_read_as_empty_text(store):
    key = generate_api_key()
    store._save([{"user_id": "u_a"}, {"user_id": "u_b", "api_key_hash": store.hash_api_key(key)},
                 {"api_key_hash": 5}])
    with pytest.raises(KeyError):
        store.list_users()
    store._save(records(store)[:2])
    assert [(u.user_id, u.description, u.created_at) for u in store.list_users()] == [("u_a", "", ""), ("u_b", "", "")]
    assert store.verify_api_key(key) == store.list_users()[1]


def test_garbled_hashes_do_not_break_verification(store):
    key = generate_api_key()
    store.path.write_text(json.dumps([
        {"user_id": "u_a", "api_key_hash": "sha256:é\udcff"}, {"user_id": "u_b", "api_key_hash": 12},
        {"user_id": "u_c", "api_key_hash": store.hash_api_key(key)}]))
    assert store.verify_api_key(key).user_id == "u_c"


def test_rotation_replaces_the_key_in_place(store):
    first = store.add_user("ops")
    second = store.add_user()
    rotated = store.rotate_api_key(first["user_id"])
    assert list(rotated) == ["user_id", "api_key", "rotated_at", "credential_dir"]
    assert rotated["credential_dir"] == first["credential_dir"]
    assert store.verify_api_key(first["api_key"]) is None
    assert store.verify_api_key(rotated["api_key"]).user_id == first["user_id"]
    record = records(store)[0]
    assert list(record)[-1] == "rotated_at" and record["rotated_at"] == rotated["rotated_at"]
    assert (record["description"], record["created_at"]) == ("ops", first["created_at"])
    again = store.rotate_api_key(first["user_id"])
    record = records(store)[0]
    assert list(record)[-1] == "rotated_at" and record["rotated_at"] == again["rotated_at"]
    assert store.verify_api_key(second["api_key"]).user_id == second["user_id"]


def test_rotating_an_unknown_user_fails_and_writes_nothing(store):
    store.add_user()
    before = store.path.read_bytes()
    with pytest.raises(ValueError) as err:
        store.rotate_api_key("u_missing")
    assert str(err.value) == "未找到 MCP 用户: u_missing"
    assert store.path.read_bytes() == before


def test_removing_an_unknown_user_touches_nothing(store):
    store.add_user()
    before = store.path.read_bytes()
    (store.users_dir / "u_ghost").mkdir()
    assert store.remove_user("u_ghost") is False
    assert store.path.read_bytes() == before and (store.users_dir / "u_ghost").is_dir()


def test_removal_deletes_the_folder_but_never_what_its_links_point_to(store, tmp_path):
    outside = tmp_path / "outside"
    (outside / "sub").mkdir(parents=True)
    (outside / "keep.txt").write_text("keep")
    (outside / "sub" / "deep.txt").write_text("deep")
    added = store.add_user()
    folder = store.users_dir / added["user_id"]
    (folder / "a" / "b").mkdir(parents=True)
    (folder / "a" / "b" / "f").write_text("1")
    (folder / "a" / "g").write_text("2")
    (folder / "z.json").write_text("{}")
    (folder / "file-link").symlink_to(outside / "keep.txt")
    (folder / "a" / "dir-link").symlink_to(outside)
    (folder / "dangling").symlink_to(tmp_path / "nothing")
    assert store.remove_user(added["user_id"]) is True
    assert not os.path.lexists(folder) and store.list_users() == []
    assert (outside / "keep.txt").read_text() == "keep" and (outside / "sub" / "deep.txt").read_text() == "deep"


def test_a_user_folder_that_is_a_link_is_unlinked_only(store, tmp_path):
    target = tmp_path / "elsewhere"
    target.mkdir()
    (target / "secret").write_text("s")
    added = store.add_user()
    folder = store.users_dir / added["user_id"]
    folder.rmdir()
    folder.symlink_to(target, target_is_directory=True)
    assert store.remove_user(added["user_id"])
    assert not os.path.lexists(folder) and (target / "secret").read_text() == "s"


def test_removal_keeping_credentials_or_without_a_folder(store):
    kept = store.add_user()
    (store.users_dir / kept["user_id"] / "credentials.bin").write_bytes(b"x")
    assert store.remove_user(kept["user_id"], keep_credentials=1) is True
    assert (store.users_dir / kept["user_id"] / "credentials.bin").exists()
    gone = store.add_user()
    (store.users_dir / gone["user_id"]).rmdir()
    assert store.remove_user(gone["user_id"], keep_credentials=False) is True
    assert store.list_users() == []


def test_a_pipe_in_the_folder_stays_and_fails_the_final_removal(store):
    added = store.add_user()
    folder = store.users_dir / added["user_id"]
    os.mkfifo(folder / "pipe")
    (folder / "plain").write_text("x")
    with pytest.raises(OSError) as err:
        store.remove_user(added["user_id"])
    assert err.value.filename == str(folder)
    assert store.list_users() == [] and stat.S_ISFIFO(os.lstat(folder / "pipe").st_mode)
    assert not (folder / "plain").exists()


@pytest.mark.parametrize("bad", ["", ".", "..", "a/b", "../x", "/abs", "a\\b", "a\0b", "C:", "C:x", "x:y", "u_1:stream"])
def test_ids_that_leave_the_users_folder_are_refused(store, bad):
    for call in (store.credential_dir, store.remove_user, store.rotate_api_key, store._ensure_credential_dir,
                 store._remove_credential_dir):
        with pytest.raises(ValueError):
            call(bad)
    assert not store.lock_path.exists() and os.listdir(store.users_dir) == []
    assert store.credential_dir("...") == store.users_dir / "..."


def test_a_stored_id_that_would_leave_the_users_folder_is_never_used_as_a_path(store):
    key = generate_api_key()
    store._save([{"user_id": "..", "api_key_hash": store.hash_api_key(key)}])
    with pytest.raises(ValueError):
        store.list_users()
    with pytest.raises(ValueError):
        store.verify_api_key(key)


def test_a_failed_save_leaves_no_folder_and_no_record(store):
    class Failing(MCPUserStore):
        def _save(self, users):
            raise OSError("disk full")

    store.add_user()
    before = store.path.read_bytes()
    failing = Failing(store.base_dir)
    with pytest.raises(OSError, match="disk full"):
        failing.add_user()
    assert store.path.read_bytes() == before and len(os.listdir(store.users_dir)) == 1


def test_subclasses_replace_the_steps_the_operations_use(store, tmp_path):
    calls = []

    class Recording(MCPUserStore):
        def _locked(self):
            calls.append("lock")
            return super()._locked()

        def _new_api_key(self):
            return "quarlo-mcp-" + "K" * 32

        @staticmethod
        def normalize_api_key(raw):
            return raw.removeprefix("Token ")

    s = Recording(tmp_path / "sub")
    added = s.add_user()
    s.instance_attribute = 1
    assert added["api_key"] == "quarlo-mcp-" + "K" * 32 and calls == ["lock"]
    assert s.verify_api_key("Token quarlo-mcp-" + "K" * 32).user_id == added["user_id"]


def test_verification_and_listing_keep_no_objects(store):
    import sys

    key = store.add_user()["api_key"]
    store.add_user()
    # pathlib interns every user id it parses; holding the interned ids keeps
    # the interpreter's intern table from growing under the measurement.
    ids = [sys.intern(u.user_id) for u in store.list_users()]
    before = sys.getrefcount(store), sys.getrefcount(key)
    assert_no_leak(lambda: store.verify_api_key(key))
    assert_no_leak(store.list_users)
    assert (sys.getrefcount(store), sys.getrefcount(key)) == before and len(ids) == 2
