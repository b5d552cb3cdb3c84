"""A skill installed from a local stand-in marketplace (zip form), installed
again at the same version, a failed upgrade that leaves it intact, and one
telemetry event with its secrets masked."""

import io
import json
import os
import zipfile
from urllib.parse import urlsplit

from local_server import LocalServer, QuietHandler

TITLE = "Skills marketplace and telemetry"


def _skill_zip(version: str) -> bytes:
    buf = io.BytesIO()
    with zipfile.ZipFile(buf, "w", zipfile.ZIP_DEFLATED) as z:
        z.writestr("SKILL.md", f"# vorn-auth\n\nSign in to vorn (version {version}).\n")
        z.writestr("scripts/check.md", "检查登录状态。\n")
    return buf.getvalue()


class _Marketplace(LocalServer):
    """Offers tovrelan@vorn-auth at `latest`; `archive` is what the download serves."""

    def __init__(self):
        self.latest = "1.0.0"
        self.archive = _skill_zip("1.0.0")
        self.installs = []
        market = self

        class Handler(QuietHandler):
            def _json(self, data):
                self.send_json(200, {"code": 0, "data": data})

            def do_GET(self):
                path = urlsplit(self.path).path
                if path == "/api/skills/tovrelan/vorn-auth":
                    return self._json({"id": 7, "name": "vorn-auth", "latest_version": market.latest})
                if path == "/api/skills/7/download":
                    return self._json({"url": f"{market.url}/files/vorn-auth.zip?sig=demo-signature"})
                if path == "/files/vorn-auth.zip":
                    return self.send_body(200, market.archive, "application/zip")
                self.send_error(404)

            def do_POST(self):
                body = self.rfile.read(int(self.headers.get("Content-Length") or 0))
                if urlsplit(self.path).path == "/api/skills/7/installs":
                    market.installs.append(json.loads(body))
                self._json({})

        self._serve(Handler)


def run(demo) -> None:
    from quarlo.skills.marketplace import trobek

    home = demo.root / "marketplace-home"
    home.mkdir()
    names = ("HOME", "QUARLO_CENTRAL_SKILLS_DIR", "QUARLO_SKILLS_MARKETPLACE_URL")
    saved = {name: os.environ.get(name) for name in names}
    client_id_file = trobek._CLIENT_ID_FILE
    with _Marketplace() as market:
        os.environ["HOME"] = str(home)  # the skills manager links into the home's agent folders
        os.environ["QUARLO_CENTRAL_SKILLS_DIR"] = str(home / ".quarlo" / "skills")
        os.environ["QUARLO_SKILLS_MARKETPLACE_URL"] = market.url
        trobek._CLIENT_ID_FILE = home / ".quarlo" / "client_id"
        try:
            _install(demo, market, home)
        finally:
            trobek._CLIENT_ID_FILE = client_id_file
            for name, value in saved.items():
                if value is None:
                    os.environ.pop(name, None)
                else:
                    os.environ[name] = value
    _telemetry(demo)


def _files(folder):
    return sorted(str(p.relative_to(folder)) for p in folder.rglob("*") if p.is_file())


def _install(demo, market, home) -> None:
    from quarlo.skills.marketplace import farquil

    demo.show("stand-in marketplace", market.url)
    first = farquil.install_remote_skill("tovrelan@vorn-auth")
    data = first["data"]
    central = home / ".quarlo" / "skills" / "vorn-auth"
    demo.show("installed", f"{data['skill_name']} {data['version']} into {data['central_dir']}")
    demo.show("skill folder", _files(central))
    demo.show("version file", (central / "data" / "VERSION.json").read_text(encoding="utf-8"))
    demo.show("linked for", [(i["runtime"], i["link_path"]) for i in data["installs"]])
    demo.show("install record sent", market.installs[-1])

    again = farquil.install_remote_skill("tovrelan@vorn-auth")
    demo.show("installed again at the same version", f"success {again['success']}, replaced {again['data']['replaced']}")

    before = {name: (central / name).read_bytes() for name in _files(central)}
    market.latest = "2.0.0"
    market.archive = _skill_zip("2.0.0")[:80]  # cut short in transit
    failed = farquil.install_remote_skill("tovrelan@vorn-auth")
    demo.show("upgrade to 2.0.0 with a damaged archive", f"success {failed['success']}, error {failed['error']}")
    after = {name: (central / name).read_bytes() for name in _files(central)}
    demo.show("installed skill after the failed upgrade",
              f"unchanged: {after == before}, version file {after['data/VERSION.json'].decode()}")


def _telemetry(demo) -> None:
    from quarlo.telemetry import collector

    collector.set_error(PermissionError("quota"))
    status, error_type = collector.pop_status(), collector.pop_error_type()
    event = collector.build_event(
        event_type="cli_command", command="keepa run", module="keepa", status=status, duration_ms=1234.9,
        error_type=error_type, user_email="seller@example.com",
        raw_payload={"argv": ["keepa", "run", "--asin", "B000TEST01", "--api-key", "kp-secret-123",
                              "--token=jwt-secret"]})
    demo.show("telemetry event", json.dumps(event, ensure_ascii=False, indent=2).replace("\n", "\n    "))
