import json
import os
from types import SimpleNamespace

from quarlo.xiyou import notify
from support.leaks import assert_no_growth, assert_no_leak
from support.wecom import Answer, jwt


def test_alert_paths_do_not_leak(settings, write_yaml, clock):
    write_yaml("webhook_url: https://hook\nmentions:\n  mentioned_list: [ops]\n")
    settings.authorization = jwt({"exp": 1738310400})
    config = notify.load_notify_config(settings)
    answers = [None, Answer(500, "x"), Answer(body={"errcode": "abc"}), Answer(body={"errcode": 3}),
               Answer(bad_json=True)]
    # Reading real files keeps a little memory in the interpreter's io layer; a
    # path that hands out the text keeps the measure on this module's work.
    text = json.dumps({"token_required": clock.now, "far": 1e999, "big": 10**400, "t": "x"})
    stored = SimpleNamespace(exists=lambda: True, read_text=lambda encoding: text)
    window = SimpleNamespace(state_path=stored, dedupe_minutes=5)

    def sends():
        for answer in answers:
            notify._send_wecom(config, {"m": 1}, http_post=lambda *a, **k: answer)

    def expiries():
        notify._current_expires_at(settings)
        notify._current_expires_at(SimpleNamespace(authorization="bad"))

    def rest():
        notify._build_text_payload(config=config, reason="r", status_code=401.0, business_code="b",
                                   expires_at=None, job_id="j")
        for key in ("token_required", "far", "big", "t", "none"):
            notify._is_deduped(window, key)
        notify._dedupe_key("timeout", 500, "E")

    # Under the sanitizer build each traced stretch of posts keeps one fixed
    # block, filled at a pace that depends on earlier tests: measured on the
    # release build only.
    if "asan" not in os.environ.get("QUARLO_BUILD_DIR", ""):
        assert_no_leak(sends, rounds=1000)
    assert_no_growth(expiries, rounds=4000)
    assert_no_growth(rest, rounds=1000)
