"""MCP users of a shared server: a key is shown once, kept only as its hash."""

from quarlo.mcp.mirrow import MCPUserStore

TITLE = "MCP users and their API keys"


def run(demo):
    store = MCPUserStore()
    added = store.add_user("运营 Alice")
    demo.say(f"added {added['user_id']} ({added['description']}); its key, shown this once:")
    demo.show("api_key", added["api_key"])
    demo.show("stored as", store._load()[0]["api_key_hash"])

    user = store.verify_api_key(f"Bearer {added['api_key']}")
    demo.show("verify 'Bearer <key>'", user.user_id if user else None)

    rotated = store.rotate_api_key(added["user_id"])
    demo.say(f"rotated at {rotated['rotated_at']}")
    demo.show("old key verifies", store.verify_api_key(added["api_key"]) is not None)
    user = store.verify_api_key(rotated["api_key"])
    demo.show("new key verifies as", user.user_id if user else None)

    for listed in store.list_users():
        demo.show("listed", listed.to_dict())
    demo.show("removed", store.remove_user(added["user_id"]))
    demo.show("users left", len(store.list_users()))
