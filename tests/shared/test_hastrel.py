import base64
import dataclasses
import os

import httpx
import pytest
from cryptography.hazmat.primitives import padding

from quarlo.shared import hastrel
from quarlo.shared.exceptions import RemoteError
from quarlo.shared.hastrel import (
    IntegrationAccountBadJsonError,
    IntegrationAccountBundle,
    IntegrationAccountBusinessError,
    IntegrationAccountClient,
    IntegrationAccountError,
    IntegrationAccountHttpError,
    IntegrationAccountRecord,
    decrypt_integration_account_value as decrypt,
)
from support.fields import encrypt_field, raw_cbc

KEY = base64.b64encode(bytes(range(32))).decode()  # 44 characters, as deployed keys are
PATH = "/api/v1/integration-accounts"


def test_error_family():
    rows = [
        (IntegrationAccountError, RemoteError, "INTEGRATION_ACCOUNT_ERROR", "集成账号接口错误。"),
        (IntegrationAccountHttpError, IntegrationAccountError, "INTEGRATION_ACCOUNT_HTTP_ERROR", "集成账号 HTTP 错误。"),
        (IntegrationAccountBusinessError, IntegrationAccountError, "INTEGRATION_ACCOUNT_BUSINESS_ERROR", "集成账号业务错误。"),
        (IntegrationAccountBadJsonError, IntegrationAccountError, "INTEGRATION_ACCOUNT_BAD_JSON", "集成账号响应结构错误。"),
    ]
    for cls, base, code, doc in rows:
        assert cls.__bases__ == (base,) and cls.code == code and cls.__doc__ == doc and type(cls) is type
        assert cls.__module__ == "quarlo.shared.hastrel"
    http = IntegrationAccountHttpError(404.0, "gone")
    assert http.status_code == 404 and type(http.status_code) is int
    assert str(http) == "gone" and http.to_dict() == {"code": "INTEGRATION_ACCOUNT_HTTP_ERROR", "message": "gone"}
    assert IntegrationAccountHttpError(status_code=True, message="m").status_code == 1
    business = IntegrationAccountBusinessError(business_code="E1", message="no")
    assert business.business_code == "E1" and str(business) == "no"
    assert str(IntegrationAccountBadJsonError("x")) == "x"
    for make, expected in [
        (lambda: IntegrationAccountHttpError("404", "m"), "status_code must be int, not str"),
        (lambda: IntegrationAccountHttpError(404, b"m"), "message must be str, not bytes"),
        (lambda: IntegrationAccountBusinessError(1, type("S", (str,), {})("m")), "message must be str, not S"),
    ]:
        with pytest.raises(TypeError) as err:
            make()
        assert str(err.value) == expected
    with pytest.raises(TypeError):
        IntegrationAccountHttpError(404)


def test_records_are_frozen_values_that_keep_the_password_out_of_repr():
    a = IntegrationAccountRecord("main", "user@x", "s3cret")
    assert a == IntegrationAccountRecord(name="main", username="user@x", password="s3cret")
    assert [f.name for f in dataclasses.fields(a)] == ["name", "username", "password"]
    bundle = IntegrationAccountBundle("seller_sprite", None, (a,))
    assert "s3cret" not in repr(a) and "s3cret" not in repr(bundle) and hash(bundle) == hash(
        IntegrationAccountBundle("seller_sprite", None, (a,)))
    with pytest.raises(dataclasses.FrozenInstanceError):
        a.password = "x"
    assert IntegrationAccountRecord.__doc__ == "单个集成账号。" and IntegrationAccountBundle.__doc__ == "平台账号集合。"


@pytest.mark.parametrize("plain", ["user@example.com", "", "密码-ü-😀", "x" * 16])
def test_decrypt_round_trips_the_backend_layout(plain):
    assert decrypt(encrypt_field(plain, KEY), KEY) == plain
    assert decrypt(encrypted_b64=encrypt_field(plain, KEY), raw_key=KEY) == plain


