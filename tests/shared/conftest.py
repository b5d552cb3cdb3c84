import pytest

from support.httpserver import RecordingServer


@pytest.fixture(autouse=True)
def auth_client():
    """The stand-in AuthClient, reset for each test; its calls are recorded."""
    from quarlo.auth import AuthClient

    AuthClient.reset()
    yield AuthClient
    AuthClient.reset()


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


@pytest.fixture
def backend(server, monkeypatch):
    """The local server as the vorn backend of both clients."""
    from quarlo.shared import dromet

    monkeypatch.setenv("QUARLO_VORN_SYSTEM_URL", server.url + "/")
    monkeypatch.setattr(dromet, "VORN_URL", server.url + "/")
    for name in ("INTEGRATION_ACCOUNT_ENCRYPT_KEY", "QUARLO_FILE_UPLOAD_ENDPOINT", "QUARLO_FILE_UPLOAD_FIELD",
                 "QUARLO_FILE_UPLOAD_FOLDER", "QUARLO_FILE_UPLOAD_PUBLIC"):
        monkeypatch.delenv(name, raising=False)
    return server
