"""The SellerSprite login chosen for the collector: from a local stand-in
backend's integration accounts, then from the local pool when the backend
refuses."""

import base64
import os

from local_server import LocalServer, QuietHandler
from vorn_fields import seal

TITLE = "SellerSprite accounts: backend first, then the local pool"


class _Backend(LocalServer):
    """Answers the integration-accounts endpoint while `open`, else refuses with 401."""

    def __init__(self, key_text: str):
        self.open = True
        self.requests = 0
        accounts = [{"name": n, "username": seal(f"{n}@seller.example", key_text), "password": seal(f"{n}-密码", key_text)}
                    for n in ("main", "backup")]
        backend = self

        class Handler(QuietHandler):
            def do_GET(self):
                backend.requests += 1
                if backend.open:
                    status, payload = 200, {"code": 0, "data": {"platform": "seller_sprite", "default_account": "backup",
                                                                "accounts": accounts}}
                else:
                    status, payload = 401, {"code": 401, "msg": "登录已过期"}
                self.send_json(status, payload)

        self._serve(Handler)


def run(demo) -> None:
    from quarlo.mcp import context
    from quarlo.seller_sprite import accounts
    from quarlo.seller_sprite.config import SellerSpriteSettings
    from quarlo.seller_sprite.domain.exceptions import SellerSpriteConfigError

    key_text = base64.b64encode(os.urandom(32)).decode()
    names = ("QUARLO_VORN_SYSTEM_URL", "INTEGRATION_ACCOUNT_ENCRYPT_KEY")
    saved = {name: os.environ.get(name) for name in names}
    pool = [{"name": "main", "username": "pool-main@seller.example", "password": "pool-pw"}]
    settings = SellerSpriteSettings(account_name="main", accounts=pool, account_cache_ttl_seconds=600)
    with _Backend(key_text) as backend:
        os.environ["QUARLO_VORN_SYSTEM_URL"] = backend.url
        os.environ["INTEGRATION_ACCOUNT_ENCRYPT_KEY"] = key_text
        try:
            provider = accounts.SellerSpriteAccountProvider(settings)
            chosen = provider.get_default()
            demo.show("from the backend (its default account)", chosen.to_public_dict())
            demo.show("all logins, without passwords", provider.list_public())
            demo.show("record repr keeps the password out", repr(chosen))
            again = accounts.SellerSpriteAccountProvider(settings).get_default()
            demo.show("a second provider within the lifetime", f"{again.name}, backend asked {backend.requests} time(s)")

            backend.open = False
            with context.serving(api_key="quarlo-mcp-demo-key"):
                refused = accounts.SellerSpriteAccountProvider(settings)
                demo.show("in an MCP request with its own key, backend refuses", refused.get_default().to_public_dict())
                demo.show("listing falls back to the pool", refused.list_public())
            demo.show("cache entries", sorted(k.split("|")[0] + ("|sha256:…" if "|" in k else "")
                                              for k in accounts._REMOTE_BUNDLE_CACHE))
            try:
                accounts.SellerSpriteAccountProvider(SellerSpriteSettings(account_name="main")).get_default(refresh=True)
            except SellerSpriteConfigError as err:
                demo.show("refused with an empty pool", err)
        finally:
            accounts._REMOTE_BUNDLE_CACHE.clear()
            for name, value in saved.items():
                if value is None:
                    os.environ.pop(name, None)
                else:
                    os.environ[name] = value
