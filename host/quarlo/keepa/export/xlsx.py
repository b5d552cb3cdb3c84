"""Stand-in host spreadsheet writer on openpyxl.

The main sheet "data" and each extra sheet get a header row of every key in
first-seen order; lists and dictionaries are written as JSON text. Calls are
recorded in `calls`.
"""

import json
from pathlib import Path

from openpyxl import Workbook
from openpyxl.cell.cell import ILLEGAL_CHARACTERS_RE

from quarlo.keepa.domain.models import KeepaExportResult

MIME_TYPE = "application/vnd.openxmlformats-officedocument.spreadsheetml.sheet"
CELL_LIMIT = 32767
calls: list = []


def _cell(value):
    if value is None or isinstance(value, (bool, int, float)):
        return value
    if isinstance(value, (list, tuple, dict)):
        value = json.dumps(value, ensure_ascii=False, default=str)
    elif not isinstance(value, str):
        value = str(value)
    return ILLEGAL_CHARACTERS_RE.sub("", value)[:CELL_LIMIT]


def _write_sheet(sheet, rows):
    header = list(dict.fromkeys(key for row in rows if isinstance(row, dict) for key in row))
    sheet.append(header)
    for row in rows:
        row = row if isinstance(row, dict) else {"value": row}
        sheet.append([_cell(row.get(key)) for key in header])


def export_rows_to_xlsx(*, rows, output_path, scenario, site, params, extra_sheets=None):
    calls.append({"rows": rows, "output_path": output_path, "scenario": scenario, "site": site, "params": params,
                  "extra_sheets": extra_sheets})
    path = Path(output_path)
    book = Workbook(write_only=True)
    _write_sheet(book.create_sheet("data"), rows)
    for name, sheet_rows in (extra_sheets or {}).items():
        _write_sheet(book.create_sheet(str(name)[:31]), sheet_rows)
    book.save(path)
    return KeepaExportResult(path=str(path), filename=path.name, format="xlsx", mime_type=MIME_TYPE,
                             sheets=["data", *(extra_sheets or {})], row_count=len(rows))
