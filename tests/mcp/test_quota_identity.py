import hashlib

import keyring
import pytest

from quarlo.auth.storage.brenlo import CredentialStore
from quarlo.mcp import context, quota
from support import keyrings


def key_identity(key: str) -> str:
    return "api_key:sha256:" + hashlib.sha256(key.encode()).hexdigest()


@pytest.fixture
def keychain(config_dir):
    """The default credential store's keychain, in memory."""
    previous = keyring.get_keyring()
    backend = keyrings.MemoryKeyring()
    keyrings.use(backend)
    yield backend
    keyrings.use(previous)


def login(email, folder=None):
    store = CredentialStore(base_dir=folder) if folder else CredentialStore()
    store.save_session("session", email, "2030-01-01T00:00:00+00:00")


@pytest.mark.parametrize("request_email, api_key, stored, expected", [
    (" Ann@Example.COM ", "k", "other@x", "email:ann@example.com"),
    ("   ", "k", "other@x", "email:"),
    ("", "k", " Mixed@Case.COM ", "email:mixed@case.com"),
    (None, None, "stored@x", "email:stored@x"),
    (None, "k", None, key_identity("k")),
    (None, "k", "   ", key_identity("k")),
    ("", " k", None, key_identity("k")),
    (None, None, None, None),
    (None, "", None, None),
])
def test_request_email_then_stored_login_then_api_key(keychain, mcp_request, request_email, api_key, stored,
                                                      expected):
    if stored is not None:
        login(stored)
    with mcp_request(email=request_email, api_key=api_key):
        assert quota.QuotaIdentityResolver().resolve() == expected


@pytest.mark.parametrize("presented", ["k-123", "  k-123\n", "Bearer k-123", "bearer    k-123 ", "BEARER k-123"])
def test_every_spelling_of_one_api_key_counts_as_that_key(keychain, mcp_request, presented):
    # The user store accepts all of these as the key "k-123"; the quota
    # counts them as one caller.
    with mcp_request(api_key=presented):
        assert quota.QuotaIdentityResolver().resolve() == key_identity("k-123")


@pytest.mark.parametrize("presented, expected", [
    ("   ", None),
    ("Bearer ", key_identity("Bearer")),
    ("bearer\tk", key_identity("bearer\tk")),
    ("Bearer Bearer k", key_identity("Bearer k")),
    ("Key-With-CASE", key_identity("Key-With-CASE")),
])
def test_api_key_normalisation_edges(keychain, mcp_request, presented, expected):
    with mcp_request(api_key=presented):
        assert quota.QuotaIdentityResolver().resolve() == expected


def test_stored_login_of_the_requests_credential_folder(keychain, mcp_request, tmp_path):
    login("default@x")
    folder = tmp_path / "user-1"
    login(" Folder@X ", folder)
    with mcp_request(api_key="k", credential_dir=folder):
        assert quota._load_local_quota_email() == "folder@x"
        assert quota.QuotaIdentityResolver().resolve() == "email:folder@x"
    with mcp_request(api_key="k", credential_dir=""):
        assert quota.QuotaIdentityResolver().resolve() == "email:default@x"
    # Nothing is cached: a changed login shows at the next call.
    login("second@x", folder)
    with mcp_request(credential_dir=str(folder)):
        assert quota.QuotaIdentityResolver().resolve() == "email:second@x"


def test_unreadable_or_empty_stored_login_falls_through_to_the_api_key(keychain, mcp_request, tmp_path, monkeypatch):
    taken = tmp_path / "file-not-folder"
    taken.write_text("x")
    with mcp_request(api_key="k", credential_dir=taken):
        assert quota._load_local_quota_email() is None
        assert quota.QuotaIdentityResolver().resolve() == key_identity("k")

    folder = tmp_path / "empty-mail"
    CredentialStore(base_dir=folder)._save({"session_id": "s", "email": ""})
    with mcp_request(api_key="k", credential_dir=folder):
        assert quota._load_local_quota_email() is None
    CredentialStore(base_dir=folder)._save({"session_id": "s"})
    with mcp_request(api_key="k", credential_dir=folder):
        assert quota._load_local_quota_email() is None

    from quarlo.mcp.tools import helpers

    def broken():
        raise OSError("no folder today")

    monkeypatch.setattr(helpers, "_get_credential_dir", broken)
    login("default@x")
    with mcp_request(api_key="k"):
        assert quota._load_local_quota_email() is None


def test_stored_login_lookup_lets_interruptions_through(keychain, mcp_request, monkeypatch):
    from quarlo.mcp.tools import helpers

    def interrupted():
        raise KeyboardInterrupt

    monkeypatch.setattr(helpers, "_get_credential_dir", interrupted)
    with mcp_request(api_key="k"), pytest.raises(KeyboardInterrupt):
        quota.QuotaIdentityResolver().resolve()


def test_context_and_key_errors_reach_the_caller(keychain, mcp_request, monkeypatch):
    monkeypatch.setattr(context, "fail_with", LookupError("no request context"))
    with pytest.raises(LookupError):
        quota.QuotaIdentityResolver().resolve()
    monkeypatch.setattr(context, "fail_with", None)
    with mcp_request(api_key=12345), pytest.raises(TypeError) as caught:
        quota.QuotaIdentityResolver().resolve()
    assert str(caught.value) == "api_key must be str, not int"


def test_resolver_uses_the_modules_current_helpers(mcp_request, monkeypatch):
    monkeypatch.setattr(quota, "_load_local_quota_email", lambda: "patched@x")
    with mcp_request(api_key="k"):
        assert quota.QuotaIdentityResolver().resolve() == "email:patched@x"
    monkeypatch.setattr(quota, "_load_local_quota_email", lambda: None)
    monkeypatch.setattr(quota, "_hash_api_key", lambda key: f"H({key})")
    with mcp_request(api_key="Bearer k"):
        assert quota.QuotaIdentityResolver().resolve() == "api_key:H(k)"