def test_decrypt_failures():
    iv = os.urandom(16)
    good = encrypt_field("hello", KEY, iv)
    cases = [
        (good.rstrip("="), IntegrationAccountBadJsonError, "集成账号字段不是有效的 base64"),
        ("密文", IntegrationAccountBadJsonError, "集成账号字段不是有效的 base64"),
        (base64.b64encode(iv).decode(), IntegrationAccountBadJsonError, "集成账号字段密文长度非法"),
        ("", IntegrationAccountBadJsonError, "集成账号字段密文长度非法"),
    ]
    for value, cls, message in cases:
        with pytest.raises(cls) as err:
            decrypt(value, KEY)
        assert type(err.value) is cls and str(err.value) == message
        assert (err.value.__cause__ is not None) == (message.endswith("base64"))
    # A wrong key leaves invalid padding (for this fixed block, certainly).
    bad_pad = base64.b64encode(iv + raw_cbc(b"\x00" * 15 + b"\x11", KEY, iv)).decode()
    with pytest.raises(IntegrationAccountBadJsonError) as err:
        decrypt(bad_pad, KEY)
    assert str(err.value) == "集成账号字段解密失败，请检查密钥或密文" and isinstance(err.value.__cause__, ValueError)
    # Outside the family: a partial block.
    with pytest.raises(ValueError) as err:
        decrypt(base64.b64encode(os.urandom(20)).decode(), KEY)
    assert not isinstance(err.value, IntegrationAccountError)
    # Valid padding around bytes that are no UTF-8 (what a wrong key now and
    # then yields) fails as a failed decryption, caused by the decoding error.
    padder = padding.PKCS7(128).padder()
    latin = padder.update(b"\xff\xfe") + padder.finalize()
    with pytest.raises(IntegrationAccountBadJsonError) as err:
        decrypt(base64.b64encode(iv + raw_cbc(latin, KEY, iv)).decode(), KEY)
    assert str(err.value) == "集成账号字段解密失败，请检查密钥或密文"
    assert isinstance(err.value.__cause__, UnicodeDecodeError)


def test_a_wrong_key_fails_alike_on_every_ciphertext():
    wrong = base64.b64encode(bytes(32)).decode()
    for i in range(3000):
        with pytest.raises(IntegrationAccountBadJsonError) as err:
            decrypt(encrypt_field(f"user-{i}@example.com", KEY), wrong)
        assert str(err.value) == "集成账号字段解密失败，请检查密钥或密文"


def test_decrypt_refuses_an_empty_key_and_wrong_types():
    with pytest.raises(IntegrationAccountError) as err:
        decrypt(encrypt_field("x", ""), "")
    assert "INTEGRATION_ACCOUNT_ENCRYPT_KEY" in str(err.value)
    for args, name in [((b"x", KEY), "encrypted_b64"), (("x", None), "raw_key")]:
        with pytest.raises(TypeError) as err:
            decrypt(*args)
        assert str(err.value).startswith(name + " must be str")


# ---------------------------------------------------------------------------
# The client


def test_construction_reads_its_settings_once(backend, monkeypatch, auth_client):
    from quarlo.auth import AuthClient

    monkeypatch.setenv("QUARLO_VORN_SYSTEM_URL", backend.url + "///")
    monkeypatch.setenv("INTEGRATION_ACCOUNT_ENCRYPT_KEY", "from-env")
    c = IntegrationAccountClient()
    assert list(vars(c)) == ["auth_client", "jwt", "session_id", "encrypt_key", "vorn_system_url"]
    assert isinstance(c.auth_client, AuthClient) and c.vorn_system_url == backend.url
    assert c.encrypt_key == "from-env" and c.jwt is None and c.session_id is None
    mine = object()
    c = IntegrationAccountClient(mine, "j", "s", "arg-key")
    assert (c.auth_client, c.jwt, c.session_id, c.encrypt_key) == (mine, "j", "s", "arg-key")
    monkeypatch.setenv("INTEGRATION_ACCOUNT_ENCRYPT_KEY", "")
    monkeypatch.setattr(hastrel, "DEFAULT_INTEGRATION_ACCOUNT_ENCRYPT_KEY", "deployed")
    assert IntegrationAccountClient(encrypt_key="").encrypt_key == "deployed"
    assert backend.requests == []


