import pytest


@pytest.fixture(autouse=True)
def auth_client():
    """The stand-in AuthClient, reset for each test; its calls are recorded."""
    from quarlo.auth import AuthClient

    AuthClient.reset()
    yield AuthClient
    AuthClient.reset()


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
