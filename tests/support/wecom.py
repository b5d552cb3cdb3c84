"""Stand-ins for what the WeCom alert code reads: the post function's answer
and a stored token."""

import base64
import json


def jwt(claims):
    part = base64.urlsafe_b64encode(json.dumps(claims).encode()).decode().rstrip("=")
    return f"h.{part}.s"


class Answer:
    def __init__(self, status=None, text=None, body=None, bad_json=False):
        if status is not None:
            self.status_code = status
        if text is not None:
            self.text = text
        self._body, self._bad = body, bad_json

    def json(self):
        if self._bad:
            raise ValueError("not json")
        return self._body
