import json
import socket
from types import SimpleNamespace

import httpx
import pytest

from support.wecom import Answer, jwt
from quarlo.xiyou import notify
from quarlo.xiyou.notify import XiyouNotifyConfig, notify_token_required

HOOK = "/cgi-bin/webhook/send"


@pytest.fixture
def robot(server):
    """The WeCom stand-in, answering {"errcode": 0} until a test routes otherwise."""
    server.route("POST", HOOK, json={"errcode": 0, "errmsg": "ok"})
    return server


@pytest.fixture
def configured(settings, write_yaml, robot):
    write_yaml(f"wechat_work:\n  webhook_url: {robot.url}{HOOK}?key=k\n")
    return settings


def state(settings):
    path = settings.notify_path.with_name("notify_state.json")
    return json.loads(path.read_text(encoding="utf-8")) if path.exists() else None


def test_a_delivered_alert_then_the_window_then_force(configured, robot, clock):
    first = notify_token_required(reason="jwt_expired", job_id="job-1", settings=configured)
    assert first == {"sent": True, "dedupe_key": "token_required"} and list(first) == ["sent", "dedupe_key"]
    assert state(configured) == {"token_required": clock.now}
    (request,) = robot.requests
    assert request.path == HOOK and request.query == {"key": ["k"]}
    assert json.loads(request.body) == {"msgtype": "text", "text": {"content": "\n".join([
        "西柚 token 失效/即将过期", "原因：jwt_expired", "HTTP 状态：-", "业务码：-", "当前过期时间：-",
        "阻塞业务：job-1", "处理方式：登录运营系统后台，人工更新西柚 token/cookie。"])}}

    clock.now += 60
    again = notify_token_required(reason="jwt_expired", job_id="job-2", settings=configured)
    assert again == {"sent": False, "reason": "deduped", "dedupe_key": "token_required"}
    assert len(robot.requests) == 1

    before = state(configured)
    for _ in range(2):
        assert notify_token_required(reason="jwt_expired", settings=configured, force=1) == first
    assert len(robot.requests) == 3 and state(configured) == before


def test_forced_alerts_never_touch_the_state_file(configured, robot):
    notify_token_required(reason="x", settings=configured, force=True)
    assert state(configured) is None and len(robot.requests) == 1


def test_not_configured_does_nothing(monkeypatch, settings, write_yaml):
    write_yaml("mentions:\n  mention_all: true\n")
    calls = []
    monkeypatch.setattr(notify, "load_settings", lambda: calls.append(1) or settings)
    posts = []
    result = notify_token_required(reason="jwt_expired", http_post=lambda *a, **k: posts.append(a))
    assert result == {"sent": False, "reason": "not_configured"}
    assert calls == [1] and posts == [] and state(settings) is None


def closed_port_url():
    with socket.socket() as s:
        s.bind(("127.0.0.1", 0))
        port = s.getsockname()[1]
    return f"http://127.0.0.1:{port}{HOOK}"


LONG = "x" * 600


@pytest.mark.parametrize("route, expected", [
    (dict(json={"errcode": 0}), {"sent": True, "dedupe_key": "token_required"}),
    (dict(json={"errcode": "0", "errmsg": "ok"}), {"sent": True, "dedupe_key": "token_required"}),
    (dict(json={"errcode": 93000, "errmsg": "invalid webhook url"}),
     {"sent": False, "reason": "wecom_error", "errcode": 93000, "errmsg": "invalid webhook url"}),
    (dict(json={"errcode": 45009}), {"sent": False, "reason": "wecom_error", "errcode": 45009, "errmsg": None}),
    (dict(json={"errcode": "abc"}),
     {"sent": False, "reason": "send_failed", "error": "invalid literal for int() with base 10: 'abc'"}),
    # Only the robot's JSON object on a 2xx answer means the group got it.
    (dict(json=[0]), {"sent": False, "reason": "http_error", "status_code": 200, "response": "[0]"}),
    (dict(body="<html>portal</html>", headers={"Content-Type": "text/html"}),
     {"sent": False, "reason": "http_error", "status_code": 200, "response": "<html>portal</html>"}),
    (dict(status=302, headers={"Location": "http://127.0.0.1:9/"}),
     {"sent": False, "reason": "http_error", "status_code": 302, "response": ""}),
    (dict(status=400, body=LONG), {"sent": False, "reason": "http_error", "status_code": 400, "response": LONG[:500]}),
    (dict(status=500, body="oops"), {"sent": False, "reason": "http_error", "status_code": 500, "response": "oops"}),
])
def test_robot_answers_through_httpx(configured, robot, clock, route, expected):
    robot.route("POST", HOOK, **route)
    assert notify_token_required(reason="jwt_expired", settings=configured) == expected
    assert state(configured) == ({"token_required": clock.now} if expected["sent"] else None)


