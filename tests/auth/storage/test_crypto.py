import os
import stat

import pytest
from cryptography.exceptions import InvalidTag

from quarlo.auth.storage.crypto import Crypto
from support.processes import spawn


def mode(path):
    return stat.S_IMODE(os.stat(path).st_mode)


def test_first_construction_creates_private_key_and_later_ones_reuse_it(tmp_path):
    key_path = tmp_path / ".key"
    first = Crypto(key_path)
    assert key_path.stat().st_size == 32 and mode(key_path) == 0o600
    assert first._key_path == key_path and first._key == key_path.read_bytes()
    before = key_path.stat().st_mtime_ns
    second = Crypto(str(key_path))
    assert second._key == first._key and key_path.stat().st_mtime_ns == before
    assert second.decrypt(first.encrypt("x")) == "x"


def test_existing_key_file_keeps_its_mode(tmp_path):
    key_path = tmp_path / ".key"
    key_path.write_bytes(os.urandom(32))
    key_path.chmod(0o644)
    Crypto(key_path)
    assert mode(key_path) == 0o644


@pytest.mark.parametrize("text, size", [("", 28), ("中文字", 37), ("a" * 1000, 1028)])
def test_sealed_layout_and_round_trip(tmp_path, text, size):
    c = Crypto(tmp_path / ".key")
    one, two = c.encrypt(text), c.encrypt(plaintext=text)
    assert len(one) == size and one[:12] != two[:12]
    assert c.decrypt(one) == c.decrypt(ciphertext=two) == text
    # The layout is plain AES-GCM: nonce, ciphertext, tag, no associated data.
    from cryptography.hazmat.primitives.ciphers.aead import AESGCM

    assert AESGCM(c._key).decrypt(one[:12], one[12:], None) == text.encode()


def test_tampered_truncated_or_foreign_data_fails_authentication(tmp_path):
    c = Crypto(tmp_path / "a")
    other = Crypto(tmp_path / "b")
    sealed = c.encrypt("secret")
    flipped = bytearray(sealed)
    flipped[15] ^= 1
    for bad in (bytes(flipped), sealed[:27], other.encrypt("secret")):
        with pytest.raises(InvalidTag):
            c.decrypt(bad)
    with pytest.raises(ValueError):
        c.decrypt(sealed[:7])


def test_key_length_is_taken_as_stored(tmp_path):
    short = tmp_path / "k16"
    short.write_bytes(os.urandom(16))
    c = Crypto(short)
    assert c.decrypt(c.encrypt("aes-128")) == "aes-128"
    empty = tmp_path / "k0"
    empty.write_bytes(b"")
    broken = Crypto(empty)
    with pytest.raises(ValueError):
        broken.encrypt("x")
    with pytest.raises(ValueError):
        broken.decrypt(b"\0" * 40)


@pytest.mark.parametrize("method, value, expected", [
    ("encrypt", b"x", "plaintext must be str, not bytes"),
    ("encrypt", None, "plaintext must be str, not NoneType"),
    ("decrypt", "x", "ciphertext must be bytes, not str"),
    ("decrypt", bytearray(b"x" * 40), "ciphertext must be bytes, not bytearray"),
])
def test_arguments_of_the_wrong_type_are_refused(tmp_path, method, value, expected):
    c = Crypto(tmp_path / ".key")
    with pytest.raises(TypeError) as err:
        getattr(c, method)(value)
    assert str(err.value) == expected


def test_text_without_utf8_form_fails_to_seal(tmp_path):
    with pytest.raises(UnicodeEncodeError):
        Crypto(tmp_path / ".key").encrypt("\ud800")


def test_missing_folder_fails_and_creates_nothing(tmp_path):
    with pytest.raises(FileNotFoundError):
        Crypto(tmp_path / "missing" / ".key")
    assert not (tmp_path / "missing").exists()


def test_two_processes_racing_on_an_empty_folder_agree_on_one_key(tmp_path):
    code = """
import sys, time
from pathlib import Path
from quarlo.auth.storage.crypto import Crypto
folder = Path(sys.argv[1])
while not (folder / "go").exists():
    time.sleep(0.001)
c = Crypto(folder / ".key")
(folder / sys.argv[2]).write_bytes(c.encrypt(sys.argv[2]))
print(c._key.hex())
"""
    for _ in range(5):
        (tmp_path / ".key").unlink(missing_ok=True)
        (tmp_path / "go").unlink(missing_ok=True)
        children = [spawn(code, str(tmp_path), f"p{i}") for i in range(4)]
        (tmp_path / "go").touch()
        keys = {child.communicate(timeout=30)[0].strip() for child in children}
        assert len(keys) == 1 and keys.pop() == (tmp_path / ".key").read_bytes().hex()
        c = Crypto(tmp_path / ".key")
        assert [c.decrypt((tmp_path / f"p{i}").read_bytes()) for i in range(4)] == [f"p{i}" for i in range(4)]


def test_subclass_can_replace_key_loading(tmp_path):
    class Fixed(Crypto):
        def _load_or_create_key(self):
            return b"k" * 32

    c = Fixed(tmp_path / "never")
    assert c._key == b"k" * 32 and not (tmp_path / "never").exists()
    c.extra = 1
    assert c.decrypt(c.encrypt("ok")) == "ok"
