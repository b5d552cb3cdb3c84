"""Stand-in host Keepa records."""

import copy
from dataclasses import dataclass, field
from typing import Any


@dataclass
class KeepaScenarioRequest:
    scenario: str
    params: Any = field(default_factory=dict)
    site: Any = "US"
    job_id: Any = None
    output_dir: Any = None
    export_format: Any = "xlsx"
    reserve_tokens: Any = None
    force: bool = False
    wait: bool = False

    def to_dict(self) -> dict:
        return {
            "scenario": self.scenario,
            "params": copy.deepcopy(self.params),
            "site": self.site,
            "job_id": self.job_id,
            "output_dir": None if self.output_dir is None else str(self.output_dir),
            "export_format": self.export_format,
            "reserve_tokens": self.reserve_tokens,
            "force": self.force,
            "wait": self.wait,
        }


@dataclass
class KeepaExportResult:
    path: str
    filename: str
    format: str
    mime_type: str
    sheets: list
    row_count: int
    url: Any = None

    def to_dict(self) -> dict:
        return {
            "path": self.path,
            "filename": self.filename,
            "format": self.format,
            "mime_type": self.mime_type,
            "sheets": list(self.sheets),
            "row_count": self.row_count,
            "url": self.url,
        }


@dataclass
class KeepaScenarioResult:
    job_id: str
    scenario: str
    site: str
    row_count: int
    root_dir: str
    params_path: str
    raw_path: str
    result_path: str
    export: Any
    data: list
    quota: dict
    warnings: list

    def to_dict(self) -> dict:
        return {
            "job_id": self.job_id,
            "scenario": self.scenario,
            "site": self.site,
            "row_count": self.row_count,
            "root_dir": self.root_dir,
            "params_path": self.params_path,
            "raw_path": self.raw_path,
            "result_path": self.result_path,
            "export": self.export.to_dict() if self.export is not None else None,
            "data": self.data,
            "quota": self.quota,
            "warnings": self.warnings,
        }
