"""A Xiyou token alert posted to a local WeCom robot stand-in on 127.0.0.1:
delivered once, held back inside the de-duplication window, then forced."""

import json

from local_server import LocalServer, QuietHandler

TITLE = "Xiyou token alert to a WeCom group robot"


class _Robot(LocalServer):
    """Takes webhook posts and answers like the WeCom group robot."""

    def __init__(self):
        self.messages: list = []
        robot = self

        class Handler(QuietHandler):
            def do_POST(self):
                length = int(self.headers.get("Content-Length") or 0)
                robot.messages.append(json.loads(self.rfile.read(length)))
                self.send_json(200, {"errcode": 0, "errmsg": "ok"})

        self._serve(Handler)
        self.webhook = f"{self.url}/cgi-bin/webhook/send?key=demo"


def run(demo):
    from quarlo.xiyou import notify

    config_file = demo.config_dir / "xiyou" / "notify.yaml"
    config_file.parent.mkdir(parents=True, exist_ok=True)
    with _Robot() as robot:
        config_file.write_text(
            "wechat_work:\n"
            f"  webhook_url: {robot.webhook}\n"
            "mentions:\n"
            "  mentioned_list: [ops-oncall]\n"
            "quick_login_url: https://admin.example/xiyou/login\n"
            "dedupe_minutes: 5\n", encoding="utf-8")
        config = notify.load_notify_config()
        demo.show("configuration", f"enabled={config.enabled} mentions={config.mentioned_list} "
                                   f"window={config.dedupe_minutes} min (the webhook key stays out of view)")
        alert = dict(reason="xiyou_api_rejected", status_code=401, business_code="TokenExpired",
                     expires_at="2026-12-19T08:00:00+00:00")
        demo.show("first alert", notify.notify_token_required(job_id="keyword-report-1", **alert))
        demo.say("  the robot received:")
        for line in robot.messages[-1]["text"]["content"].split("\n"):
            demo.say(f"    {line}")
        demo.show("same alert for another job", notify.notify_token_required(job_id="keyword-report-2", **alert))
        demo.show("forced", notify.notify_token_required(job_id="keyword-report-2", force=True, **alert))
        demo.show("messages the robot took", len(robot.messages))
        state = config_file.with_name("notify_state.json")
        demo.show(state.name, state.read_text(encoding="utf-8").replace("\n", " "))
