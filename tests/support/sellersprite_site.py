"""A fake SellerSprite web site on 127.0.0.1, for a real Chromium.

Chromium resolves every `*.localhost` name to loopback, so the browser
reaches the site as http://www.sellersprite.com.localhost:<port> while the
server listens on 127.0.0.1 only.

    with SellerSpriteSite() as site:
        site.state.logged_out = "redirect"     # how a visitor without a login sees the pages
        site.point(scraper)                    # the collector's page addresses and pauses
        ... site.requests, site.sign_ins ...

Pages and endpoints live in the registry PAGES: a module adds its own with
the `page` decorator (a later registration of the same path wins), or one
test with `site.route(...)`. A handler gets the site and the request (a
support.httpserver.Recorded) and
returns a Response; `site.layout(request, body)` wraps page content in the
site's frame (login marker, captcha, busy polling) after the login gate.

Switchable states (`site.state`):
- logged_out: "text" (the header shows 未登录), "guest" (游客) or
  "redirect" (302 to the login page) for a visitor without the login cookie;
- captcha: every framed page shows a `.captcha-box`;
- busy: framed pages poll the site without pause, so the network never idles;
- delays: path -> seconds before the answer; stalled: paths that never
  answer while the site runs;
- watch_manual_login: the login page polls the site, and `complete_login()`
  logs that browser in, as a user typing in the window would;
- username / password: the account that the sign-in accepts.
The login is a persistent cookie, so it lives in the browser profile.
"""

import html
import json as jsonlib
import secrets
import threading
from dataclasses import dataclass, field
from support.httpserver import LoopbackServer, Recorded

HOST = "www.sellersprite.com.localhost"
LOGIN_COOKIE = "ss_session"
MINER_PATH = "/v3/keyword-miner"
REVERSE_PATH = "/v3/keyword-reverse"
LOGIN_PATH = "/w/user/login"


@dataclass
class Response:
    status: int = 200
    body: bytes | str = b""
    content_type: str = "text/html; charset=utf-8"
    headers: list = field(default_factory=list)  # (name, value) pairs

    @classmethod
    def json(cls, value, status: int = 200, headers: list | None = None) -> "Response":
        return cls(status, jsonlib.dumps(value, ensure_ascii=False), "application/json", list(headers or []))

    @classmethod
    def redirect(cls, location: str) -> "Response":
        return cls(302, b"", headers=[("Location", location)])


@dataclass
class SiteState:
    logged_out: str = "text"
    captcha: bool = False
    busy: bool = False
    delays: dict = field(default_factory=dict)
    stalled: set = field(default_factory=set)
    watch_manual_login: bool = False
    username: str = "seller@example.com"
    password: str = "s3cret-pass"


PAGES: dict = {}


def page(method: str, path: str):
    """Registers a handler `fn(site, request) -> Response` for every site."""

    def register(fn):
        PAGES[(method, path)] = fn
        return fn

    return register


class SellerSpriteSite(LoopbackServer):
    def __init__(self):
        super().__init__()
        self.state = SiteState()
        self.routes = dict(PAGES)
        self.sign_ins: list[tuple[str, str]] = []  # (username, password) as typed
        self.sessions: set[str] = set()
        self._manual_login = threading.Event()
        self.manual_login_done = threading.Event()
        self._unstall = threading.Event()

    def answer(self, handler, request):
        response = self._respond(request)
        if response is None:
            return
        data = response.body.encode() if isinstance(response.body, str) else response.body
        handler.send_response(response.status)
        handler.send_header("Content-Type", response.content_type)
        handler.send_header("Cache-Control", "no-store")
        for name, value in response.headers:
            handler.send_header(name, value)
        handler.send_header("Content-Length", str(len(data)))
        handler.end_headers()
        handler.wfile.write(data)

    # -- addresses ---------------------------------------------------------

    @property
    def port(self) -> int:
        return self._server.server_address[1]

    @property
    def base_url(self) -> str:
        return f"http://{HOST}:{self.port}"

    def url(self, path: str) -> str:
        return self.base_url + path

    @property
    def login_url(self) -> str:
        return self.url(f"{LOGIN_PATH}?callback={MINER_PATH}")

    def point(self, scraper, wait_ms: int = 10):
        """Sends the collector's pages here and keeps its pauses short."""
        scraper.KEYWORD_MINING_URL = self.url(MINER_PATH)
        scraper.KEYWORD_REVERSE_URL = self.url(REVERSE_PATH)
        scraper.LOGIN_URL = self.login_url
        scraper.DEFAULT_WAIT_MS = wait_ms
        return scraper

    # -- routes and state --------------------------------------------------

    def route(self, method: str, path: str, handler) -> None:
        self.routes[(method, path)] = handler

    def seen(self, path: str) -> list[Recorded]:
        return [r for r in self.requests if r.path == path]

    def logged_in(self, request: Recorded) -> bool:
        return request.cookies.get(LOGIN_COOKIE) in self.sessions

    def new_session_cookie(self) -> tuple[str, str]:
        token = secrets.token_hex(16)
        self.sessions.add(token)
        return ("Set-Cookie", f"{LOGIN_COOKIE}={token}; Max-Age=2592000; Path=/; HttpOnly; SameSite=Lax")

    def release_stalled(self) -> None:
        """Ends the stalled requests (without an answer) and stalls no more."""
        self.state.stalled.clear()
        self._unstall.set()

    def __exit__(self, *exc):
        self._unstall.set()
        super().__exit__(*exc)

    def complete_login(self) -> None:
        """The user logs in in the browser window (the login page must be
        open with watch_manual_login on); `manual_login_done` is set once the
        browser comes back with the cookie."""
        self._manual_login.set()

    def layout(self, request: Recorded, body: str, title: str = "卖家精灵") -> Response:
        """A framed page, or the redirect of a logged-out visitor."""
        logged_in = self.logged_in(request)
        if not logged_in and self.state.logged_out == "redirect":
            return Response.redirect(f"{LOGIN_PATH}?callback={request.path}")
        if logged_in:
            marker = '<span class="user-name">seller@example.com</span>'
        elif self.state.logged_out == "guest":
            marker = '<span class="user-name">游客</span>'
        else:
            marker = '<a class="login-link" href="/w/user/login">未登录</a>'
        captcha = '<div class="captcha-box">请完成安全验证</div>' if self.state.captcha else ""
        busy = ("<script>(function poll(){fetch('/api/ping').then(poll, poll)})()</script>"
                if self.state.busy else "")
        return Response(body=f"""<!doctype html><html lang="zh-CN"><head><meta charset="utf-8">
<title>{html.escape(title)}</title></head><body>
<header class="site-header">{marker}</header>{captcha}
<main>{body}</main>{busy}</body></html>""")

    def _respond(self, request: Recorded):
        if request.path in self.state.stalled:
            self._unstall.wait()
            return None
        delay = self.state.delays.get(request.path)
        if delay:
            self._stop.wait(delay)
        handler = self.routes.get((request.method, request.path))
        if handler is None:
            return Response(404, "not found", "text/plain")
        return handler(self, request)


