import hashlib
import os
import stat

import pytest

from quarlo.mcp.pellow import get_credential_dir_for_key


def mode(path):
    return stat.S_IMODE(os.stat(path).st_mode)


def test_each_key_and_agent_gets_its_own_private_folder(tmp_path):
    root = tmp_path / "credentials_by_key"
    plain = get_credential_dir_for_key("k-1", root)
    assert plain == root / hashlib.sha256(b"k-1").hexdigest()[:16] and mode(plain) == 0o700
    assert get_credential_dir_for_key(api_key="k-1", base_root=str(root), agent_name="") == plain
    assert get_credential_dir_for_key("k-1", root, None) == plain
    cursor = get_credential_dir_for_key("k-1", root, "cursor")
    claude = get_credential_dir_for_key("k-1", root, agent_name="claude-code")
    assert cursor.name == hashlib.sha256(b"k-1::cursor").hexdigest()[:16]
    assert len({plain, cursor, claude, get_credential_dir_for_key(" k-1", root)}) == 4


@pytest.mark.parametrize("key", ["", "密钥" * 100, "x" * 10000])
def test_folder_names_are_sixteen_hex_digits_whatever_the_key(tmp_path, key):
    folder = get_credential_dir_for_key(key, tmp_path)
    assert folder.name == hashlib.sha256(key.encode()).hexdigest()[:16]
    assert folder.is_dir() and "密钥" not in str(folder)


def test_an_opened_folder_is_closed_again_and_new_parents_keep_default_mode(tmp_path):
    old = os.umask(0o022)
    try:
        folder = get_credential_dir_for_key("k", tmp_path / "a" / "b")
        assert mode(tmp_path / "a") == 0o755
        os.chmod(folder, 0o755)
        assert get_credential_dir_for_key("k", tmp_path / "a" / "b") == folder and mode(folder) == 0o700
    finally:
        os.umask(old)


def test_errors(tmp_path):
    name = hashlib.sha256(b"k").hexdigest()[:16]
    (tmp_path / name).write_text("x")
    with pytest.raises(FileExistsError):
        get_credential_dir_for_key("k", tmp_path)
    for args, expected in [
        ((b"k", tmp_path), "api_key must be str, not bytes"),
        ((None, tmp_path), "api_key must be str, not NoneType"),
        (("k", tmp_path, 3), "agent_name must be str or None, not int"),
    ]:
        with pytest.raises(TypeError) as err:
            get_credential_dir_for_key(*args)
        assert str(err.value) == expected
    with pytest.raises(UnicodeEncodeError):
        get_credential_dir_for_key("\udc80", tmp_path)
