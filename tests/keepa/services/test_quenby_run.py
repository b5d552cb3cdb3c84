import asyncio
import json
from pathlib import Path

import openpyxl
import pytest

from support.httpserver import form_parts
from support.keepa import API_KEY, dumps
from quarlo.keepa import accounts, config
from quarlo.keepa.domain.exceptions import KeepaApiError, KeepaConfigError
from quarlo.keepa.domain.models import KeepaScenarioRequest
from quarlo.keepa.services import quenby
from quarlo.keepa.services.quenby import KeepaApiManager
from quarlo.shared import hastrel

SHORT = "Keepa 当前可用额度不足，请稍后重试；如果持续卡住，请联系运营人员处理。"
STATUS = {"tokensLeft": 500, "refillIn": 59000, "refillRate": 20, "timestamp": 1}
PRODUCT = {"asin": "B0TEST0001", "title": "测试商品 \"引号\"", "domainId": 1, "lastUpdate": 7000000,
           "offers": [{"sellerId": "S1"}], "csv": [[1, 2]]}
PRODUCT_RESPONSE = {"timestamp": 2, "tokensLeft": 499, "products": [PRODUCT], "tokensConsumed": 1}


def request(scenario="product", params=None, **kwargs):
    return KeepaScenarioRequest(scenario, {"asin": "B0TEST0001"} if params is None else params, **kwargs)


def files(job):
    return sorted(p.name for p in job.iterdir())


def read(path):
    return json.loads(Path(path).read_text(encoding="utf-8"))


def test_product_job_end_to_end(manager, keepa_client, upload_server, settings):
    keepa_client.statuses = [STATUS, {"tokensLeft": 499}]
    keepa_client.responses = {"/product": PRODUCT_RESPONSE}
    result = asyncio.run(manager.run(request(job_id="job-1", site="gb", export_format=" XLS ")))

    job = settings.output_dir.resolve() / "job-1"
    assert files(job) == ["job-1.xlsx", "params.json", "raw.json", "result.json"]
    assert (result.job_id, result.scenario, result.site, result.row_count) == ("job-1", "product", "GB", 1)
    assert (result.root_dir, result.params_path, result.raw_path, result.result_path) == (
        str(job), str(job / "params.json"), str(job / "raw.json"), str(job / "result.json"))
    assert keepa_client.calls == [("init", API_KEY), ("enter",), ("token_status",),
                                  ("get_json", "/product", {"domain": 2, "asin": "B0TEST0001"}), ("token_status",),
                                  ("exit", None)]

    params = read(job / "params.json")
    assert list(params) == ["request", "scenario", "account", "normalized_params", "estimated_tokens",
                            "reserve_tokens", "before_quota"]
    assert params["before_quota"] == STATUS and params["reserve_tokens"] == 10 and params["estimated_tokens"] == 1
    raw = read(job / "raw.json")
    assert raw == {"job_id": "job-1", "scenario": "product", "site": "GB", "endpoint": "/product",
                   "request_params": {"domain": 2, "asin": "B0TEST0001"}, "before_status": STATUS,
                   "response": PRODUCT_RESPONSE, "after_status": {"tokensLeft": 499}, "warnings": []}
    assert list(raw) == ["job_id", "scenario", "site", "endpoint", "request_params", "before_status", "response",
                         "after_status", "warnings"]
    for name, value in [("raw.json", raw), ("params.json", params), ("result.json", result.to_dict())]:
        assert (job / name).read_bytes() == dumps(value)
    assert result.quota == {"estimated_tokens": 1, "before": STATUS,
                            "response": {"tokensLeft": 499, "tokensConsumed": 1, "timestamp": 2},
                            "after": {"tokensLeft": 499}}
    assert list(result.quota["response"]) == ["tokensLeft", "tokensConsumed", "timestamp"]
    assert result.warnings == [] and result.export.url == "https://files.test/k.xlsx"

    book = openpyxl.load_workbook(result.export.path, read_only=True)
    assert book.sheetnames[0] == "data" and "offers" in book.sheetnames
    header = [c.value for c in next(book["data"].iter_rows(max_row=1))]
    assert header[:len(PRODUCT)] == list(PRODUCT)
    book.close()

    (post,) = upload_server.requests
    parts = form_parts(post)
    assert [p.name for p in parts] == ["folder", "public", "purpose", "metadata", "file"]
    fields = {p.name: p.data.decode() for p in parts[:4]}
    assert fields["folder"] == "keepa/export" and fields["public"] == "1" and fields["purpose"] == "keepa_export"
    metadata = json.loads(fields["metadata"])
    assert list(metadata.items()) == [("job_id", "job-1"), ("scenario", "product"), ("site", "GB"),
                                      ("filename", "job-1.xlsx"), ("format", "xlsx"),
                                      ("mime_type", result.export.mime_type)]
    assert parts[4].filename == "job-1.xlsx" and parts[4].data == (job / "job-1.xlsx").read_bytes()
    assert post.header("Authorization") == "Bearer jwt-1"
    assert manager.job_status("job-1") == result.to_dict()


