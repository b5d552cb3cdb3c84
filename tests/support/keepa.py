"""Helpers of the Keepa runner tests."""

import json

API_KEY = "kp-4f1c9a77e2b0d6"


def dumps(value) -> bytes:
    """A job file's bytes, as the interpreter's own JSON text gives them."""
    return json.dumps(value, indent=2, ensure_ascii=False).encode("utf-8")
