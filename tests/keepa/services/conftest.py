import asyncio

import pytest

from support.keepa import API_KEY


@pytest.fixture
def keepa_client():
    """The stand-in Keepa client class, its tables and call log fresh."""
    from quarlo.keepa.api.client import KeepaApiClient

    KeepaApiClient.reset()
    yield KeepaApiClient
    KeepaApiClient.reset()


@pytest.fixture
def sleeps(monkeypatch):
    """asyncio.sleep replaced: the waits are recorded, nothing sleeps."""
    waits = []

    async def sleep(delay, result=None):
        waits.append(delay)
        return result

    monkeypatch.setattr(asyncio, "sleep", sleep)
    return waits


@pytest.fixture
def settings(tmp_path):
    from quarlo.keepa.config import KeepaSettings

    return KeepaSettings(output_dir=tmp_path / "jobs", reserve_tokens=10, api_key=API_KEY)


@pytest.fixture
def upload_server(server, monkeypatch):
    """A local vorn backend for the upload client, answering with a URL."""
    from quarlo.auth import AuthClient
    from quarlo.shared import dromet

    monkeypatch.setattr(dromet, "VORN_URL", server.url)
    for name in ("QUARLO_FILE_UPLOAD_ENDPOINT", "QUARLO_FILE_UPLOAD_FIELD", "QUARLO_FILE_UPLOAD_FOLDER",
                 "QUARLO_FILE_UPLOAD_PUBLIC"):
        monkeypatch.delenv(name, raising=False)
    AuthClient.reset()
    server.route("POST", "/v1/file/upload", json={"code": 0, "data": {"url": "https://files.test/k.xlsx"}})
    yield server
    AuthClient.reset()


@pytest.fixture
def manager(settings, keepa_client, upload_server):
    from quarlo.keepa.services.quenby import KeepaApiManager

    return KeepaApiManager(settings=settings, jwt="jwt-1")
