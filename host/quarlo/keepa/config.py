"""Stand-in host Keepa settings.

QUARLO_KEEPA_OUTPUT_DIR, QUARLO_KEEPA_RESERVE_TOKENS and QUARLO_KEEPA_API_KEY
set what `load_settings()` gives; every call is recorded in `calls`.
"""

import os
from dataclasses import dataclass, field
from pathlib import Path
from typing import Any

calls: list = []


@dataclass
class KeepaSettings:
    output_dir: Path = field(default_factory=lambda: Path("keepa-jobs"))
    reserve_tokens: int = 10
    api_key: Any = field(default=None, repr=False)


def load_settings() -> KeepaSettings:
    calls.append("load_settings")
    return KeepaSettings(
        output_dir=Path(os.environ.get("QUARLO_KEEPA_OUTPUT_DIR") or "keepa-jobs"),
        reserve_tokens=int(os.environ.get("QUARLO_KEEPA_RESERVE_TOKENS") or 10),
        api_key=os.environ.get("QUARLO_KEEPA_API_KEY") or None,
    )
