import pytest

from support.httpserver import RecordingServer


@pytest.fixture(scope="session")
def _marketplace_server():
    with RecordingServer() as s:
        yield s


@pytest.fixture
def marketplace(_marketplace_server, monkeypatch):
    """The local server as the skills marketplace, with no routes yet."""
    _marketplace_server.routes.clear()
    _marketplace_server.requests.clear()
    monkeypatch.setenv("QUARLO_SKILLS_MARKETPLACE_URL", _marketplace_server.url)
    return _marketplace_server


@pytest.fixture
def client_id_file(tmp_path, monkeypatch):
    from quarlo.skills.marketplace import trobek

    path = tmp_path / "home" / ".quarlo" / "client_id"
    monkeypatch.setattr(trobek, "_CLIENT_ID_FILE", path)
    return path
