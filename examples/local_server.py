"""The threaded HTTP server on 127.0.0.1 (a free port) behind the demo's
stand-in services."""

import threading
from http.server import ThreadingHTTPServer


class LocalServer:
    """Subclasses call `_serve(handler_class)` from their constructor."""

    def _serve(self, handler) -> None:
        self._server = ThreadingHTTPServer(("127.0.0.1", 0), handler)
        self.url = "http://%s:%d" % self._server.server_address[:2]
        self._thread = threading.Thread(target=self._server.serve_forever, daemon=True)

    def __enter__(self):
        self._thread.start()
        return self

    def __exit__(self, *exc):
        self._server.shutdown()
        self._server.server_close()
