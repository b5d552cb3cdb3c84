"""Stand-in MCP request context.

Tests and the demo say which request is being served with `serving(...)`;
outside it the context is empty. `fail_with` makes every function raise,
to stand for a context that cannot be read.
"""

import contextlib
import contextvars
from dataclasses import dataclass, field
from typing import Any


@dataclass
class Request:
    email: Any = None
    api_key: Any = None
    headers: dict = field(default_factory=dict)
    credential_dir: Any = None


_current: contextvars.ContextVar = contextvars.ContextVar("quarlo_mcp_request", default=None)
fail_with: BaseException | None = None


@contextlib.contextmanager
def serving(*, email=None, api_key=None, headers=None, credential_dir=None):
    request = Request(email, api_key, headers if headers is not None else {}, credential_dir)
    token = _current.set(request)
    try:
        yield request
    finally:
        _current.reset(token)


def _request():
    if fail_with is not None:
        raise fail_with
    return _current.get()


def get_current_user_email():
    request = _request()
    return request.email if request else None


def get_current_api_key():
    request = _request()
    return request.api_key if request else None


def get_mcp_request_headers() -> dict:
    request = _request()
    # The very dict of the request, as the host hands it out.
    return request.headers if request else {}
