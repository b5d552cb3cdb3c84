import dataclasses
import os
import stat

import pytest

import runtime_probe as probe


def test_records_are_standard_dataclasses_and_hide_secrets():
    login = probe.Login("ann", "s3cret")
    assert dataclasses.is_dataclass(login) and probe.Login.__module__ == "runtime_probe"
    assert probe.Login.__doc__ == "A login." and login.tags is None
    assert login == probe.Login("ann", "s3cret", None) and hash(login) == hash(probe.Login("ann", "s3cret"))
    assert "s3cret" not in repr(login) and repr(login) == "Login(user='ann', tags=None)"
    assert login.label() == "login of ann"
    with pytest.raises(dataclasses.FrozenInstanceError):
        login.user = "bob"


def test_exceptions_carry_code_doc_and_cause():
    cause = KeyError("k")
    with pytest.raises(probe.ProbeError) as err:
        probe.raise_from("failed", cause)
    assert err.value.__cause__ is cause and err.value.__suppress_context__
    assert probe.ProbeError.code == "PROBE_ERROR" and probe.ProbeError.__module__ == "runtime_probe"
    assert issubclass(probe.ProbeError, RuntimeError) and str(err.value) == "failed"


@pytest.mark.parametrize("value, expected", [(True, 1), (2.9, 2), (-0.5, 0), (10**30, 10**30)])
def test_numbers_become_ints_as_int_does(value, expected):
    assert probe.to_int(value) == expected and type(probe.to_int(value)) is int


@pytest.mark.parametrize("value, error", [("3", TypeError), (None, TypeError), (b"1", TypeError),
                                          (float("nan"), ValueError), (float("inf"), OverflowError)])
def test_non_numbers_are_refused(value, error):
    with pytest.raises(error):
        probe.to_int(value)


def test_exact_type_checks_refuse_subclasses():
    class Text(str):
        pass

    probe.require_str("x")
    with pytest.raises(TypeError) as err:
        probe.require_str(Text("x"))
    assert str(err.value) == "name must be str, not Text"


def test_atomic_files_are_private_and_replace_whole(tmp_path):
    target = tmp_path / "f"
    target.write_bytes(b"old")
    os.chmod(target, 0o644)
    probe.write_atomic(target, b"new")
    assert target.read_bytes() == b"new" and stat.S_IMODE(target.stat().st_mode) == 0o600
    assert os.listdir(tmp_path) == ["f"]
    with pytest.raises(FileNotFoundError):
        probe.write_atomic(tmp_path / "missing" / "f", b"x")


def test_the_leak_check_catches_a_kept_object_per_round():
    from support.leaks import assert_no_leak

    kept = []
    with pytest.raises(AssertionError):
        assert_no_leak(lambda: kept.append(object()))
    assert_no_leak(lambda: [object()])


def test_secret_members_are_masked_at_any_depth():
    names = ["password", "SIF_Password", "passwd", "Secret", "TOKEN", "cookie", "Authorization", "api_key",
             "Api-Key", "X-API-KEY", "access_token", "client_secret", "session_cookie"]
    kept = ["username", "token_count", "tokens", "max_tokens", "cookies_enabled", "passwords_seen", "api", "", 1,
            None, "\ud800token"]
    document = {"n": [{name: {"v": name} for name in names}, tuple({k: "v"} for k in kept)], "plain": "x"}
    masked = probe.mask_secrets(document)
    assert masked == {"n": [{name: "***" for name in names}, tuple({k: "v"} for k in kept)], "plain": "x"}
    assert type(masked["n"][1]) is tuple and masked["n"] is not document["n"]
    assert document["n"][0]["password"] == {"v": "password"}
    value = object()
    assert probe.mask_secrets(value) is value and probe.mask_secrets([value])[0] is value


def test_masking_copes_with_depth_and_refuses_cycles():
    deep = current = []
    for _ in range(200_000):
        current.append([])
        current = current[0]
    assert probe.mask_secrets({"d": deep})["d"] is not deep
    loop = {"a": []}
    loop["a"].append(loop)
    with pytest.raises(ValueError, match="Circular reference"):
        probe.mask_secrets(loop)
