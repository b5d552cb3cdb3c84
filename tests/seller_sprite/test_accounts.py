import base64
import time

import httpx
import pytest

from quarlo.seller_sprite import accounts
from quarlo.seller_sprite.accounts import SellerSpriteAccount, SellerSpriteAccountProvider
from quarlo.seller_sprite.config import SellerSpriteSettings
from quarlo.seller_sprite.domain.exceptions import SellerSpriteConfigError
from quarlo.shared.hastrel import IntegrationAccountClient, IntegrationAccountHttpError
from support.fields import encrypt_field

KEY = base64.b64encode(bytes(range(32))).decode()
PATH = "/api/v1/integration-accounts"
STEP4_TAIL = "。请检查 VORN 授权：MCP 模式需携带有效 X-MCP-API-Key，CLI 模式执行 quarlo auth login。"


@pytest.fixture
def backend(server, monkeypatch):
    """The local server as the vorn backend; the process cache starts empty."""
    from quarlo.auth import AuthClient

    AuthClient.reset()
    monkeypatch.setenv("QUARLO_VORN_SYSTEM_URL", server.url)
    monkeypatch.setenv("INTEGRATION_ACCOUNT_ENCRYPT_KEY", KEY)
    accounts._REMOTE_BUNDLE_CACHE.clear()
    yield server
    accounts._REMOTE_BUNDLE_CACHE.clear()


@pytest.fixture
def clock(monkeypatch):
    """time.time under the test's hand."""
    class Clock:
        now = 1_000_000.0

        def __call__(self):
            return self.now

    c = Clock()
    monkeypatch.setattr(time, "time", c)
    return c


def answer(backend, names, default=None, key=KEY):
    rows = [{"name": n, "username": encrypt_field(f"{n}-user@x", key), "password": encrypt_field(f"{n}-pw", key)}
            for n in names]
    backend.route("GET", PATH, json={"code": 0, "data": {"platform": "seller_sprite", "default_account": default,
                                                          "accounts": rows}})


def refuse(backend, status=403, msg="未授权"):
    backend.route("GET", PATH, status=status, json={"code": status, "msg": msg})


def settings(**kw):
    kw.setdefault("account_name", "main")
    return SellerSpriteSettings(**kw)


def remote(name):
    return SellerSpriteAccount(name, f"{name}-user@x", f"{name}-pw")


def test_account_record_keeps_the_password_out_of_repr_and_summaries():
    a = SellerSpriteAccount("main", "u@x", "s3cret")
    assert a == SellerSpriteAccount(name="main", username="u@x", password="s3cret")
    assert a != SellerSpriteAccount("main", "u@x", "other")
    assert "s3cret" not in repr(a) and "u@x" in repr(a)
    with pytest.raises(AttributeError):
        a.password = "x"
    assert list(a.to_public_dict().items()) == [("name", "main"), ("username", "u@x"), ("has_password", True)]
    assert SellerSpriteAccount("n", "u", "").to_public_dict()["has_password"] is False
    assert SellerSpriteAccount("n", "u", None).to_public_dict()["has_password"] is False


POOL = [{"name": "main", "username": "pool-user", "password": "pool-pw"}]
UNREADABLE_POOL = [{"no-name": 1}]  # fails with KeyError if it is ever read


@pytest.mark.parametrize("backend_names, default, config, expected", [
    # The backend's own default decides; the pool is not read.
    (["A", "B"], "B", dict(accounts=UNREADABLE_POOL), remote("B")),
    # Without a backend default, the configured account name picks.
    (["x", "main"], None, dict(accounts=UNREADABLE_POOL), remote("main")),
    # Two records of one name: the first.
    (["main", "main"], "", {}, remote("main")),
    # No backend account name fits: refused even though the pool has one.
    (["A"], None, dict(accounts=POOL), SellerSpriteConfigError("集成账号中不存在默认账号：main")),
    (["A"], None, dict(account_name=None), SellerSpriteConfigError("集成账号中不存在默认账号：None")),
    # No backend accounts: the pool, then the configured account.
    ([], "main", dict(accounts=POOL), SellerSpriteAccount("main", "pool-user", "pool-pw")),
    ([], None, dict(accounts=[{"name": "other", "username": "u", "password": "p"}]),
     SellerSpriteConfigError("账号池中不存在默认账号：main")),
    ([], None, dict(username="cfg", password="cfg-pw"), SellerSpriteAccount("main", "cfg", "cfg-pw")),
    ([], None, dict(username="cfg", password=""), SellerSpriteConfigError("缺少 QUARLO_SELLER_SPRITE_PASSWORD")),
    ([], None, dict(username=None, password="x"), SellerSpriteConfigError("缺少 QUARLO_SELLER_SPRITE_USERNAME")),
    ([], None, dict(account_name=None, username="cfg", password="p"), TypeError("name must be str, not NoneType")),
    # The backend refuses.
    (None, None, dict(username="cfg", password="cfg-pw"), SellerSpriteConfigError("获取卖家精灵集成账号失败：未授权" + STEP4_TAIL)),
    (None, None, dict(accounts=POOL), SellerSpriteAccount("main", "pool-user", "pool-pw")),
    (None, None, dict(accounts=[{"name": "other", "username": "u", "password": "p"}]),
     SellerSpriteConfigError("账号池中不存在默认账号：main")),
])
def test_get_default_takes_the_sources_in_order(backend, backend_names, default, config, expected):
    if backend_names is None:
        refuse(backend)
    else:
        answer(backend, backend_names, default)
    provider = SellerSpriteAccountProvider(settings(**config))
    if isinstance(expected, Exception):
        with pytest.raises(type(expected)) as err:
            provider.get_default()
        assert str(err.value) == str(expected) and type(err.value) is type(expected)
    else:
        assert provider.get_default() == expected
    assert len(backend.requests) == 1