def test_unreachable_and_slow_robots_are_send_failures(settings, write_yaml, robot, monkeypatch):
    write_yaml(f"webhook_url: {closed_port_url()}\n")
    refused = notify_token_required(reason="r", settings=settings)
    assert refused["reason"] == "send_failed" and refused["error"]
    # The real post, asked for 5 s, waits a fifth of a second here.
    asked = []

    def post(url, *, json, timeout):
        asked.append(timeout)
        return httpx.post(url, json=json, timeout=0.2)

    monkeypatch.setattr(notify, "httpx", SimpleNamespace(post=post))
    robot.route("POST", HOOK, hang=True)
    write_yaml(f"webhook_url: {robot.url}{HOOK}\n")
    slow = notify_token_required(reason="r", settings=settings)
    assert slow["reason"] == "send_failed" and list(slow) == ["sent", "reason", "error"]
    assert asked == [5.0] and type(asked[0]) is float and state(settings) is None


@pytest.mark.parametrize("answer, expected", [
    (None, {"sent": True}),
    (Answer(399, "moved"), {"sent": True}),
    (Answer(400, LONG), {"sent": False, "reason": "http_error", "status_code": 400, "response": LONG[:500]}),
    (Answer(200, "<html>", bad_json=True), {"sent": True}),
    (Answer(body=[1]), {"sent": True}),
    (Answer(body={"errcode": None}), {"sent": True}),
    (Answer(body={"errmsg": "ok"}), {"sent": True}),
    (Answer(body={"errcode": 0.5}), {"sent": True}),
    (Answer(body={"errcode": 7}), {"sent": False, "reason": "wecom_error", "errcode": 7, "errmsg": None}),
    (Answer("200", ""), {"sent": False, "reason": "send_failed",
                         "error": "'>=' not supported between instances of 'str' and 'int'"}),
])
def test_an_injected_post_keeps_the_plain_rules(answer, expected, tmp_path):
    config = XiyouNotifyConfig(tmp_path / "n.yaml", "https://hook")
    calls = []

    def post(*args, **kwargs):
        calls.append((args, kwargs))
        return answer

    assert notify._send_wecom(config, {"m": 1}, http_post=post) == expected
    assert calls == [(("https://hook",), {"json": {"m": 1}, "timeout": 5.0})]


def test_post_exceptions(tmp_path):
    config = XiyouNotifyConfig(tmp_path / "n.yaml", "https://hook")

    def fail(*a, **k):
        raise RuntimeError()

    assert notify._send_wecom(config, {}, http_post=fail) == {"sent": False, "reason": "send_failed", "error": ""}

    def interrupt(*a, **k):
        raise KeyboardInterrupt

    with pytest.raises(KeyboardInterrupt):
        notify._send_wecom(config, {}, http_post=interrupt)
    with pytest.raises(TypeError, match="payload must be dict, not list"):
        notify._send_wecom(config, [], http_post=fail)


def test_a_failed_send_leaves_the_state_and_the_next_call_retries(configured, robot):
    robot.route("POST", HOOK, status=503)
    assert notify_token_required(reason="jwt_expired", settings=configured)["reason"] == "http_error"
    robot.route("POST", HOOK, json={"errcode": 0})
    assert notify_token_required(reason="jwt_expired", settings=configured)["sent"] is True
    assert len(robot.requests) == 2


def test_a_delivered_alert_is_reported_when_the_state_cannot_be_written(configured, robot, monkeypatch):
    import os

    def unwritable(src, dst):
        raise OSError(30, "Read-only file system")

    monkeypatch.setattr(os, "replace", unwritable)
    for _ in range(2):
        assert notify_token_required(reason="jwt_expired", settings=configured) == {
            "sent": True, "dedupe_key": "token_required"}
    assert len(robot.requests) == 2 and state(configured) is None


@pytest.mark.parametrize("extra, yaml_extra, lines", [
    (dict(status_code=0, business_code="TokenExpired", expires_at="2025-01-31 08:00", job_id="j"),
     "quick_login_url: https://admin/login\n",
     ["原因：r", "HTTP 状态：0", "业务码：TokenExpired", "当前过期时间：2025-01-31 08:00", "阻塞业务：j",
      "运营后台补登：https://admin/login"]),
    (dict(status_code=401.9, business_code="", job_id=""), "",
     ["原因：r", "HTTP 状态：401", "业务码：-", "当前过期时间：-", "阻塞业务：-",
      "处理方式：登录运营系统后台，人工更新西柚 token/cookie。"]),
])
def test_alert_text(settings, write_yaml, extra, yaml_extra, lines):
    write_yaml("webhook_url: https://hook\n" + yaml_extra)
    posts = []
    notify_token_required(reason="r", settings=settings, force=True,
                          http_post=lambda url, **kw: posts.append(kw["json"]), **extra)
    assert posts[0]["text"]["content"].split("\n") == ["西柚 token 失效/即将过期"] + lines


