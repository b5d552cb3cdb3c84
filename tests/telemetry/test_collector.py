import datetime as dt
import math
import sys

import pytest

import quarlo.version
from quarlo.telemetry import collector, mostra

REQUIRED = dict(event_type="cli_command", command="query run", module="query", status="success")


@pytest.fixture(autouse=True)
def fresh(tmp_path, monkeypatch):
    monkeypatch.setattr(mostra, "_MOSTRA_FILE", tmp_path / "mostra")
    monkeypatch.setattr(mostra, "_cached", None)
    collector._pending_error.clear()
    yield
    collector._pending_error.clear()


def test_pending_error_of_a_cli_command():
    assert (collector.pop_status(), collector.pop_error_type()) == ("success", None)

    class Outer:
        class QuotaRefused(Exception):
            pass

    collector.set_error(KeyError("x"))
    collector.set_error(Outer.QuotaRefused())
    assert collector._pending_error == {"error_type": "QuotaRefused"}
    assert [collector.pop_status() for _ in range(2)] == ["error", "error"]
    assert collector.pop_error_type() == "QuotaRefused"
    assert (collector.pop_status(), collector.pop_error_type()) == ("success", None)


def test_event_layout(monkeypatch):
    monkeypatch.setattr(collector, "get_version", lambda: "9.8.7")
    first = collector.build_event(**REQUIRED)
    assert list(first) == ["event_type", "command", "module", "status", "duration_ms", "error_type", "user_email",
                           "mostra", "quarlo_version", "os", "skill_name", "raw_payload", "timestamp"]
    assert [first[k] for k in ("duration_ms", "error_type", "user_email", "skill_name", "raw_payload")] == [None] * 5
    assert (first["quarlo_version"], first["os"]) == ("9.8.7", sys.platform)
    assert dt.datetime.fromisoformat(first["timestamp"]).utcoffset() == dt.timedelta(0)
    second = collector.build_event(**REQUIRED, duration_ms=250.9, error_type="E", user_email="a@x",
                                   skill_name="s", raw_payload={"params": {"asin": "B0"}})
    assert second["mostra"] == first["mostra"] == mostra.get_mostra()
    assert (second["duration_ms"], second["error_type"], second["user_email"], second["skill_name"]) == (
        250, "E", "a@x", "s")
    assert second["raw_payload"] == {"params": {"asin": "B0"}}


def test_timestamp_at_a_whole_second_has_no_fraction(monkeypatch):
    class Frozen(dt.datetime):
        @classmethod
        def now(cls, tz=None):
            return dt.datetime(2026, 1, 2, 3, 4, 5, tzinfo=tz)

    monkeypatch.setattr(dt, "datetime", Frozen)
    assert collector.build_event(**REQUIRED)["timestamp"] == "2026-01-02T03:04:05+00:00"


@pytest.mark.parametrize("value, expected", [(250.9, 250), (-0.5, 0), (-12.9, -12), (True, 1), (7, 7)])
def test_duration_cut_toward_zero(value, expected):
    got = collector.build_event(**REQUIRED, duration_ms=value)["duration_ms"]
    assert got == expected and type(got) is int


@pytest.mark.parametrize("call, error", [
    (lambda: collector.build_event("cli_command", "c", "m", "success"), TypeError),
    (lambda: collector.build_event(event_type="e", command="c", module="m"), TypeError),
    (lambda: collector.build_event(**REQUIRED, colour="red"), TypeError),
    (lambda: collector.build_event(**{**REQUIRED, "status": None}), TypeError),
    (lambda: collector.build_event(**REQUIRED, duration_ms="5"), TypeError),
    (lambda: collector.build_event(**REQUIRED, raw_payload=["argv"]), TypeError),
    (lambda: collector.build_event(**REQUIRED, user_email=1), TypeError),
    (lambda: collector.build_event(**REQUIRED, duration_ms=math.nan), ValueError),
    (lambda: collector.build_event(**REQUIRED, duration_ms=math.inf), OverflowError),
])
def test_refused_calls_build_nothing(call, error):
    with pytest.raises(error):
        call()


def test_failures_of_the_machine_id_and_version_reach_the_caller(tmp_path, monkeypatch):
    (tmp_path / "mostra").mkdir()
    with pytest.raises(IsADirectoryError):
        collector.build_event(**REQUIRED)
    (tmp_path / "mostra").rmdir()

    def broken():
        raise RuntimeError("no version")

    monkeypatch.setattr(collector, "get_version", broken)
    with pytest.raises(RuntimeError):
        collector.build_event(**REQUIRED)


def test_the_version_is_bound_from_the_host():
    assert collector.get_version is quarlo.version.get_version


def test_secrets_never_enter_an_event():
    secrets = ["hunter2", "k-123", "t-456", "Bearer j.w.t", "sess=abc", "curl 'https://x' -H 'cookie: y'", "s3", "pw"]
    payload = {
        "argv": ["query", "run", "--password", secrets[0], "--api-key=" + secrets[1], "--TOKEN", secrets[2],
                 "--name", "keep-me", "-v"],
        "params": {
            "Authorization": secrets[3],
            "nested": [{"Cookie": secrets[4]}, {"curl_command": secrets[5]}, ("--client-secret", secrets[6])],
            "deep": {"a": {"b": {"user_passwd": secrets[7]}}},
            "asin": "B0KEEP",
        },
    }
    snapshot = repr(payload)
    event = collector.build_event(**REQUIRED, raw_payload=payload)
    text = repr(event)
    assert not any(s in text for s in secrets)
    assert repr(payload) == snapshot  # the caller's payload is left as it was
    masked = event["raw_payload"]
    assert masked["argv"] == ["query", "run", "--password", "***", "--api-key=***", "--TOKEN", "***",
                              "--name", "keep-me", "-v"]
    assert masked["params"] == {
        "Authorization": "***",
        "nested": [{"Cookie": "***"}, {"curl_command": "***"}, ("--client-secret", "***")],
        "deep": {"a": {"b": {"user_passwd": "***"}}},
        "asin": "B0KEEP",
    }
    assert list(masked["params"]) == list(payload["params"])


def test_a_deeply_nested_payload_is_masked_at_any_depth():
    deep = {"token": "t-deep"}
    for _ in range(100_000):
        deep = {"x": [deep]}
    masked = collector.build_event(**REQUIRED, raw_payload=deep)["raw_payload"]
    while "x" in masked:
        masked = masked["x"][0]
    assert masked == {"token": "***"}
