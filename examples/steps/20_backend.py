"""The vorn backend clients against a local stand-in backend on 127.0.0.1:
integration accounts fetched and decrypted, then a file uploaded."""

import base64
import email.parser
import email.policy
import os
import secrets
from urllib.parse import parse_qs, urlsplit

from local_server import LocalServer, QuietHandler
from vorn_fields import seal

TITLE = "Backend clients: integration accounts and file upload"


class _Backend(LocalServer):
    """Answers the two endpoints in the backend's envelope; accepts a bearer token or an MCP API key."""

    def __init__(self, key_text: str, token: str, api_key: str):
        self.stored: dict = {}
        accounts = [
            {"name": "main", "username": seal("main@seller.example", key_text), "password": seal("主账号密码", key_text)},
            {"name": "backup", "username": seal("backup@seller.example", key_text), "password": seal("pw-2", key_text)},
        ]
        backend = self

        class Handler(QuietHandler):
            def _allowed(self):
                return (self.headers.get("Authorization") == f"Bearer {token}"
                        or self.headers.get("X-MCP-API-Key") == api_key)

            def do_GET(self):
                url = urlsplit(self.path)
                if not self._allowed():
                    return self.send_json(401, {"code": 401, "msg": "未登录"})
                platform = parse_qs(url.query).get("platform", [""])[0]
                self.send_json(200, {"code": 0, "data": {"platform": platform, "default_account": "main",
                                                       "accounts": accounts}})

            def do_POST(self):
                body = self.rfile.read(int(self.headers.get("Content-Length") or 0))
                if not self._allowed():
                    return self.send_json(401, {"code": 401, "msg": "未登录"})
                head = f"Content-Type: {self.headers['Content-Type']}\r\n\r\n".encode()
                form = email.parser.BytesParser(policy=email.policy.HTTP).parsebytes(head + body)
                fields, upload = {}, None
                for part in form.iter_parts():
                    name = part.get("Content-Disposition").params.get("name")
                    if part.get_filename():
                        upload = (part.get_filename(), part.get_content_type(), part.get_payload(decode=True))
                    else:
                        fields[name] = part.get_payload(decode=True).decode()
                file_id = secrets.token_hex(4)
                backend.stored[file_id] = (fields, upload)
                self.send_json(200, {"code": 201, "data": {"fileUrl": f"{backend.url}/files/{file_id}/{upload[0]}"}})

        self._serve(Handler)


def run(demo) -> None:
    from quarlo.auth import AuthClient
    from quarlo.shared import dromet

    key_text = base64.b64encode(os.urandom(32)).decode()  # the deployment's field key, made up for the demo
    token, api_key = "demo-login-token", "quarlo-mcp-" + secrets.token_hex(16)
    saved = {name: os.environ.get(name) for name in ("QUARLO_VORN_SYSTEM_URL", "INTEGRATION_ACCOUNT_ENCRYPT_KEY")}
    vorn_url = dromet.VORN_URL
    with _Backend(key_text, token, api_key) as backend:
        os.environ["QUARLO_VORN_SYSTEM_URL"] = backend.url
        os.environ["INTEGRATION_ACCOUNT_ENCRYPT_KEY"] = key_text
        dromet.VORN_URL = backend.url
        AuthClient.headers = {"Authorization": f"Bearer {token}"}  # the stored login
        try:
            _calls(demo, backend, token, api_key)
        finally:
            AuthClient.reset()
            dromet.VORN_URL = vorn_url
            for name, value in saved.items():
                if value is None:
                    os.environ.pop(name, None)
                else:
                    os.environ[name] = value


def _calls(demo, backend, token, api_key) -> None:
    from quarlo.auth import AuthClient
    from quarlo.mcp import context
    from quarlo.shared import dromet, hastrel

    demo.show("stand-in backend", backend.url)

    bundle = hastrel.IntegrationAccountClient().get_accounts("seller_sprite")
    demo.show("platform", bundle.platform)
    demo.show("default account", bundle.default_account)
    for account in bundle.accounts:
        demo.show(f"account {account.name}", f"{account.username} (password decrypted, {len(account.password)} characters)")
    demo.show("record repr keeps the password out", repr(bundle.accounts[0]))

    AuthClient.headers = {}
    with context.serving(headers={"x-mcp-api-key": api_key}):
        via_key = hastrel.IntegrationAccountClient().get_accounts("keepa")
    demo.show("same call inside an MCP request, by its API key", f"{len(via_key.accounts)} accounts for {via_key.platform}")

    try:
        hastrel.IntegrationAccountClient(jwt="expired").get_accounts("seller_sprite")
    except hastrel.IntegrationAccountHttpError as err:
        demo.show("a refused token", f"{err.code} {err.status_code}: {err}")

    report = demo.root / "keepa-report.csv"
    report.write_text("asin,title\nB000TEST01,示例商品\n", encoding="utf-8")
    result = dromet.FileUploadClient(jwt=token).upload(
        report, purpose="keepa_export", folder="keepa/export", public="1",
        metadata={"job_id": "demo-1", "site": "US"})
    demo.show("uploaded to", result.url)
    fields, (name, mime, data) = next(iter(backend.stored.values()))
    demo.show("the backend received", f"{fields} and {name} ({mime}, {len(data)} bytes)")
