"""Stand-in host Xiyou settings.

The alert configuration lies at CONFIG_DIR/xiyou/notify.yaml; the stored
token comes from QUARLO_XIYOU_AUTHORIZATION. Both are read at each call.
"""

import os
from dataclasses import dataclass
from pathlib import Path


@dataclass
class XiyouSettings:
    notify_path: Path
    authorization: str | None = None


def load_settings() -> XiyouSettings:
    import quarlo.config

    return XiyouSettings(
        notify_path=Path(quarlo.config.CONFIG_DIR) / "xiyou" / "notify.yaml",
        authorization=os.environ.get("QUARLO_XIYOU_AUTHORIZATION") or None,
    )
