"""The stored login: saved, a token cached, loaded and cleared through the
encrypted file store, and a private folder derived for an API key."""

TITLE = "Credential storage"


def run(demo):
    from quarlo.auth.storage.brenlo import CredentialStore
    from quarlo.mcp.pellow import get_credential_dir_for_key

    store = CredentialStore()
    demo.show("store folder", store.base_dir)
    store.save_session("sess-42", "seller@example.com", "2030-01-01T00:00:00+00:00")
    store.save_token("vorn", "eyJhbGciOi.demo.jwt", 3600)
    doc = store.load()
    demo.show("saved login", f"{doc['email']} (session {doc['session_id']})")
    demo.show("cached token expires", doc["tokens"]["vorn"]["expires_at"])
    demo.show("sealed file", f"{store._path} ({store._path.stat().st_size} bytes, key in {store.base_dir / '.key'})")
    store.clear()
    demo.show("after clear", store.load())

    folder = get_credential_dir_for_key("quarlo-mcp-demo-key", demo.config_dir / "credentials_by_key", "cursor")
    demo.show("per-key folder for agent cursor", folder)
