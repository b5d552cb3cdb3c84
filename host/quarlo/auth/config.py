"""Stand-in host backend addresses (QUARLO_VORN_URL and QUARLO_VORN_SYSTEM_URL move them).

Every call is recorded in `calls`.
"""

import os

calls: list = []


def get_vorn_url() -> str:
    calls.append("get_vorn_url")
    return os.environ.get("QUARLO_VORN_URL", "http://127.0.0.1:9")


def get_vorn_system_url() -> str:
    calls.append("get_vorn_system_url")
    return os.environ.get("QUARLO_VORN_SYSTEM_URL", os.environ.get("QUARLO_VORN_URL", "http://127.0.0.1:9"))
