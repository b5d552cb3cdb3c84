import pytest


@pytest.fixture
def marketplace(server, monkeypatch):
    """The local server as the skills marketplace, with no routes yet."""
    monkeypatch.setenv("QUARLO_SKILLS_MARKETPLACE_URL", server.url)
    return server


@pytest.fixture
def client_id_file(tmp_path, monkeypatch):
    from quarlo.skills.marketplace import trobek

    path = tmp_path / "home" / ".quarlo" / "client_id"
    monkeypatch.setattr(trobek, "_CLIENT_ID_FILE", path)
    return path