def test_the_repository_ships_no_key():
    assert hastrel.DEFAULT_INTEGRATION_ACCOUNT_ENCRYPT_KEY is None
    assert hastrel.ENV_INTEGRATION_ACCOUNT_ENCRYPT_KEY == "INTEGRATION_ACCOUNT_ENCRYPT_KEY"


@pytest.mark.parametrize("kwargs, name", [({"jwt": 1}, "jwt"), ({"session_id": b"s"}, "session_id"),
                                          ({"encrypt_key": 3, "jwt": 2}, "jwt")])
def test_construction_checks_types_before_making_an_auth_client(kwargs, name, auth_client):
    with pytest.raises(TypeError) as err:
        IntegrationAccountClient(**kwargs)
    assert str(err.value).startswith(name + " must be str or None")
    assert auth_client.calls == []


def accounts_answer(backend, data, **envelope):
    backend.route("GET", PATH, json={"code": 0, "data": data, **envelope})


def test_get_accounts_fetches_and_decrypts(backend, auth_client):
    accounts_answer(backend, {
        "platform": "  seller_sprite ",
        "default_account": " main ",
        "accounts": [
            {"name": " main ", "username": encrypt_field("alice@x", KEY), "password": encrypt_field("pw-1", KEY)},
            "skipped", 42, ["x"],
            {"name": "no-password", "username": encrypt_field("bob", KEY)},
            {"name": "   ", "username": encrypt_field("c", KEY), "password": encrypt_field("d", KEY)},
            {"name": "second", "username": encrypt_field("carol", KEY), "password": encrypt_field("密码", KEY)},
        ],
    })
    bundle = IntegrationAccountClient(jwt="tok", encrypt_key=KEY).get_accounts("seller_sprite")
    assert bundle == IntegrationAccountBundle("seller_sprite", "main", (
        IntegrationAccountRecord("main", "alice@x", "pw-1"), IntegrationAccountRecord("second", "carol", "密码")))
    assert type(bundle.accounts) is tuple
    request, = backend.requests
    assert (request.method, request.path, request.query) == ("GET", PATH, {"platform": ["seller_sprite"]})
    assert request.header("Authorization") == "Bearer tok"


@pytest.mark.parametrize("data, platform, expected", [
    ({}, " keepa ", ("keepa", None)),
    ({"accounts": None, "default_account": "   ", "platform": None}, "keepa", ("keepa", None)),
    ({"accounts": [], "default_account": 7, "platform": "  "}, " k ", (" k ", "7")),
    ({"accounts": {"a": 1}, "default_account": False, "platform": 0}, "x", ("x", None)),
    ({"accounts": "text", "platform": " other "}, "x", ("other", None)),
])
def test_bundle_fields_from_loose_answers(backend, data, platform, expected):
    accounts_answer(backend, data)
    bundle = IntegrationAccountClient(jwt="t", encrypt_key=KEY).get_accounts(platform)
    assert (bundle.platform, bundle.default_account, bundle.accounts) == (*expected, ())


@pytest.mark.parametrize("envelope", [{"code": 0}, {"code": 0, "data": None}, {"code": 0, "data": [1]},
                                      {"code": 0, "data": "x"}])
def test_answer_without_a_data_object(backend, envelope):
    backend.route("GET", PATH, json=envelope)
    with pytest.raises(IntegrationAccountBadJsonError) as err:
        IntegrationAccountClient(jwt="t", encrypt_key=KEY).get_accounts("p")
    assert str(err.value) == "集成账号接口返回缺少 data 对象"


def test_backend_failures_arrive_as_the_family(backend):
    client = IntegrationAccountClient(jwt="t", encrypt_key=KEY)
    backend.route("GET", PATH, status=403, json={"msg": " forbidden "})
    with pytest.raises(IntegrationAccountHttpError) as err:
        client.get_accounts("p")
    assert (err.value.status_code, str(err.value)) == (403, "forbidden")
    backend.route("GET", PATH, json={"code": 40001, "message": "token expired"})
    with pytest.raises(IntegrationAccountBusinessError) as err:
        client.get_accounts("p")
    assert (err.value.business_code, str(err.value)) == (40001, "token expired")
    backend.route("GET", PATH, status=502, body="<html/>")
    with pytest.raises(IntegrationAccountBadJsonError):
        client.get_accounts("p")
    with pytest.raises(TypeError):
        client.get_accounts(None)


