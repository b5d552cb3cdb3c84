"""Fixtures and helpers for the tests of quarlo.mcp.quota.

`quota_env` gives each test a clean quota setting: no QUARLO_MCP_QUOTA_*
variables, no process limiter yet, a fresh CONFIG_DIR and a working folder
of its own. `clock` fixes the moment every quota operation takes.
"""

import asyncio
import datetime as dt
import sqlite3
from contextlib import closing

import pytest

QUOTA_VARIABLES = ("QUARLO_MCP_QUOTA_ENABLED", "QUARLO_MCP_QUOTA_CONFIG_PATH", "QUARLO_MCP_QUOTA_SQLITE_PATH")


@pytest.fixture
def quota_env(monkeypatch, config_dir, tmp_path):
    from quarlo.mcp import quota

    for variable in QUOTA_VARIABLES:
        monkeypatch.delenv(variable, raising=False)
    monkeypatch.setattr(quota, "_default_limiter", None)
    work = tmp_path / "work"
    work.mkdir()
    monkeypatch.chdir(work)
    return work


class Clock:
    """Stands for the module's clock: `clock.at("2025-01-01T15:59:59Z")`."""

    def __init__(self, monkeypatch):
        from quarlo.mcp import quota

        self.moment = dt.datetime(2025, 3, 10, 4, 0, tzinfo=dt.timezone.utc)
        monkeypatch.setattr(quota, "_utc_now", lambda: self.moment)

    def at(self, text: str) -> dt.datetime:
        self.moment = dt.datetime.fromisoformat(text)
        return self.moment


@pytest.fixture
def clock(monkeypatch):
    return Clock(monkeypatch)


def complete(coroutine):
    """Runs an operation that never suspends to its end, as one send does."""
    try:
        coroutine.send(None)
    except StopIteration as done:
        return done.value
    raise AssertionError("the operation suspended")


def run(awaitable):
    return asyncio.run(_wrap(awaitable))


async def _wrap(awaitable):
    return await awaitable


def rows(db_path, sql="SELECT * FROM mcp_quota_daily ORDER BY day, service, identity_hash", params=()):
    """The rows a query gives, as dictionaries, on a connection of its own."""
    with closing(sqlite3.connect(db_path)) as conn:
        conn.row_factory = sqlite3.Row
        return [dict(row) for row in conn.execute(sql, params)]