def test_shortfall_refused(manager, keepa_client, settings):
    keepa_client.statuses = [{"tokensLeft": 5, "refillIn": 1000}]
    with pytest.raises(KeepaConfigError) as err:
        asyncio.run(manager.run(request(job_id="short", reserve_tokens=0, params={"asins": ["B1"] * 6})))
    assert str(err.value) == SHORT
    job = settings.output_dir.resolve() / "short"
    assert files(job) == ["params.json"] and read(job / "params.json")["before_quota"] == {}
    assert read(job / "params.json")["reserve_tokens"] == 0
    assert keepa_client.calls[-1] == ("exit", err.value)
    assert not any(c[0] == "get_json" for c in keepa_client.calls)


def test_shortfall_waited_once(manager, keepa_client, settings, sleeps):
    keepa_client.statuses = [{"tokensLeft": 5, "refillIn": 59000}, KeepaApiError("still refilling"),
                             {"tokensLeft": 6}, {"tokensLeft": 0}]
    keepa_client.responses = {"/product": PRODUCT_RESPONSE}
    result = asyncio.run(manager.run(request(job_id="waited", wait=True, force=True)))
    assert sleeps == [60.0]
    assert [c[0] for c in keepa_client.calls] == ["init", "enter", "token_status", "token_status", "token_status",
                                                  "get_json", "token_status", "exit"]
    stages = [w["stage"] for w in result.warnings]
    assert stages == ["quota_precheck", "quota_wait"]
    assert result.warnings[1]["wait_seconds"] == 60.0 and b'"wait_seconds": 60.0' in Path(result.raw_path).read_bytes()
    raw = read(result.raw_path)
    assert raw["before_status"] == {"tokensLeft": 6} and result.quota["before"] == {"tokensLeft": 6}
    assert read(result.params_path)["before_quota"] == {"tokensLeft": 6}
    assert raw["warnings"] == result.warnings and result.row_count == 1


def test_shortfall_forced(manager, keepa_client, sleeps):
    keepa_client.statuses = [{"tokensLeft": 0}, KeepaApiError("after")]
    keepa_client.responses = {"/product": PRODUCT_RESPONSE}
    result = asyncio.run(manager.run(request(job_id="forced", force=True)))
    assert sleeps == [] and [w["stage"] for w in result.warnings] == ["quota_precheck", "token_status"]
    raw = read(result.raw_path)
    assert raw["warnings"] == result.warnings and raw["after_status"] == {}


def test_failing_request(manager, keepa_client, settings):
    failure = KeepaApiError("Keepa 拒绝了请求")
    keepa_client.responses = {"/product": failure}
    with pytest.raises(KeepaApiError) as err:
        asyncio.run(manager.run(request(job_id="failed")))
    assert err.value is failure and keepa_client.calls[-1] == ("exit", failure)
    assert files(settings.output_dir.resolve() / "failed") == ["params.json"]


@pytest.mark.parametrize("change,error", [
    (dict(export_format="csv"), KeepaConfigError),
    (dict(export_format=None), TypeError),
    (dict(job_id="../escape"), KeepaConfigError),
    (dict(job_id="a/b"), KeepaConfigError),
    (dict(params=None), TypeError),
    (dict(params=[("asin", "B1")]), TypeError),
    (dict(scenario="no-such-scenario"), KeepaConfigError),
])
def test_refused_before_anything_exists(manager, keepa_client, settings, tmp_path, change, error):
    req = request(**{k: v for k, v in change.items() if k != "params" and k != "scenario"})
    for key in ("params", "scenario"):
        if key in change:
            setattr(req, key, change[key])
    with pytest.raises(error):
        asyncio.run(manager.run(req))
    assert list(tmp_path.iterdir()) == []
    assert keepa_client.calls == []


