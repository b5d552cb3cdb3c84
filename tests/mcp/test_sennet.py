import json
import logging
import socket
import threading

import pytest

import quarlo.auth.config
import quarlo.config
from quarlo.mcp import sennet
from support.httpserver import RecordingServer

SYNC_PATH = "/v1/mcp/sync-tools"


@pytest.fixture
def catalog(monkeypatch):
    fresh = []
    monkeypatch.setattr(sennet, "_CATALOG", fresh)
    return fresh


@pytest.fixture
def logs(caplog):
    caplog.set_level(logging.INFO, logger="quarlo.mcp.sennet")

    def lines():
        return [(r.levelname, r.getMessage()) for r in caplog.records if r.name == "quarlo.mcp.sennet"]

    return lines


def join_sync_threads():
    for thread in threading.enumerate():
        if thread.name == "mcp-tool-sync":
            thread.join(30)
            assert not thread.is_alive()


# --- recording ----------------------------------------------------------------

@pytest.mark.parametrize("description, stored", [
    (None, ""),
    ("", ""),
    ("  Fetch a page \n", "Fetch a page"),
    ("x" * 300, "x" * 255),
    ("  " + "y" * 254 + "   z", "y" * 254 + " "),
    ("中" * 256, "中" * 255),
])
def test_recorded_entries(catalog, description, stored):
    sennet.record_tool(name="fetch", module="keepa", description=description)
    assert catalog == [{"name": "fetch", "module": "keepa", "description": stored}]
    assert list(catalog[0]) == ["name", "module", "description"]


def test_catalog_keeps_duplicates_in_order_and_hands_out_copies(catalog):
    for name in ("a", "b", "a"):
        sennet.record_tool(name=name, module="m", description=None)
    copy = sennet.get_catalog()
    assert [e["name"] for e in copy] == ["a", "b", "a"] and copy is not catalog
    copy.clear()
    assert len(sennet.get_catalog()) == 3


@pytest.mark.parametrize("kwargs, message", [
    ({"name": 1, "module": "m", "description": None}, "name must be str, not int"),
    ({"name": "n", "module": None, "description": None}, "module must be str, not NoneType"),
    ({"name": "n", "module": "m", "description": b"d"}, "description must be str or None, not bytes"),
])
def test_recording_refuses_wrong_types(catalog, kwargs, message):
    with pytest.raises(TypeError) as err:
        sennet.record_tool(**kwargs)
    assert str(err.value) == message and catalog == []


def test_recording_needs_every_argument_by_name(catalog):
    with pytest.raises(TypeError):
        sennet.record_tool(name="n", module="m")
    with pytest.raises(TypeError):
        sennet.record_tool("n", "m", None)
    assert catalog == []


def documented():
    """
        First line of the doc.
    More text.
    """


def blank_doc():
    """   \n\t  """


def undocumented():
    pass


@pytest.mark.parametrize("fn, kwargs, expected", [
    (documented, {"description": "Given"}, "Given"),
    (documented, {"description": " spaced "}, " spaced "),
    (documented, {"description": 42}, "42"),
    (documented, {"description": ""}, "First line of the doc."),
    (documented, {}, "First line of the doc."),
    (blank_doc, {}, None),
    (undocumented, {"description": None}, None),
])
def test_description_lookup(fn, kwargs, expected):
    assert sennet.extract_description(fn, kwargs) == expected


def test_description_lookup_needs_a_plain_dict():
    with pytest.raises(TypeError) as err:
        sennet.extract_description(documented, None)
    assert str(err.value) == "kwargs must be dict, not NoneType"


# --- starting the sync ------------------------------------------------------------

@pytest.fixture
def started(monkeypatch):
    """Replaces the thread body: records the address and the thread it ran on."""
    runs = []

    def body(url):
        t = threading.current_thread()
        runs.append((url, t.name, t.daemon, t is threading.main_thread()))

    monkeypatch.setattr(sennet, "_do_sync", body)
    return runs


def test_an_empty_catalog_starts_nothing(catalog, started, logs):
    sennet.sync_catalog_async("http://127.0.0.1:1/v1/mcp/verify-key")
    join_sync_threads()
    assert started == [] and logs() == []


@pytest.mark.parametrize("verify_url, vorn, expected", [
    ("http://10.0.0.1:8000/api/v1/mcp/verify-key", None, "http://10.0.0.1:8000/api/v1/mcp/sync-tools"),
    ("/verify-key", None, "/sync-tools"),
    ("http://h/v1/mcp/verify-key/", "http://vorn.local", "http://vorn.local/v1/mcp/sync-tools"),
    ("", "http://vorn.local//", "http://vorn.local/v1/mcp/sync-tools"),
    (None, "http://vorn.local/base/", "http://vorn.local/base/v1/mcp/sync-tools"),
])
def test_sync_address_and_thread(catalog, started, logs, monkeypatch, verify_url, vorn, expected):
    if vorn is not None:
        monkeypatch.setenv("QUARLO_VORN_URL", vorn)
    else:
        monkeypatch.setattr(quarlo.auth.config, "get_vorn_url", lambda: pytest.fail("looked up the backend"))
    sennet.record_tool(name="t", module="m", description=None)
    assert sennet.sync_catalog_async(verify_url) is None
    join_sync_threads()
    assert started == [(expected, "mcp-tool-sync", True, False)] and logs() == []