def test_pool_entries_are_read_by_key(backend):
    answer(backend, [])
    for pool in ([{"username": "u"}, {"name": "main", "username": "u", "password": "p"}],
                 [{"name": "main", "username": "u"}]):
        with pytest.raises(KeyError):
            SellerSpriteAccountProvider(settings(accounts=pool)).get_default()


def test_list_public_never_reports_an_integration_error(backend):
    answer(backend, ["A", "B"])
    assert SellerSpriteAccountProvider(settings(accounts=POOL)).list_public() == [
        {"name": "A", "username": "A-user@x", "has_password": True},
        {"name": "B", "username": "B-user@x", "has_password": True}]
    accounts._REMOTE_BUNDLE_CACHE.clear()
    for status in (401, 500):
        refuse(backend, status)
        assert SellerSpriteAccountProvider(settings(accounts=POOL)).list_public() == [
            {"name": "main", "username": "pool-user", "has_password": True}]
        assert SellerSpriteAccountProvider(settings(username="cfg", password="")).list_public() == [
            {"name": "main", "username": "cfg", "has_password": False}]
        assert SellerSpriteAccountProvider(settings()).list_public() == []
    backend.route("GET", PATH, json={"code": 0, "data": []})  # bad answer: also within the family
    assert SellerSpriteAccountProvider(settings()).list_public() == []


def test_a_wrong_key_always_gives_the_same_refusal(backend, monkeypatch):
    monkeypatch.setenv("INTEGRATION_ACCOUNT_ENCRYPT_KEY", base64.b64encode(b"w" * 32).decode())
    # The decryption itself is checked on thousands of ciphertexts with the
    # client's tests; here, that the provider always reports it one way.
    for _ in range(6):
        answer(backend, ["main"])  # fresh ciphertexts each round
        provider = SellerSpriteAccountProvider(settings(username="cfg", password="p"))
        with pytest.raises(SellerSpriteConfigError) as err:
            provider.get_default()
        assert str(err.value) == "获取卖家精灵集成账号失败：集成账号字段解密失败，请检查密钥或密文" + STEP4_TAIL
        assert provider.list_public() == [{"name": "main", "username": "cfg", "has_password": True}]


def test_construction_defaults_and_failures(backend, monkeypatch):
    from quarlo.auth import AuthClient

    monkeypatch.setenv("QUARLO_SELLER_SPRITE_USERNAME", "env-user")
    provider = SellerSpriteAccountProvider()
    assert list(vars(provider)) == ["settings", "integration_client", "_remote_bundle", "_remote_error"]
    assert provider.settings.username == "env-user" and isinstance(provider.integration_client, IntegrationAccountClient)
    assert backend.requests == []
    mine = object()
    assert SellerSpriteAccountProvider(integration_client=mine).integration_client is mine

    def broken():
        raise OSError("settings unreadable")

    monkeypatch.setattr(accounts, "load_settings", broken)
    AuthClient.calls.clear()
    with pytest.raises(OSError):
        SellerSpriteAccountProvider()
    assert AuthClient.calls == []  # no client was built


# ---------------------------------------------------------------------------
# The bundle cache


def test_a_held_bundle_never_expires(backend, clock):
    answer(backend, ["main"])
    p = SellerSpriteAccountProvider(settings(account_cache_ttl_seconds=10))
    assert p.get_default() == remote("main")
    clock.now += 10_000
    accounts._REMOTE_BUNDLE_CACHE.clear()
    assert p.get_default() == remote("main") and p.list_public()[0]["name"] == "main"
    assert len(backend.requests) == 1


def test_providers_share_the_cache_within_its_lifetime(backend, clock):
    answer(backend, ["main"])
    first = SellerSpriteAccountProvider(settings(account_cache_ttl_seconds=10))
    first.get_default()
    (stamp, bundle), = accounts._REMOTE_BUNDLE_CACHE.values()
    assert list(accounts._REMOTE_BUNDLE_CACHE) == ["seller_sprite"] and stamp == clock.now
    # Younger than the lifetime, and a clock set back: the cached bundle.
    for offset in (9.999, -50):
        clock.now = stamp + offset
        second = SellerSpriteAccountProvider(settings(account_cache_ttl_seconds=10))
        assert second.get_default() == remote("main") and second._remote_bundle is bundle
        assert second._remote_error is None
    assert len(backend.requests) == 1
    # An age equal to the lifetime: asked again, entry replaced.
    clock.now = stamp + 10
    answer(backend, ["main", "new"], default="new")
    assert SellerSpriteAccountProvider(settings(account_cache_ttl_seconds=10)).get_default() == remote("new")
    assert len(backend.requests) == 2 and accounts._REMOTE_BUNDLE_CACHE["seller_sprite"][0] == stamp + 10
    # A lifetime of 0: every new provider fetches and keeps what it fetched.
    for _ in range(2):
        p = SellerSpriteAccountProvider(settings(account_cache_ttl_seconds=0))
        p.get_default()
        p.get_default()
    assert len(backend.requests) == 4


