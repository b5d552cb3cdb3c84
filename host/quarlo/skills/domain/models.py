"""Stand-in host skill records."""

from dataclasses import dataclass
from pathlib import Path


@dataclass(frozen=True)
class SkillRecord:
    """One skill installed for an agent runtime."""

    name: str
    version: str
    runtime: str
    root: Path
    version_file: Path
