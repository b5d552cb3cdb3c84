"""Stand-in host SIF settings: the saved SIF account, from QUARLO_SIF_* variables."""

import os
from dataclasses import dataclass, field


@dataclass
class SifSettings:
    base_url: str = "http://127.0.0.1:9/sif"
    cookie: str = field(default="", repr=False)
    token: str = field(default="", repr=False)
    username: str = ""
    password: str = field(default="", repr=False)
    output_dir: str | None = None


def load_settings() -> SifSettings:
    env = os.environ.get
    return SifSettings(
        base_url=env("QUARLO_SIF_BASE_URL") or SifSettings.base_url,
        cookie=env("QUARLO_SIF_COOKIE", ""),
        token=env("QUARLO_SIF_TOKEN", ""),
        username=env("QUARLO_SIF_USERNAME", ""),
        password=env("QUARLO_SIF_PASSWORD", ""),
        output_dir=env("QUARLO_SIF_OUTPUT_DIR") or None,
    )
