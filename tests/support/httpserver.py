"""A real HTTP server on 127.0.0.1 that records what it receives.

    with RecordingServer() as server:
        server.route("GET", "/api/x", status=200, json={"code": 0})
        ... server.url ...
        request = server.requests[-1]   # method, path, query, headers, cookies, body

Routes answer with a status, headers and a body (bytes, text or JSON);
`hang=True` accepts the request and never answers until the server stops;
`cut=True` sends the headers and half the body, then closes the connection.
`form_parts(request)` splits a multipart/form-data body into its parts.
"""

import email.parser
import email.policy
import json as jsonlib
import threading
from dataclasses import dataclass, field
from http.cookies import SimpleCookie
from http.server import BaseHTTPRequestHandler, ThreadingHTTPServer
from urllib.parse import parse_qs, urlsplit


@dataclass
class Recorded:
    method: str
    path: str
    query: dict
    headers: list  # (name, value) pairs in the order received
    cookies: dict
    body: bytes

    def header(self, name: str):
        values = [v for k, v in self.headers if k.lower() == name.lower()]
        return values[0] if values else None

    def header_all(self, name: str) -> list:
        return [v for k, v in self.headers if k.lower() == name.lower()]


class QuietHandler(BaseHTTPRequestHandler):
    """HTTP/1.1 with keep-alive, and no log line per request."""

    protocol_version = "HTTP/1.1"

    def log_message(self, *args):
        pass


def read_request(handler: BaseHTTPRequestHandler) -> Recorded:
    """The request that `handler` is serving, body and cookies included."""
    url = urlsplit(handler.path)
    length = int(handler.headers.get("Content-Length") or 0)
    body = handler.rfile.read(length) if length else b""
    cookies = {}
    for raw in handler.headers.get_all("Cookie") or []:
        jar = SimpleCookie()
        jar.load(raw)
        cookies.update({k: m.value for k, m in jar.items()})
    return Recorded(handler.command, url.path, parse_qs(url.query), list(handler.headers.items()), cookies, body)


@dataclass
class FormPart:
    name: str
    filename: str | None
    content_type: str | None  # None when the part has no Content-Type header
    data: bytes


def form_parts(request: Recorded) -> list[FormPart]:
    """The parts of a multipart/form-data request body, in the order sent."""
    content_type = request.header("Content-Type")
    assert content_type and content_type.startswith("multipart/form-data"), content_type
    head = f"Content-Type: {content_type}\r\n\r\n".encode()
    message = email.parser.BytesParser(policy=email.policy.HTTP).parsebytes(head + request.body)
    parts = []
    for part in message.iter_parts():
        disposition = part.get("Content-Disposition")
        parts.append(FormPart(
            disposition.params.get("name"), disposition.params.get("filename"),
            part.get("Content-Type"), part.get_payload(decode=True)))
    return parts


@dataclass
class Route:
    status: int = 200
    body: bytes = b""
    headers: dict = field(default_factory=dict)
    hang: bool = False
    cut: bool = False


class LoopbackServer:
    """A threaded HTTP server on 127.0.0.1 (port 0) that records every
    request and lets `answer(handler, request)` reply to it."""

    def __init__(self):
        self.requests: list[Recorded] = []
        self._stop = threading.Event()
        server = self

        class Handler(QuietHandler):
            def _handle(self):
                request = read_request(self)
                server.requests.append(request)
                server.answer(self, request)

            do_GET = do_POST = do_PUT = do_DELETE = _handle

        self._server = ThreadingHTTPServer(("127.0.0.1", 0), Handler)
        self._server.daemon_threads = True
        self._thread = threading.Thread(target=self._server.serve_forever, daemon=True)

    def answer(self, handler: BaseHTTPRequestHandler, request: Recorded) -> None:
        raise NotImplementedError

    @property
    def url(self) -> str:
        host, port = self._server.server_address[:2]
        return f"http://{host}:{port}"

    def __enter__(self):
        self._thread.start()
        return self

    def __exit__(self, *exc):
        self._stop.set()
        self._server.shutdown()
        self._server.server_close()
        self._thread.join(5)


class RecordingServer(LoopbackServer):
    def __init__(self):
        super().__init__()
        self.routes: dict = {}

    def answer(self, handler, request):
        route = self.routes.get((request.method, request.path)) or self.routes.get(("*", request.path))
        if route is None:
            route = Route(status=404, body=b"not found")
        if route.hang:
            self._stop.wait()
            return
        handler.send_response(route.status)
        for k, v in route.headers.items():
            handler.send_header(k, v)
        handler.send_header("Content-Length", str(len(route.body)))
        handler.end_headers()
        if route.cut:
            handler.wfile.write(route.body[: len(route.body) // 2])
            handler.wfile.flush()
            handler.close_connection = True
            return
        handler.wfile.write(route.body)

    def route(self, method: str, path: str, *, status: int = 200, body=b"", json=None,
              headers: dict | None = None, hang: bool = False, cut: bool = False) -> None:
        headers = dict(headers or {})
        if json is not None:
            body = jsonlib.dumps(json).encode()
            headers.setdefault("Content-Type", "application/json")
        elif isinstance(body, str):
            body = body.encode()
        self.routes[(method, path)] = Route(status, body, headers, hang, cut)