def test_accounts_that_cannot_be_walked_fail_outside_the_family(backend):
    accounts_answer(backend, {"accounts": 5})
    with pytest.raises(TypeError):
        IntegrationAccountClient(jwt="t", encrypt_key=KEY).get_accounts("p")


def test_one_bad_field_fails_the_whole_call(backend):
    accounts_answer(backend, {"accounts": [
        # Padding that is invalid under the right key: a wrong key gives that
        # too, but only almost always.
        {"name": "a", "username": base64.b64encode(bytes(16) + raw_cbc(b"u" + bytes(15), KEY, bytes(16))).decode(),
         "password": encrypt_field("p", KEY)},
        {"name": "b", "username": encrypt_field("u", KEY), "password": encrypt_field("p", KEY)},
    ]})
    with pytest.raises(IntegrationAccountBadJsonError):
        IntegrationAccountClient(jwt="t", encrypt_key=KEY).get_accounts("p")


def test_without_any_key_accounts_are_not_decrypted(backend, monkeypatch):
    client = IntegrationAccountClient(jwt="t")
    assert client.encrypt_key is None
    accounts_answer(backend, {"accounts": []})
    assert client.get_accounts("p").accounts == ()
    accounts_answer(backend, {"accounts": [{"name": "a", "username": encrypt_field("u", ""),
                                            "password": encrypt_field("p", "")}]})
    with pytest.raises(IntegrationAccountError) as err:
        client.get_accounts("p")
    assert type(err.value) is IntegrationAccountError
    assert str(err.value) == "集成账号解密密钥未配置：请设置环境变量 INTEGRATION_ACCOUNT_ENCRYPT_KEY"


def test_redirects_are_not_followed(backend):
    backend.route("GET", PATH, status=302, headers={"Location": "/elsewhere"},
                  json={"code": 0, "data": {"platform": "moved"}})
    backend.route("GET", "/elsewhere", json={"code": 0, "data": {"platform": "followed"}})
    assert IntegrationAccountClient(jwt="t").get_accounts("p").platform == "moved"
    assert [r.path for r in backend.requests] == [PATH]


def test_transport_errors_arrive_unchanged(backend, monkeypatch):
    backend.route("GET", PATH, hang=True)
    monkeypatch.setattr(hastrel, "_REQUEST_TIMEOUT", 0.3)
    with pytest.raises(httpx.ReadTimeout):
        IntegrationAccountClient(jwt="t").get_accounts("p")
    monkeypatch.setenv("QUARLO_VORN_SYSTEM_URL", "http://127.0.0.1:9")
    with pytest.raises(httpx.ConnectError):
        IntegrationAccountClient(jwt="t").get_accounts("p")


def test_the_system_address_is_asked_once_per_client(backend):
    from quarlo.auth import config

    config.calls.clear()
    client = IntegrationAccountClient(jwt="t")
    accounts_answer(backend, {})
    client.get_accounts("a")
    client.get_accounts("b")
    assert config.calls == ["get_vorn_system_url"]


def test_threads_share_one_client(backend):
    from concurrent.futures import ThreadPoolExecutor

    accounts_answer(backend, {"accounts": [
        {"name": f"a{i}", "username": encrypt_field(f"user{i}", KEY), "password": encrypt_field(f"pw{i}", KEY)}
        for i in range(5)]})
    client = IntegrationAccountClient(session_id="s", encrypt_key=KEY)
    with ThreadPoolExecutor(8) as pool:
        bundles = list(pool.map(lambda _: client.get_accounts("p"), range(32)))
    assert len(set(bundles)) == 1 and [a.password for a in bundles[0].accounts] == [f"pw{i}" for i in range(5)]
    assert len(backend.requests) == 32
