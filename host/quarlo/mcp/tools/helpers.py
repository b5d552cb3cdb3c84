"""Stand-in MCP tool helpers."""

from quarlo.mcp import context


def _get_credential_dir():
    request = context._request()
    return request.credential_dir if request else None
