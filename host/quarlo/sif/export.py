"""Stand-in host SIF spreadsheet saver: writes the downloaded bytes as they are."""

from pathlib import Path

from .domain.models import SifExportResult


def save_sif_xlsx(*, content: bytes, output_path: Path) -> SifExportResult:
    output_path.write_bytes(content)
    return SifExportResult(path=str(output_path), size=len(content))