@pytest.mark.parametrize("authorization, expires", [
    (jwt({"exp": 1738310400}), "2025-01-31T08:00:00+00:00"),
    (jwt({"exp": True}), "1970-01-01T00:00:01+00:00"),
    (jwt({"exp": 1738310400.0}), None),
    (jwt({"exp": "1738310400"}), None),
    (jwt({}), None),
    (jwt({"exp": 10**20}), None),
    ("not a token", None),
    ("", None),
    (None, None),
])
def test_expiry_from_the_stored_token(authorization, expires):
    assert notify._current_expires_at(SimpleNamespace(authorization=authorization)) == expires


def test_given_expiry_is_shown_without_decoding(settings, write_yaml, monkeypatch):
    write_yaml("webhook_url: https://hook\n")
    decoded = []
    monkeypatch.setattr(notify, "decode_jwt_payload", lambda token: decoded.append(token) or {"exp": 0})
    settings.authorization = "t"
    posts = []
    post = lambda url, **kw: posts.append(kw["json"]["text"]["content"].split("\n")[4])  # noqa: E731
    notify_token_required(reason="r", settings=settings, expires_at="soon", http_post=post, force=True)
    notify_token_required(reason="r", settings=settings, http_post=post, force=True)
    assert posts == ["当前过期时间：soon", "当前过期时间：1970-01-01T00:00:00+00:00"] and decoded == ["t"]


def test_message_mentions(tmp_path):
    config = XiyouNotifyConfig(tmp_path / "n.yaml", "u", ("ops", "@all"), ("138",))
    assert notify._wecom_text_payload(config, "hi") == {
        "msgtype": "text", "text": {"content": "hi", "mentioned_list": ["ops", "@all"], "mentioned_mobile_list": ["138"]}}
    only_all = XiyouNotifyConfig(tmp_path / "n.yaml", "u", ("@all",))
    assert notify._wecom_text_payload(only_all, "hi")["text"] == {"content": "hi", "mentioned_list": ["@all"]}
    assert notify._wecom_text_payload(XiyouNotifyConfig(tmp_path), "hi")["text"] == {"content": "hi"}


@pytest.mark.parametrize("kwargs, message", [
    (dict(), "notify_token_required() missing 1 required keyword-only argument: 'reason'"),
    (dict(reason=type("R", (str,), {})("r")), "reason must be str, not R"),
    (dict(reason="r", status_code="401"), "status_code must be int or None, not str"),
    (dict(reason="r", business_code=401), "business_code must be str or None, not int"),
    (dict(reason="r", job_id=b"j"), "job_id must be str or None, not bytes"),
    (dict(reason="r", expires_at=1), "expires_at must be str or None, not int"),
])
def test_arguments_are_refused_before_anything_is_loaded(monkeypatch, kwargs, message):
    monkeypatch.setattr(notify, "load_settings", lambda: pytest.fail("loaded"))
    with pytest.raises(TypeError) as err:
        notify_token_required(**kwargs)
    assert str(err.value) == message
    with pytest.raises(TypeError):
        notify_token_required("r")
    with pytest.raises(TypeError):
        notify_token_required(reason="r", channel="x")


def test_state_errors_before_sending_no_longer_block(configured, robot):
    path = configured.notify_path.with_name("notify_state.json")
    path.write_bytes(b"\xff\xfe garbage")
    assert notify_token_required(reason="jwt_expired", settings=configured)["sent"] is True
    assert state(configured)["token_required"]



def test_the_entry_point_calls_the_modules_functions_by_name(monkeypatch, settings, write_yaml):
    write_yaml("webhook_url: https://hook\n")
    calls = []
    monkeypatch.setattr(notify, "_is_deduped", lambda config, key: calls.append(("window", key)) and False)
    monkeypatch.setattr(notify, "_send_wecom",
                        lambda config, payload, *, http_post=None: calls.append(("post", http_post)) or {"sent": 1})
    monkeypatch.setattr(notify, "_mark_notified", lambda config, key: calls.append(("mark", key)))
    assert notify_token_required(reason="r", settings=settings, http_post=print) == {"sent": True, "dedupe_key": "r::"}
    assert calls == [("window", "r::"), ("post", print), ("mark", "r::")]
