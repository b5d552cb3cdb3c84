"""Stand-in host response recorder: keeps the JSON body of the last response
of each section whose address holds the section's keyword."""

import json
from pathlib import Path


class SellerSpriteApiRecorder:
    def __init__(self):
        self.payloads: dict = {}
        self.calls: list = []  # (url, section, url_keyword) of every offered response

    async def capture_json_response(self, response, *, section: str, url_keyword: str) -> None:
        self.calls.append((response.url, section, url_keyword))
        if url_keyword not in response.url:
            return
        try:
            payload = await response.json()
        except Exception:
            return  # HTML, redirects and bodies that are gone are not data
        if payload:
            self.payloads[section] = payload

    def get_payload(self, section: str):
        return self.payloads.get(section)

    def save_all(self, folder) -> dict:
        folder = Path(folder)
        folder.mkdir(parents=True, exist_ok=True)
        files = {}
        for section, payload in self.payloads.items():
            path = folder / f"{section}.json"
            path.write_text(json.dumps(payload, ensure_ascii=False, indent=2), encoding="utf-8")
            files[section] = path
        return files
