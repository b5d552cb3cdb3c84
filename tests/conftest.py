import os
import sys
from pathlib import Path

import pytest

sys.path.insert(0, str(Path(__file__).resolve().parent))

from support.httpserver import RecordingServer  # noqa: E402  (needs the path above)


def pytest_sessionstart(session):
    # The suite must test the build it was started for, not some other copy.
    build = os.environ.get("QUARLO_BUILD_DIR")
    if not build:
        raise pytest.UsageError("run the tests through tools/test or tools/run, which name the build")
    import quarlo

    if not any(Path(p).resolve() == Path(build, "quarlo").resolve() for p in quarlo.__path__):
        raise pytest.UsageError(f"quarlo does not include the build in {build}: {quarlo.__path__}")


@pytest.fixture
def config_dir(tmp_path, monkeypatch):
    """A fresh host CONFIG_DIR (not created yet), also for child processes."""
    import quarlo.config

    path = tmp_path / "config"
    monkeypatch.setattr(quarlo.config, "CONFIG_DIR", path)
    monkeypatch.setenv("QUARLO_CONFIG_DIR", str(path))
    return path


@pytest.fixture
def mcp_request():
    """Serve an MCP request: `with mcp_request(email=..., api_key=...)`."""
    from quarlo.mcp import context

    return context.serving


@pytest.fixture(scope="session")
def _one_server():
    with RecordingServer() as s:
        yield s


@pytest.fixture
def server(_one_server):
    """The local HTTP server, with no routes and nothing recorded yet."""
    _one_server.routes.clear()
    _one_server.requests.clear()
    return _one_server
