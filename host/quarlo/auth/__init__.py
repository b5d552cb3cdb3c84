"""Stand-in host authentication package.

AuthClient records every call in `AuthClient.calls` (class-wide, so tests
see calls of instances the modules made themselves). What it hands out is
set on the class: `token`, `headers`, `cookies`; `fail` makes the
constructor and both methods raise that error.
"""

import os
from pkgutil import extend_path

__path__ = extend_path(__path__, __name__)

VORN_URL = os.environ.get("QUARLO_VORN_URL", "http://127.0.0.1:9")


class AuthClient:
    calls: list = []
    token = "session-token"
    headers: dict = {}
    cookies: dict = {}
    fail: BaseException | None = None

    def __init__(self):
        type(self).calls.append(("AuthClient",))
        if type(self).fail is not None:
            raise type(self).fail

    def get_token_by_session(self, session_id, alias):
        type(self).calls.append(("get_token_by_session", session_id, alias))
        if type(self).fail is not None:
            raise type(self).fail
        return type(self).token

    def build_request_auth(self, alias):
        type(self).calls.append(("build_request_auth", alias))
        if type(self).fail is not None:
            raise type(self).fail
        # Fresh mutable copies: callers merge headers into them in place.
        return dict(type(self).headers), dict(type(self).cookies)

    @classmethod
    def reset(cls):
        cls.calls = []
        cls.token = "session-token"
        cls.headers = {}
        cls.cookies = {}
        cls.fail = None
