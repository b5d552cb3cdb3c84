"""The backend request authentication, alike in both clients, as the backend receives it."""

import pytest

from quarlo.mcp import context
from quarlo.shared import dromet, hastrel
from support.httpserver import form_parts


@pytest.fixture(params=["accounts", "upload"])
def send(request, backend, tmp_path):
    """send(**client_kwargs) -> the request the backend received."""
    kind = request.param
    backend.route("GET", "/api/v1/integration-accounts", json={"code": 0, "data": {}})
    backend.route("POST", "/v1/file/upload", json={"code": 0, "url": "https://u"})
    f = tmp_path / "f.txt"
    f.write_text("body")

    def go(**kwargs):
        if kind == "accounts":
            hastrel.IntegrationAccountClient(**kwargs).get_accounts("p")
        else:
            dromet.FileUploadClient(**kwargs).upload(f, purpose="p")
            assert [p.name for p in form_parts(backend.requests[-1])] == ["folder", "public", "purpose", "file"]
        return backend.requests[-1]

    go.kind = kind
    return go


@pytest.fixture(params=[hastrel.IntegrationAccountClient, dromet.FileUploadClient])
def client_cls(request):
    return request.param


def used(auth_client):
    return [c[0] for c in auth_client.calls if c[0] != "AuthClient"]


def test_session_with_token(send, auth_client):
    request = send(session_id="sess-1", jwt="jwt-1")
    assert request.header_all("Authorization") == ["Bearer jwt-1"]
    assert request.cookies == {"meridonUserToken": "sess-1"}
    assert used(auth_client) == []


def test_session_without_token_asks_the_auth_client_every_time(send, auth_client):
    auth_client.token = 12345
    request = send(session_id="sess-1", jwt="")
    assert request.header("Authorization") == "Bearer 12345"
    assert request.cookies == {"meridonUserToken": "sess-1"}
    send(session_id="sess-1")
    assert [c for c in auth_client.calls if c[0] == "get_token_by_session"] == [
        ("get_token_by_session", "sess-1", "vorn")] * 2


def test_token_alone(send, auth_client):
    request = send(jwt="jwt-only")
    assert request.header_all("Authorization") == ["Bearer jwt-only"] and request.cookies == {}
    assert used(auth_client) == []


@pytest.mark.parametrize("name", ["X-MCP-API-Key", "x-mcp-api-key", "X-Mcp-Api-Key"])
def test_mcp_api_key_in_any_letter_case_is_sent_alone(send, auth_client, mcp_request, name):
    with mcp_request(headers={name: "quarlo-mcp-KEY", "X-Trace": "t1"}):
        request = send()
    assert request.header("X-MCP-API-Key") == "quarlo-mcp-KEY" and request.header("X-Trace") == "t1"
    assert request.header("Authorization") is None and request.cookies == {}
    assert used(auth_client) == []


def test_stored_login_with_the_request_headers_merged(send, auth_client, mcp_request):
    auth_client.headers = {"Authorization": "Bearer stored", "X-Client": "cli"}
    auth_client.cookies = {"meridonUserToken": "stored-session"}
    with mcp_request(headers={"X-MCP-API-Key": "", "X-Trace": "t2"}):
        request = send()
    assert request.header_all("Authorization") == ["Bearer stored"] and request.header("X-Client") == "cli"
    assert request.header("X-Trace") == "t2" and request.cookies == {"meridonUserToken": "stored-session"}
    assert used(auth_client) == ["build_request_auth"]
    assert auth_client.calls[-1] == ("build_request_auth", "vorn")


def test_session_wins_over_the_mcp_key_which_is_merged_in(send, mcp_request):
    with mcp_request(headers={"X-MCP-API-Key": "k"}):
        request = send(session_id="s", jwt="j")
    assert request.header("Authorization") == "Bearer j" and request.header("X-MCP-API-Key") == "k"
    assert request.cookies == {"meridonUserToken": "s"}


@pytest.mark.parametrize("name", ["Authorization", "authorization", "AUTHORIZATION"])
def test_a_request_authorization_header_replaces_the_bearer_in_any_case(send, mcp_request, name):
    with mcp_request(headers={name: "Bearer from-request"}):
        request = send(session_id="s", jwt="j")
    assert request.header_all("Authorization") == ["Bearer from-request"]


