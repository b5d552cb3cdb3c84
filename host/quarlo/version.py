"""Stand-in host version."""

from quarlo.config import __version__


def get_version() -> str:
    return __version__
