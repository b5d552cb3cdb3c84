import json
import os
from pathlib import Path

import pytest

from quarlo.xiyou import notify
from quarlo.xiyou.notify import XiyouNotifyConfig, is_token_invalid_signal


@pytest.mark.parametrize("status, business, expected", [
    (401, None, True), (None, "TokenExpired", True), (403, "TokenInvalid", True),
    (None, "TokenFreeTrialExpired", True), (200, "tokeninvalid", False), (200, "TokenInvalid ", False),
    (None, None, False), (401.0, None, True), (True, "", False), (None, ["TokenInvalid"], False),
])
def test_token_invalid_signal(status, business, expected):
    assert is_token_invalid_signal(status, business) is expected


def test_token_invalid_codes_are_read_live(monkeypatch):
    monkeypatch.setattr(notify, "TOKEN_INVALID_CODES", {"Gone"})
    assert is_token_invalid_signal(None, "Gone") and not is_token_invalid_signal(None, "TokenExpired")


@pytest.mark.parametrize("reason, status, business, key", [
    ("jwt_expired", 500, "X", "token_required"),
    ("timeout", 401, None, "token_required"),
    ("timeout", None, "TokenExpired", "token_required"),
    ("timeout", 500, None, "timeout:500:"),
    ("timeout", 0, "", "timeout::"),
    ("timeout", None, None, "timeout::"),
    ("a:b 超时", 502.9, "E1", "a:b 超时:502:E1"),
])
def test_dedupe_key(reason, status, business, key):
    assert notify._dedupe_key(reason, status, business) == key


@pytest.mark.parametrize("call, message", [
    (lambda: is_token_invalid_signal("401", None), "status_code must be int or None, not str"),
    (lambda: notify._dedupe_key(type("R", (str,), {})("x"), None, None), "reason must be str, not R"),
    (lambda: notify._dedupe_key("x", "1", 5), "status_code must be int or None, not str"),
    (lambda: notify._dedupe_key("x", None, 5), "business_code must be str or None, not int"),
    (lambda: notify._is_deduped(None, 1), "key must be str, not int"),
    (lambda: notify._mark_notified(None, None), "key must be str, not NoneType"),
    (lambda: notify._write_state(Path("x"), []), "payload must be dict, not list"),
])
def test_argument_types(call, message):
    with pytest.raises(TypeError) as err:
        call()
    assert str(err.value) == message


@pytest.fixture
def config(tmp_path):
    return XiyouNotifyConfig(tmp_path / "xiyou" / "alerts.yml", "https://hook")


def test_first_mark_creates_the_folder_and_the_exact_file(config, clock):
    assert notify._is_deduped(config, "token_required") is False
    assert not config.state_path.parent.exists()
    notify._mark_notified(config, "token_required")
    notify._mark_notified(config, "超时::")
    assert config.state_path.read_bytes() == (
        '{\n  "token_required": 1700000000.25,\n  "超时::": 1700000000.25\n}').encode()
    assert os.listdir(config.state_path.parent) == ["notify_state.json"]
    umask = os.umask(0)
    os.umask(umask)
    assert config.state_path.stat().st_mode & 0o777 == 0o666 & ~umask


def test_marking_keeps_order_and_unknown_members(config, clock):
    config.state_path.parent.mkdir(parents=True)
    config.state_path.write_text('{"a": 1, "note": {"x": [1]}, "b": "text"}', encoding="utf-8")
    clock.now = 5.5
    notify._mark_notified(config, "a")
    notify._mark_notified(config, "c")
    assert json.loads(config.state_path.read_text(encoding="utf-8")) == {
        "a": 5.5, "note": {"x": [1]}, "b": "text", "c": 5.5}
    assert list(json.loads(config.state_path.read_text(encoding="utf-8"))) == ["a", "note", "b", "c"]


@pytest.mark.parametrize("minutes, elapsed, deduped", [
    (5, 299, True), (5, 300, False), (5, 301, False), (5, -3600, True), (1, 59.9, True), (10**30, 10**9, True),
])
def test_window_is_strict(config, clock, minutes, elapsed, deduped):
    config = XiyouNotifyConfig(config.path, "https://hook", dedupe_minutes=minutes)
    notify._mark_notified(config, "k")
    clock.now += elapsed
    assert notify._is_deduped(config, "k") is deduped


@pytest.mark.parametrize("content", [
    b"", b"not json", b"[]", b"null", b"7", b'"text"', b"\xef\xbb\xbf{}", b'{"k": 1', b"\xff\xfe{}",
    b"[" * 100000 + b"]" * 100000,
])
def test_corrupt_state_reads_empty_and_is_replaced(config, clock, content):
    config.state_path.parent.mkdir(parents=True)
    config.state_path.write_bytes(content)
    assert notify._read_state(config.state_path) == {}
    assert notify._is_deduped(config, "k") is False
    notify._mark_notified(config, "k")
    assert json.loads(config.state_path.read_text(encoding="utf-8")) == {"k": clock.now}


def test_state_read_as_a_folder_is_empty(config):
    config.state_path.mkdir(parents=True)
    assert notify._read_state(config.state_path) == {}


@pytest.mark.parametrize("stored", ['"1700000000"', "null", "{}", "[1]", "Infinity", "NaN", "-Infinity", "1e999",
                                    "1" + "0" * 400])
def test_stored_times_that_are_no_finite_number_count_as_absent(config, clock, stored):
    config.state_path.parent.mkdir(parents=True)
    config.state_path.write_text('{"k": %s}' % stored, encoding="utf-8")
    assert notify._is_deduped(config, "k") is False


def test_integer_and_boolean_times_count(config, clock):
    config.state_path.parent.mkdir(parents=True)
    config.state_path.write_text('{"k": %d, "b": true}' % int(clock.now), encoding="utf-8")
    assert notify._is_deduped(config, "k") is True
    clock.now = 1.0
    assert notify._is_deduped(config, "b") is True


def test_a_refused_rename_falls_back_to_a_direct_write(config, clock, monkeypatch):
    notify._mark_notified(config, "old")
    seen = []

    def refuse(src, dst):
        seen.append((Path(src).name, Path(dst).name))
        raise PermissionError(13, "denied")

    monkeypatch.setattr(os, "replace", refuse)
    notify._mark_notified(config, "new")
    assert seen == [(f"notify_state.json.{os.getpid()}.tmp", "notify_state.json")]
    assert list(json.loads(config.state_path.read_text(encoding="utf-8"))) == ["old", "new"]
    assert os.listdir(config.state_path.parent) == ["notify_state.json"]


def test_other_rename_failures_are_raised(config, monkeypatch):
    monkeypatch.setattr(os, "replace", lambda src, dst: (_ for _ in ()).throw(OSError(28, "full")))
    with pytest.raises(OSError, match="full"):
        notify._write_state(config.state_path, {"k": 1.0})


def test_temporary_file_replaces_a_planted_link_without_following_it(config, tmp_path):
    victim = tmp_path / "victim"
    victim.write_text("keep")
    config.state_path.parent.mkdir(parents=True)
    temp = config.state_path.with_name(f"notify_state.json.{os.getpid()}.tmp")
    temp.symlink_to(victim)
    notify._write_state(config.state_path, {"k": 1.0})
    assert victim.read_text() == "keep" and not temp.exists() and not temp.is_symlink()
    assert config.state_path.read_text(encoding="utf-8") == '{\n  "k": 1.0\n}'
    # A leftover from an earlier failed write is replaced too.
    temp.write_text("stale")
    notify._write_state(config.state_path, {})
    assert config.state_path.read_text(encoding="utf-8") == "{}" and not temp.exists()
