"""Stand-in host backend addresses (QUARLO_VORN_URL and QUARLO_VORN_SYSTEM_URL move them)."""

import os


def get_vorn_url() -> str:
    return os.environ.get("QUARLO_VORN_URL", "http://127.0.0.1:9")


def get_vorn_system_url() -> str:
    return os.environ.get("QUARLO_VORN_SYSTEM_URL", get_vorn_url())
