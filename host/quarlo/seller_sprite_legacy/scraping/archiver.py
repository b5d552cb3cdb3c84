"""Stand-in host archiver: page and element HTML, and JSON files, written
under the run folder, one folder per section."""

import json
from pathlib import Path


class SellerSpriteArchiver:
    def __init__(self, run_dir):
        self.run_dir = Path(run_dir)
        self.calls: list = []  # (what, section) in order

    def _folder(self, section: str) -> Path:
        folder = self.run_dir / section
        folder.mkdir(parents=True, exist_ok=True)
        return folder

    async def archive_page(self, page, *, section: str) -> dict:
        self.calls.append(("page", section))
        path = self._folder(section) / "page.html"
        path.write_text(await page.content(), encoding="utf-8")
        return {f"{section}_html": path}

    async def archive_locator(self, locator, *, section: str) -> dict:
        self.calls.append(("locator", section))
        path = self._folder(section) / "element.html"
        path.write_text(await locator.inner_html(), encoding="utf-8")
        return {f"{section}_html": path}

    def save_json(self, *, section: str, filename: str, payload) -> Path:
        self.calls.append(("json", section))
        path = self._folder(section) / filename
        path.write_text(json.dumps(payload, ensure_ascii=False, indent=2), encoding="utf-8")
        return path
