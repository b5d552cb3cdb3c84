"""Stand-in host SIF API client: records every call and answers each export
with a small fixed spreadsheet-like content; it never reaches the network."""

from .config import SifSettings, load_settings

EXPORT_CONTENT = b"PK\x03\x04 stand-in SIF export"


class SifApiClient:
    def __init__(self, settings: SifSettings | None = None, timeout=None):
        self.settings = settings if settings is not None else load_settings()
        self.timeout = timeout
        self.calls: list = []

    def download_get(self, path, *, query, country, headers):
        self.calls.append(("GET", path, {"query": query, "country": country, "headers": headers}))
        return EXPORT_CONTENT + path.encode()

    def download_post(self, path, *, payload, country):
        self.calls.append(("POST", path, {"payload": payload, "country": country}))
        return EXPORT_CONTENT + path.encode()
