"""Stand-in host skills marketplace client.

It really calls a marketplace over HTTP (httpx), at the address in
QUARLO_SKILLS_MARKETPLACE_URL (read at each construction), so the errors of
the HTTP client reach the callers as they would in the host:

    GET  /api/skills/<username>/<skill_name>?share_code=...   -> {"data": {...}}
    GET  /api/skills/<skill_id>/download?version=&share_code= -> {"data": {"url": ...}}
    POST /api/skills/<skill_id>/installs                      (the install record)
    POST /api/usage/batch                                     {"items": [...]}
"""

import os

import httpx

from quarlo.skills.domain.exceptions import SkillRemoteError


_TLS = None


def _tls():
    # Made once: loading the trusted certificates for every request is slow.
    global _TLS
    if _TLS is None:
        _TLS = httpx.create_ssl_context()
    return _TLS


class MarketplaceClient:
    timeout = 10.0

    def __init__(self):
        self.base_url = os.environ.get("QUARLO_SKILLS_MARKETPLACE_URL", "http://127.0.0.1:9").rstrip("/")

    def _call(self, method, path, **kwargs):
        url = self.base_url + path
        response = httpx.request(method, url, timeout=self.timeout, verify=_tls(), **kwargs)
        if response.status_code != 200:
            raise SkillRemoteError(f"技能市场请求失败，HTTP {response.status_code}", endpoint=url,
                                   status_code=response.status_code)
        return response.json().get("data")

    def get_by_identifier(self, username, skill_name, *, share_code=None):
        params = {"share_code": share_code} if share_code is not None else None
        return self._call("GET", f"/api/skills/{username}/{skill_name}", params=params)

    def get_download_url(self, skill_id, version=None, *, share_code=None):
        params = {k: v for k, v in (("version", version), ("share_code", share_code)) if v is not None}
        data = self._call("GET", f"/api/skills/{skill_id}/download", params=params)
        return (data or {}).get("url")

    def record_install(self, skill_id, payload):
        return self._call("POST", f"/api/skills/{skill_id}/installs", json=payload)

    def batch_usage(self, items):
        return self._call("POST", "/api/usage/batch", json={"items": items})
