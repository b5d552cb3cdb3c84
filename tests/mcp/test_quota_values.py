import dataclasses
import datetime as dt
import hashlib
import zoneinfo

import pytest

from quarlo.mcp import quota
from quarlo.mcp.quota import QuotaConfig, QuotaDecision, QuotaPolicy, QuotaTicket

UTC = dt.timezone.utc


def sha(text: str) -> str:
    return hashlib.sha256(text.encode()).hexdigest()


def test_constants():
    assert quota.ENV_QUOTA_ENABLED == "QUARLO_MCP_QUOTA_ENABLED"
    assert quota.ENV_QUOTA_CONFIG_PATH == "QUARLO_MCP_QUOTA_CONFIG_PATH"
    assert quota.ENV_SQLITE_PATH == "QUARLO_MCP_QUOTA_SQLITE_PATH"
    assert quota.BEIJING_TZ == zoneinfo.ZoneInfo("Asia/Shanghai")
    assert issubclass(quota.QuotaUnavailableError, Exception)
    assert quota.QuotaUnavailableError.__bases__ == (Exception,)


def test_records_are_immutable_values_with_their_defaults():
    policy = QuotaPolicy("seller_sprite_run", "seller_sprite", 5)
    assert policy.timezone == "Asia/Shanghai"
    assert policy == QuotaPolicy(tool_name="seller_sprite_run", service="seller_sprite", daily_limit=5,
                                 timezone="Asia/Shanghai")
    assert QuotaDecision(True) == QuotaDecision(allowed=True, ticket=None, error_response=None)
    assert QuotaConfig(True, None, {}).path is None
    ticket = QuotaTicket(policy, "email:a@b.c", {"used": 1})
    assert [f.name for f in dataclasses.fields(QuotaTicket)] == ["policy", "identity", "snapshot"]
    assert [f.name for f in dataclasses.fields(QuotaConfig)] == ["enabled", "sqlite_path", "policies", "path"]
    for record, field in ((policy, "daily_limit"), (ticket, "identity"), (QuotaDecision(False), "allowed"),
                          (QuotaConfig(True, None, {}), "enabled")):
        before = getattr(record, field)
        with pytest.raises(dataclasses.FrozenInstanceError):
            setattr(record, field, 99)
        assert getattr(record, field) == before
    with pytest.raises(TypeError):
        QuotaTicket(policy, "x")


@pytest.mark.parametrize("moment, day, reset, updated, seconds", [
    (dt.datetime(2025, 3, 9, 17, 30, tzinfo=UTC), "20250310", "2025-03-11T00:00:00+08:00",
     "2025-03-10T01:30:00+08:00", 81000),
    (dt.datetime(2025, 1, 1, 16, 0, tzinfo=UTC), "20250102", "2025-01-03T00:00:00+08:00",
     "2025-01-02T00:00:00+08:00", 86400),
    (dt.datetime(2025, 1, 1, 15, 59, 59, 500000, tzinfo=UTC), "20250101", "2025-01-02T00:00:00+08:00",
     "2025-01-01T23:59:59.500000+08:00", 1),
    (dt.datetime(2024, 12, 31, 23, 0, tzinfo=dt.timezone(dt.timedelta(hours=-5))), "20250101",
     "2025-01-02T00:00:00+08:00", "2025-01-01T12:00:00+08:00", 43200),
    (dt.datetime(2024, 2, 28, 20, 0, tzinfo=UTC), "20240229", "2024-03-01T00:00:00+08:00",
     "2024-02-29T04:00:00+08:00", 72000),
])
def test_beijing_day_clock(moment, day, reset, updated, seconds):
    assert quota._beijing_day_key(moment) == day
    assert quota._beijing_day_key(moment=moment) == day
    assert quota._reset_at_iso(moment) == reset
    assert quota._updated_at_iso(moment=moment) == updated
    assert quota._seconds_until_next_beijing_day(moment) == seconds


def test_clock_defaults_to_the_modules_current_time(monkeypatch):
    now = quota._utc_now()
    assert now.tzinfo is UTC and abs((dt.datetime.now(UTC) - now).total_seconds()) < 60
    monkeypatch.setattr(quota, "_utc_now", lambda: dt.datetime(2025, 1, 1, 16, 0, 0, 1, tzinfo=UTC))
    assert quota._beijing_day_key() == "20250102"
    assert quota._seconds_until_next_beijing_day() == 86399