def test_export_format_message(manager):
    with pytest.raises(KeepaConfigError) as err:
        asyncio.run(manager.run(request(export_format=" CSV")))
    assert str(err.value) == "不支持的导出格式： CSV。Keepa 当前仅支持 xls/xlsx 表格导出。"
    assert quenby._normalize_export_format("") == quenby._normalize_export_format("  ") == "xlsx"


def test_same_job_id_twice_replaces_the_files(manager, keepa_client):
    keepa_client.responses = {"/product": PRODUCT_RESPONSE}
    first = asyncio.run(manager.run(request(job_id="again")))
    keepa_client.responses = {"/product": {"products": [PRODUCT, PRODUCT]}}
    second = asyncio.run(manager.run(request(job_id="again")))
    assert first.root_dir == second.root_dir and read(second.result_path)["row_count"] == 2


def test_generated_job_id_and_default_site(manager, keepa_client):
    keepa_client.responses = {"/product": PRODUCT_RESPONSE}
    result = asyncio.run(manager.run(request(site=None)))
    assert result.job_id.startswith("Keepa-Product-US-B0TEST0001-") and result.site == "US"


@pytest.mark.parametrize("answer,code", [
    (dict(status=500, json={"code": 500, "msg": "存储故障"}), "FILE_UPLOAD_HTTP_ERROR"),
    (dict(json={"code": 0, "data": {}}), "FILE_UPLOAD_BAD_JSON"),
    (None, "ConnectError"),
])
def test_failed_upload_becomes_a_warning(manager, keepa_client, upload_server, monkeypatch, answer, code):
    from quarlo.shared import dromet

    keepa_client.responses = {"/product": PRODUCT_RESPONSE}
    if answer is None:
        monkeypatch.setattr(dromet, "VORN_URL", "http://127.0.0.1:9")
    else:
        upload_server.route("POST", "/v1/file/upload", **answer)
    result = asyncio.run(manager.run(request(job_id="up")))
    (warning,) = result.warnings
    assert list(warning) == ["stage", "message", "error"] and warning["stage"] == "file_upload"
    assert warning["message"] == "导出文件上传失败，已保留服务端本地文件"
    assert warning["error"]["code"] == code and result.export.url is None
    assert read(result.raw_path)["warnings"] == [] and read(result.result_path)["warnings"] == [warning]


def test_upload_step_records_a_bad_export_record(upload_server):
    class Export:
        path, filename, format = "x.xlsx", "x.xlsx", "xlsx"

    warnings = []
    quenby._upload_export_if_enabled(export=Export(), job_id="j", scenario="s", site="US", warnings=warnings)
    assert warnings[0]["error"] == {"code": "AttributeError",
                                    "message": "'Export' object has no attribute 'mime_type'"}
    assert upload_server.requests == []
    with pytest.raises(TypeError, match="warnings"):
        quenby._upload_export_if_enabled(export=Export(), job_id="j", scenario="s", site="US", warnings=None)


def test_api_key_never_reaches_a_job_file(manager, keepa_client, upload_server):
    leak = f"https://api.keepa.com/token?key={API_KEY}"
    keepa_client.statuses = [KeepaApiError(f"GET {leak} failed", url=leak, nested=[(leak,)]), STATUS]
    keepa_client.responses = {"/product": PRODUCT_RESPONSE}
    upload_server.route("POST", "/v1/file/upload", status=502, json={"msg": f"bad gateway for {API_KEY}"})
    result = asyncio.run(manager.run(request(job_id="secret")))
    assert [w["stage"] for w in result.warnings] == ["token_status", "file_upload"]
    assert "***" in result.warnings[0]["error"]["message"] and "***" in result.warnings[1]["error"]["message"]
    for path in (result.params_path, result.raw_path, result.result_path):
        assert API_KEY not in Path(path).read_text(encoding="utf-8")
    assert API_KEY not in repr(result.to_dict())


def test_hiding_the_key_survives_a_warning_that_empties_the_list(manager, keepa_client, monkeypatch):
    lists = []

    class Text(str):
        def __contains__(self, part):
            for warnings in lists:
                warnings.clear()
            return super().__contains__(part)

    def upload(*, warnings, **kwargs):
        lists.append(warnings)
        warnings.append({"stage": "file_upload", "error": {"message": Text(f"key={API_KEY}")}})

    monkeypatch.setattr(quenby, "_upload_export_if_enabled", upload)
    keepa_client.responses = {"/product": PRODUCT_RESPONSE}
    result = asyncio.run(manager.run(request(job_id="meddled")))
    assert result.warnings == [] and read(result.result_path)["warnings"] == []