def test_framing_headers_of_the_inbound_request_are_not_forwarded(send, mcp_request):
    inbound = {"X-MCP-API-Key": "k", "Host": "mcp.internal:8000", "Content-Length": "999",
               "Content-Type": "application/json", "Connection": "close", "Transfer-Encoding": "chunked"}
    with mcp_request(headers=inbound):
        request = send()
    assert request.header("Host").startswith("127.0.0.1:")
    assert request.header("Content-Length") in (None, str(len(request.body)))
    assert request.header("Content-Type") != "application/json" and request.header("Transfer-Encoding") is None
    assert inbound["Host"] == "mcp.internal:8000"  # the request context's own dict is left alone


def test_get_auth_results(client_cls, mcp_request, auth_client):
    client = client_cls(jwt="j")
    assert client._get_auth("vorn") == ({"Authorization": "Bearer j"}, {})
    client.jwt, client.session_id = None, None
    with mcp_request(headers={"x-mcp-api-key": "k"}) as req:
        headers, cookies = client._get_auth("vorn")
        assert headers is req.headers and cookies == {}
    auth_client.headers = {"A": "1"}
    with mcp_request(headers={"Authorization": "x", "authorization": "y"}):
        headers, cookies = client._get_auth(alias="other")
    assert headers == {"A": "1", "authorization": "y"} and auth_client.calls[-1] == ("build_request_auth", "other")
    with pytest.raises(TypeError) as err:
        client._get_auth(None)
    assert str(err.value) == "alias must be str, not NoneType"
    if client_cls is hastrel.IntegrationAccountClient:
        assert client._get_auth() == ({"A": "1"}, {})
    else:
        with pytest.raises(TypeError):
            client._get_auth()


def test_auth_client_and_context_failures_pass_through(client_cls, auth_client, monkeypatch):
    client = client_cls()
    for pair in [({},), ({}, {}, {}), None]:
        with monkeypatch.context() as m:
            m.setattr(client.auth_client, "build_request_auth", lambda alias, pair=pair: pair)
            with pytest.raises((ValueError, TypeError)):
                client._get_auth("vorn")
    boom = RuntimeError("context down")
    monkeypatch.setattr(context, "fail_with", boom)
    with pytest.raises(RuntimeError) as err:
        client._get_auth("vorn")
    assert err.value is boom
    monkeypatch.setattr(context, "fail_with", None)
    auth_client.fail = KeyError("no login")
    with pytest.raises(KeyError):
        client._get_auth("vorn")
    with pytest.raises(KeyError):
        client_cls()


@pytest.mark.parametrize("module", [hastrel, dromet])
def test_has_mcp_api_key(module):
    f = module._has_mcp_api_key
    assert f({"X-MCP-API-Key": "k"}) is True and f({"x-mcp-api-key": "k"}) is True
    assert f({"X-MCP-API-Key": ""}) is False and f({"X-MCP-API-Key": None}) is False and f({}) is False
    assert f({"X-MCP-API-Key": "", "x-mcp-api-key": "k"}) is True and f({1: "k"}) is False
    with pytest.raises(TypeError) as err:
        f(headers=[("X-MCP-API-Key", "k")])
    assert str(err.value) == "headers must be dict, not list"


def test_request_headers_that_are_no_dict_are_refused(client_cls, monkeypatch):
    module = hastrel if client_cls is hastrel.IntegrationAccountClient else dromet
    monkeypatch.setattr(module, "get_mcp_request_headers", lambda: [("X-MCP-API-Key", "k")])
    with pytest.raises(TypeError):
        client_cls(jwt="j")._get_auth("vorn")


def test_a_subclass_can_replace_the_authentication(backend, tmp_path):
    backend.route("GET", "/api/v1/integration-accounts", json={"code": 0, "data": {}})
    backend.route("POST", "/v1/file/upload", json={"code": 0, "url": "https://u"})

    class Accounts(hastrel.IntegrationAccountClient):
        def _get_auth(self, alias="vorn"):
            return {"X-Custom": alias}, {"c": "1"}

    class Upload(dromet.FileUploadClient):
        _get_auth = Accounts._get_auth

    Accounts(jwt="ignored").get_accounts("p")
    f = tmp_path / "f.txt"
    f.write_text("x")
    Upload(jwt="ignored").upload(f, purpose="p")
    for request in backend.requests:
        assert request.header("X-Custom") == "vorn" and request.header("Authorization") is None
        assert request.cookies == {"c": "1"}
