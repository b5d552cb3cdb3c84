"""Stand-in host SIF records."""

from dataclasses import dataclass, field
from typing import Any


@dataclass
class SifRunRequest:
    asin: str
    site: str = "US"
    sections: list = field(default_factory=list)
    job_id: str | None = None
    output_dir: str | None = None
    time_piece_type: str = "day"
    time_piece_value: Any = "30"
    page_num: int = 1
    page_size: int | None = None
    feature: str = "sif_traffic"
    params: Any = field(default_factory=dict)
    sif_username: str | None = None
    sif_password: str | None = field(default=None, repr=False)
    timeout: float = 60.0


@dataclass
class SifExportResult:
    path: str
    size: int
    to_dict_calls: int = field(default=0, compare=False)

    def to_dict(self) -> dict:
        self.to_dict_calls += 1
        return {"path": self.path, "size": self.size}


@dataclass
class SifRunResult:
    job_id: str
    feature: Any
    provider: str
    asin: str
    asins: list
    site: str
    root_dir: str
    params_path: str
    raw_path: str
    result_path: str
    exports: dict
    summary: dict