@pytest.mark.parametrize("scenario,endpoint,response,rows,sheets", [
    ("bestsellers", "/bestsellers", {"bestSellersList": {"asinList": ["B1", "B2"], "categoryId": 5}}, 2,
     ["data", "best_sellers_list"]),
    ("bestsellers", "/bestsellers", {"asinList": ["B1"]}, 1, ["data"]),
    ("product-finder", "/query", {"asinList": ["B1", "B2", "B3"], "searchInsights": {"count": 3}}, 3,
     ["data", "search_insights"]),
    ("deals", "/deal", {"deals": {"dr": [{"asin": "B1", "categories": [9]}]}}, 1, ["data", "deal_categories"]),
    ("seller", "/seller", {"sellers": {"A1": {"sellerId": "A1", "lastUpdate": 7000000}}}, 1, ["data"]),
])
def test_other_scenarios(manager, keepa_client, scenario, endpoint, response, rows, sheets):
    keepa_client.responses = {endpoint: response}
    result = asyncio.run(manager.run(request(scenario, {"category": 5}, job_id=scenario)))
    assert result.row_count == rows == len(result.data)
    book = openpyxl.load_workbook(result.export.path, read_only=True)
    assert book.sheetnames == sheets
    book.close()


def test_concurrent_runs_share_the_loop(manager, keepa_client):
    keepa_client.responses = {"/product": PRODUCT_RESPONSE}

    async def both():
        return await asyncio.gather(manager.run(request(job_id="one")), manager.run(request(job_id="two")))

    one, two = asyncio.run(both())
    assert (one.job_id, two.job_id) == ("one", "two")
    kinds = [c[0] for c in keepa_client.calls]
    # The second job opened its client while the first was waiting on its own.
    assert kinds.index("get_json") > len(kinds) - 1 - kinds[::-1].index("init")


def test_token_status_for_the_host(manager, keepa_client):
    got = asyncio.run(manager.token_status())
    assert list(got) == ["account", "quota", "raw"] and got["raw"] == keepa_client.status
    assert got["account"] == {"name": "default", "source": "settings", "has_api_key": True}
    refused = KeepaApiError("invalid key")
    keepa_client.statuses = [refused]
    with pytest.raises(KeepaApiError):
        asyncio.run(manager.token_status())
    assert keepa_client.calls[-1] == ("exit", refused)


def test_construction(monkeypatch, settings, keepa_client):
    built = []
    monkeypatch.setattr(quenby, "IntegrationAccountClient",
                        lambda **kw: built.append(kw) or hastrel.IntegrationAccountClient(**kw))
    accounts.KeepaApiKeyProvider.instances.clear()
    config.calls.clear()
    manager = KeepaApiManager(jwt="j", session_id="s")
    assert config.calls == ["load_settings"] and built == [{"jwt": "j", "session_id": "s"}]
    assert list(vars(manager)) == ["settings", "jwt", "session_id", "api_key_provider"]
    (provider,) = accounts.KeepaApiKeyProvider.instances
    assert manager.api_key_provider is provider and isinstance(provider.integration_client,
                                                              hastrel.IntegrationAccountClient)
    mine = accounts.KeepaApiKeyProvider(settings)
    assert KeepaApiManager(settings=settings, api_key_provider=mine).api_key_provider is mine
    for name in ("jwt", "session_id"):
        with pytest.raises(TypeError, match=name):
            KeepaApiManager(settings=settings, **{name: 1})
    with pytest.raises(TypeError):
        KeepaApiManager(settings)
    assert manager.scenarios()[0]["name"] == "product"
    monkeypatch.setattr(quenby, "list_scenarios", lambda: ("x",))
    with pytest.raises(TypeError):
        manager.scenarios()


def test_cancelled_request_closes_the_client(manager, keepa_client, settings, monkeypatch):
    started = asyncio.Event()

    async def hang(params):
        started.set()
        await asyncio.Future()

    class Hanging(keepa_client):
        async def get_json(self, endpoint, params):
            type(self).calls.append(("get_json", endpoint))
            return await hang(params)

    async def scenario():
        task = asyncio.create_task(manager.run(request(job_id="cancelled")))
        await started.wait()
        task.cancel()
        with pytest.raises(asyncio.CancelledError):
            await task

    monkeypatch.setattr(quenby, "KeepaApiClient", Hanging)
    asyncio.run(scenario())
    assert keepa_client.calls[-1][0] == "exit" and isinstance(keepa_client.calls[-1][1], asyncio.CancelledError)
    assert files(settings.output_dir.resolve() / "cancelled") == ["params.json"]