# -- the site's own pages ---------------------------------------------------

@page("GET", MINER_PATH)
def keyword_miner(site, request):
    return site.layout(request, '<h1 class="page-title">关键词挖掘</h1>', "关键词挖掘")


@page("GET", REVERSE_PATH)
def keyword_reverse(site, request):
    return site.layout(request, '<h1 class="page-title">关键词反查</h1>', "关键词反查")


@page("GET", LOGIN_PATH)
def login_page(site, request):
    callback = request.query.get("callback", [MINER_PATH])[0]
    if site.logged_in(request):
        return Response.redirect(callback)
    # After a manual login the collector opens its next page itself: this
    # page only takes the cookie, so no navigation of its own races with it.
    watch = ("<script>(function poll(){fetch('/w/user/poll').then(r => r.json()).then(d => {"
             "if (d.done) fetch('/w/user/confirm'); else setTimeout(poll, 100)"
             "}, () => setTimeout(poll, 100))})()</script>") if site.state.watch_manual_login else ""
    return Response(body=f"""<!doctype html><html lang="zh-CN"><head><meta charset="utf-8">
<title>登录</title></head><body>
<form class="login-form" onsubmit="return false">
  <input type="text" readonly value="账号登录">
  <input type="text" placeholder="请输入手机号/邮箱" name="username">
  <input type="password" placeholder="请输入密码" name="password">
  <button type="button" id="login-button">登 录</button>
</form>
<p class="login-error" hidden>账号或密码错误</p>
<script>
document.getElementById('login-button').addEventListener('click', async () => {{
  const form = document.querySelector('.login-form');
  const answer = await fetch('/w/user/signin', {{method: 'POST', headers: {{'Content-Type': 'application/json'}},
    body: JSON.stringify({{username: form.username.value, password: form.password.value}})}});
  if (answer.ok) location = {jsonlib.dumps(callback)};
  else document.querySelector('.login-error').hidden = false;
}});
</script>{watch}</body></html>""")


@page("POST", "/w/user/signin")
def sign_in(site, request):
    typed = jsonlib.loads(request.body or b"{}")
    username, password = typed.get("username", ""), typed.get("password", "")
    site.sign_ins.append((username, password))
    if (username, password) != (site.state.username, site.state.password):
        return Response.json({"code": 401, "message": "账号或密码错误"}, status=401)
    return Response.json({"code": 0}, headers=[site.new_session_cookie()])


@page("GET", "/w/user/poll")
def manual_login_poll(site, request):
    if not site._manual_login.is_set():
        return Response.json({"done": False})
    site._manual_login.clear()
    return Response.json({"done": True}, headers=[site.new_session_cookie()])


@page("GET", "/w/user/confirm")
def manual_login_confirm(site, request):
    # The browser came back with the cookie: it holds the login now.
    if site.logged_in(request):
        site.manual_login_done.set()
    return Response.json({"done": site.logged_in(request)})


@page("GET", "/api/ping")
def ping(site, request):
    return Response.json({"ok": True})