def test_refresh_and_failed_fetches(backend, clock):
    answer(backend, ["main"])
    p = SellerSpriteAccountProvider(settings(account_cache_ttl_seconds=60))
    p.get_default()
    old_entry = accounts._REMOTE_BUNDLE_CACHE["seller_sprite"]
    # A refresh asks even while the entry is fresh, and replaces both.
    answer(backend, ["main", "b"], default="b")
    clock.now += 1
    assert p.get_default(refresh=True) == remote("b")
    entry = accounts._REMOTE_BUNDLE_CACHE["seller_sprite"]
    assert entry != old_entry and entry[1] is p._remote_bundle and len(backend.requests) == 2
    # A refresh refused by the backend: the provider drops its bundle, the
    # cache keeps the pair, and the next plain call takes it again.
    refuse(backend, 401, "过期")
    assert p._load_remote_bundle(refresh=True) is None
    assert p._remote_bundle is None and isinstance(p._remote_error, IntegrationAccountHttpError)
    assert accounts._REMOTE_BUNDLE_CACHE["seller_sprite"] is entry
    assert p._load_remote_bundle() is entry[1] and p._remote_error is None
    assert len(backend.requests) == 3
    # A transport failure changes nothing and propagates.
    p.integration_client = IntegrationAccountClient(jwt="t")
    p.integration_client.vorn_system_url = "http://127.0.0.1:9"
    with pytest.raises(httpx.ConnectError):
        p.get_default(refresh=True)
    assert p._remote_bundle is entry[1] and p._remote_error is None
    assert accounts._REMOTE_BUNDLE_CACHE["seller_sprite"] is entry


def test_a_failure_is_not_remembered(backend, clock):
    refuse(backend)
    p = SellerSpriteAccountProvider(settings(account_cache_ttl_seconds=60))
    assert p._load_remote_bundle() is None and p._remote_error is not None
    assert accounts._REMOTE_BUNDLE_CACHE == {}
    answer(backend, ["main"])
    assert p._load_remote_bundle().accounts[0].name == "main" and p._remote_error is None
    assert len(backend.requests) == 2


def test_a_lifetime_that_is_no_number_fails_only_against_an_entry(backend, clock):
    answer(backend, ["main"])
    assert SellerSpriteAccountProvider(settings(account_cache_ttl_seconds="60")).get_default() == remote("main")
    with pytest.raises(TypeError):
        SellerSpriteAccountProvider(settings(account_cache_ttl_seconds="60")).get_default()


def test_each_api_key_has_its_own_entry(backend, clock, mcp_request):
    from quarlo.mcp.mirrow import MCPUserStore

    answer(backend, ["main"], default="main")
    with mcp_request(api_key="key-A"):
        a = SellerSpriteAccountProvider(settings()).get_default()
    answer(backend, ["main", "other"], default="other")
    with mcp_request(headers={"x-MCP-api-KEY": "Bearer key-B"}):
        b = SellerSpriteAccountProvider(settings()).get_default()
    assert (a, b) == (remote("main"), remote("other")) and len(backend.requests) == 2
    assert backend.requests[1].header("X-MCP-API-Key") == "Bearer key-B"
    keys = {"seller_sprite|" + MCPUserStore.hash_api_key(k) for k in ("key-A", "key-B")}
    assert set(accounts._REMOTE_BUNDLE_CACHE) == keys
    # The same key, presented differently, reuses its entry; outside any
    # request the plain platform key is used and fetched anew.
    with mcp_request(api_key="  key-A"):
        assert SellerSpriteAccountProvider(settings()).get_default() == remote("main")
    with mcp_request(headers={"X-MCP-API-Key": "key-B"}):
        assert SellerSpriteAccountProvider(settings()).get_default() == remote("other")
    assert len(backend.requests) == 2
    assert SellerSpriteAccountProvider(settings()).get_default() == remote("other")
    assert len(backend.requests) == 3 and "seller_sprite" in accounts._REMOTE_BUNDLE_CACHE


def test_a_header_that_changes_the_request_while_it_is_read(backend, mcp_request):
    answer(backend, ["main"])

    class Key(str):
        def __bool__(self):
            headers.clear()  # the request's own headers, changed under the reader
            return True

    headers = {"X-MCP-API-Key": Key("".join(["key", "-C"]))}
    # The key is still whole when it reaches the hash, which takes plain text only.
    with mcp_request(headers=headers), pytest.raises(TypeError, match="^api_key must be str, not Key$"):
        SellerSpriteAccountProvider(settings()).get_default()