@pytest.mark.parametrize("lookup, shown", [
    (lambda: (_ for _ in ()).throw(RuntimeError("no backend configured")), "no backend configured"),
    (lambda: 5, "get_vorn_url() must be str, not int"),
])
def test_an_underivable_address_warns_and_starts_nothing(catalog, started, logs, monkeypatch, lookup, shown):
    monkeypatch.setattr(quarlo.auth.config, "get_vorn_url", lookup)
    sennet.record_tool(name="t", module="m", description=None)
    sennet.sync_catalog_async()
    join_sync_threads()
    assert started == [] and logs() == [("WARNING", "无法推导工具清单同步地址: " + shown)]


def test_wrong_address_type_is_refused(catalog):
    with pytest.raises(TypeError):
        sennet.sync_catalog_async(b"http://x/verify-key")


# --- posting ------------------------------------------------------------------

@pytest.fixture
def sync(monkeypatch, catalog):
    """Runs a whole sync against a server; the real thread body posts, and
    the thread it ran on is recorded."""
    real = sennet._do_sync
    threads = []

    def body(url):
        threads.append(threading.current_thread())
        real(url)

    monkeypatch.setattr(sennet, "_do_sync", body)

    def run(server):
        sennet.record_tool(name="fetch", module="keepa", description="Fetch 页面")
        sennet.record_tool(name="search", module="web", description=None)
        sennet.sync_catalog_async(server.url + "/v1/mcp/verify-key")
        join_sync_threads()
        (thread,) = threads
        assert thread.name == "mcp-tool-sync" and thread.daemon and thread is not threading.main_thread()

    return run


@pytest.mark.parametrize("route, expected", [
    (dict(status=200, json={"created_modules": 1, "created_tools": 2, "updated_tools": 3}),
     ("INFO", "MCP 工具清单已同步：新增模块 1 个，新增工具 2 个，更新描述 3 个")),
    (dict(status=200, json={}), ("INFO", "MCP 工具清单已同步：新增模块 0 个，新增工具 0 个，更新描述 0 个")),
    (dict(status=404, body="no"), ("INFO", "后端暂未部署 /v1/mcp/sync-tools，跳过工具清单同步")),
    (dict(status=201, json={"created_tools": 2}), ("WARNING", "MCP 工具清单同步失败：HTTP 201")),
    (dict(status=302, headers={"Location": "/elsewhere"}), ("WARNING", "MCP 工具清单同步失败：HTTP 302")),
    (dict(status=500, body="boom"), ("WARNING", "MCP 工具清单同步失败：HTTP 500")),
])
def test_sync_outcomes(sync, logs, route, expected):
    with RecordingServer() as server:
        server.route("POST", SYNC_PATH, **route)
        server.route("*", "/elsewhere", status=200, json={})
        sync(server)
        assert logs() == [expected]
        (request,) = server.requests
    assert request.method == "POST" and request.path == SYNC_PATH
    assert request.header("X-Quarlo-Version") == quarlo.config.__version__
    assert request.header("Content-Type") == "application/json"
    assert request.header("Authorization") is None and request.cookies == {}
    assert json.loads(request.body) == {
        "tools": [{"name": "fetch", "module": "keepa", "description": "Fetch 页面"},
                  {"name": "search", "module": "web", "description": ""}],
        "quarlo_version": quarlo.config.__version__,
    }
    assert list(json.loads(request.body)) == ["tools", "quarlo_version"]


@pytest.mark.parametrize("route", [dict(status=200, body="<html>ok</html>"), dict(status=200, json=[1, 2])])
def test_an_answer_that_is_not_a_json_object_is_reported(sync, logs, route):
    with RecordingServer() as server:
        server.route("POST", SYNC_PATH, **route)
        sync(server)
    (line,) = logs()
    assert line[0] == "WARNING" and line[1].startswith("MCP 工具清单同步异常: ")


def free_port():
    with socket.socket() as s:
        s.bind(("127.0.0.1", 0))
        return s.getsockname()[1]


def test_no_answer_is_reported_and_never_raised(catalog, logs, monkeypatch):
    sennet.record_tool(name="t", module="m", description=None)
    sennet._do_sync(f"http://127.0.0.1:{free_port()}{SYNC_PATH}")
    monkeypatch.setattr(sennet, "_SYNC_TIMEOUT", 0.3)
    with RecordingServer() as server:
        server.route("POST", SYNC_PATH, hang=True)
        sennet._do_sync(server.url + SYNC_PATH)
    sennet._do_sync("not a url")
    lines = logs()
    assert len(lines) == 3
    assert all(level == "WARNING" and text.startswith("MCP 工具清单同步异常: ") for level, text in lines)


def test_a_missing_http_client_costs_only_the_sync(catalog, logs, monkeypatch):
    import sys

    monkeypatch.setitem(sys.modules, "httpx", None)
    sennet.record_tool(name="t", module="m", description=None)
    sennet._do_sync("http://127.0.0.1:1" + SYNC_PATH)
    (line,) = logs()
    assert line[0] == "WARNING" and "httpx" in line[1]


def test_interruptions_pass_through_the_sync_guard(catalog, monkeypatch):
    import httpx

    def interrupted(*args, **kwargs):
        raise KeyboardInterrupt

    monkeypatch.setattr(httpx, "post", interrupted)
    with pytest.raises(KeyboardInterrupt):
        sennet._do_sync("http://127.0.0.1:1" + SYNC_PATH)


def test_the_version_sent_is_the_one_the_module_holds(sync, monkeypatch):
    monkeypatch.setattr(sennet, "__version__", "9.9.9")
    with RecordingServer() as server:
        server.route("POST", SYNC_PATH, status=200, json={})
        sync(server)
        (request,) = server.requests
    assert request.header("X-Quarlo-Version") == "9.9.9" and json.loads(request.body)["quarlo_version"] == "9.9.9"