def test_naive_moment_is_taken_as_local_time(monkeypatch):
    naive = dt.datetime(2025, 6, 1, 12, 0)
    assert quota._updated_at_iso(naive) == naive.astimezone(quota.BEIJING_TZ).isoformat()


@pytest.mark.parametrize("identity, kind, key", [
    ("email:a@b.c", "email", "a@b.c"),
    ("api_key:sha256:" + "0" * 64, "api_key", "sha256:" + "0" * 64),
    ("no-colon", "unknown", "no-colon"),
    (":leading", "", "leading"),
    ("email:", "email", ""),
    ("", "unknown", ""),
    ("中文:键:值", "中文", "键:值"),
])
def test_identity_public_parts(identity, kind, key):
    assert quota._identity_public_parts(identity) == (kind, key, sha(identity))
    assert quota._identity_public_parts(identity=identity)[2] == sha(identity)


def test_api_key_hash_takes_the_key_exactly_as_given():
    assert quota._hash_api_key("k") == "sha256:" + sha("k")
    assert quota._hash_api_key(api_key=" k") == "sha256:" + sha(" k")
    with pytest.raises(UnicodeEncodeError):
        quota._hash_api_key("\ud800")
    with pytest.raises(UnicodeEncodeError):
        quota._identity_public_parts("email:\ud800")


@pytest.mark.parametrize("call, message", [
    (lambda: quota._hash_api_key(None), "api_key must be str, not NoneType"),
    (lambda: quota._hash_api_key(b"k"), "api_key must be str, not bytes"),
    (lambda: quota._identity_public_parts(1), "identity must be str, not int"),
    (lambda: quota._snapshot(b"s", 1, 0, 0, dt.datetime.now(UTC)), "service must be str, not bytes"),
    (lambda: quota._snapshot("s", 1, "2", 0, dt.datetime.now(UTC)), "calls must be int, not str"),
    (lambda: quota._snapshot("s", None, 0, 0, dt.datetime.now(UTC)), "limit must be int, not NoneType"),
    (lambda: quota._snapshot("s", 1, 0, [], dt.datetime.now(UTC)), "failures must be int, not list"),
    (lambda: quota._error_response(1, "m", {}), "code must be str, not int"),
    (lambda: quota._error_response("c", None, {}), "message must be str, not NoneType"),
    (lambda: quota._error_response("c", "m", []), "snapshot must be dict, not list"),
])
def test_wrong_argument_types_are_refused(call, message):
    with pytest.raises(TypeError) as caught:
        call()
    assert str(caught.value) == message


@pytest.mark.parametrize("limit, calls, failures, expected", [
    (5, 2, 0, (5, 2, 3, 0)),
    (5, 7, 1, (5, 7, 0, 1)),
    (5.9, 2.0, True, (5, 2, 3, 1)),
    (0, 0, 0, (0, 0, 0, 0)),
    (-3, 0, 0, (-3, 0, 0, 0)),
])
def test_snapshot(limit, calls, failures, expected):
    moment = dt.datetime(2025, 3, 9, 17, 30, tzinfo=UTC)
    snapshot = quota._snapshot("svc", limit, calls, failures, moment)
    assert list(snapshot) == ["service", "limit", "used", "remaining", "failures", "reset_at"]
    assert tuple(snapshot.values()) == ("svc",) + expected + ("2025-03-11T00:00:00+08:00",)
    assert all(type(snapshot[k]) is int for k in ("limit", "used", "remaining", "failures"))


def test_empty_snapshot_and_error_response(monkeypatch):
    monkeypatch.setattr(quota, "_utc_now", lambda: dt.datetime(2025, 1, 1, 15, 59, tzinfo=UTC))
    empty = quota._empty_snapshot(QuotaPolicy("t", "svc", 5, timezone="Europe/Berlin"))
    assert empty == {"service": "svc", "limit": 5, "used": 0, "remaining": 5, "failures": 0,
                     "reset_at": "2025-01-02T00:00:00+08:00"}
    response = quota._error_response("MCP_QUOTA_EXCEEDED", "m", empty)
    assert list(response) == ["success", "data", "error", "quota"]
    assert response["success"] is False and response["data"] is None
    assert response["error"] == {"code": "MCP_QUOTA_EXCEEDED", "message": "m"}
    assert response["quota"] is empty
    empty["used"] = 9
    assert response["quota"]["used"] == 9
