import itertools
import json
import os
import re
import sys
from pathlib import Path
from types import SimpleNamespace

import pytest

from quarlo.sif.client import EXPORT_CONTENT, SifApiClient
from quarlo.sif.config import SifSettings
from quarlo.sif.domain.models import SifRunRequest
from quarlo.sif.traffic import provider as module, scenarios
from quarlo.sif.traffic.provider import SifTrafficProvider

PATHS = {"structure": scenarios.TRAFFIC_STRUCTURE_PATH, "keywords": scenarios.TRAFFIC_KEYWORDS_PATH,
         "multi_nf": scenarios.TRAFFIC_MULTI_NF_PATH}
KEYS = {"structure": "traffic_structure_xlsx", "keywords": "traffic_keywords_xlsx",
        "multi_nf": "multi_nf_keywords_xlsx"}
PREFIXES = {"structure": "流量结构_", "keywords": "反查流量词_", "multi_nf": "多变体自然位_"}


@pytest.fixture
def client():
    return SifApiClient(settings=SifSettings())


@pytest.fixture
def out(tmp_path):
    return tmp_path / "out"


def run(provider, out, **fields):
    fields.setdefault("asin", "B0TEST")
    return provider.run(SifRunRequest(**fields), default_output_dir=out)


def read(path):
    return json.loads(Path(path).read_text(encoding="utf-8"))


ORDER = ["structure", "keywords", "multi_nf"]
# Every combination, asked for in reverse order: the downloads keep theirs.
COMBINATIONS = [(list(reversed(c)), list(c), list(reversed(c)))
                for size in (1, 2, 3) for c in itertools.combinations(ORDER, size)]


@pytest.mark.parametrize("sections, ran, recorded", COMBINATIONS + [
    (["kw, nf", "keywords"], ["keywords", "multi_nf"], ["keywords", "multi_nf"]),
    ([], ["structure", "keywords", "multi_nf"], ["structure", "keywords", "multi_nf"]),
    (["keywords,"], ["structure", "keywords", "multi_nf"], ["structure", "keywords", "multi_nf"]),
    (["bogus", "Structure"], [], ["bogus", "Structure"]),
])
def test_sections(client, out, sections, ran, recorded):
    result = run(SifTrafficProvider(client=client), out, sections=sections, job_id="job-1")
    root = out / "job-1"
    assert result.root_dir == str(root) and [c[1] for c in client.calls] == [PATHS[s] for s in ran]
    assert list(result.exports) == [KEYS[s] for s in ran] and result.summary == {"export_count": len(ran),
                                                                                  "warning_count": 0}
    raw, final, params = read(root / "raw.json"), read(root / "result.json"), read(root / "params.json")
    assert [r["section"] for r in raw["requests"]] == ran and list(raw["exports"]) == list(result.exports)
    assert final["requests"] == raw["requests"] and final["exports"] == raw["exports"]
    assert params["query"]["sections"] == final["query"]["sections"] == recorded
    sheets = sorted(set(os.listdir(root)) - {"params.json", "raw.json", "result.json"})
    assert sheets == sorted(Path(e.path).name for e in result.exports.values())
    assert len({re.search(r"_(\d+)\.xlsx$", s).group(1) for s in sheets}) <= 1
    for section in ran:
        export = result.exports[KEYS[section]]
        assert Path(export.path).name.startswith(PREFIXES[section] + "B0TEST_")
        assert Path(export.path).read_bytes() == EXPORT_CONTENT + PATHS[section].encode()
        assert export.to_dict_calls == 2


def test_files_and_records_of_a_full_run(client, out):
    request = SifRunRequest(asin="  b0lower ", site="gb", time_piece_type="week", time_piece_value=30, page_num=2,
                            page_size=0, feature="traffic", params={"note": "中文"}, output_dir=str(out / "asked"))
    result = SifTrafficProvider(client=client).run(request, default_output_dir=out / "unused")
    assert re.fullmatch(r"sif-traffic-B0LOWER-\d{8}-\d{6}-[0-9a-f]{6}", result.job_id)
    root = out / "asked" / result.job_id
    assert (result.asin, result.asins, result.site, result.provider, result.feature) == (
        "B0LOWER", ["B0LOWER"], "UK", "sif", "traffic")
    assert (result.params_path, result.raw_path, result.result_path) == tuple(
        str(root / n) for n in ("params.json", "raw.json", "result.json"))
    query = {"time_piece_type": "week", "time_piece_value": "30", "sections": ["structure", "keywords", "multi_nf"],
             "page_num": 2, "page_size": 0}
    params = read(root / "params.json")
    assert params == {"job_id": result.job_id, "feature": "traffic", "provider": "sif", "asin": "B0LOWER",
                      "site": "UK", "query": query, "params": {"note": "中文"}, "auth_mode": "configured"}
    assert list(params) == ["job_id", "feature", "provider", "asin", "site", "query", "params", "auth_mode"]
    assert list(query) == list(params["query"])
    final = read(root / "result.json")
    assert list(final) == ["schema_version", "feature", "provider", "asin", "asins", "site", "query", "summary",
                           "exports", "requests", "warnings"]
    assert final["schema_version"] == "sif_traffic.v1" and final["asins"] == ["B0LOWER"] and final["warnings"] == []
    assert final["summary"] == result.summary == {"export_count": 3, "warning_count": 0}
    assert list(read(root / "raw.json")) == ["requests", "exports"]
    window = dict(asin="B0LOWER", country="UK", time_piece_type="week", time_piece_value="30")
    (_, _, get), (_, _, keywords), (_, _, multi_nf) = client.calls
    assert get == {"query": scenarios.listing_score_chart_query(**window), "country": "UK",
                   "headers": {"Origin": module.SIF_WEB_ORIGIN, "Referer": scenarios.traffic_referer(**window)}}
    post = dict(asin="B0LOWER", time_piece_type="week", time_piece_value="30", page_num=2)
    assert keywords == {"payload": scenarios.asin_keyword_list_payload(**post, page_size=50), "country": "UK"}
    assert multi_nf == {"payload": scenarios.asin_multi_nf_payload(**post, page_size=100), "country": "UK"}
    assert [list(r) for r in final["requests"]] == [["section", "method", "path", "query"],
                                                     ["section", "method", "path", "payload"],
                                                     ["section", "method", "path", "payload"]]
    assert [r["method"] for r in final["requests"]] == ["GET", "POST", "POST"]
    assert final["requests"][0]["query"] == get["query"] and final["requests"][2]["payload"] == multi_nf["payload"]
    sheet = Path(result.exports["traffic_structure_xlsx"].path)
    assert sheet.parent == root and sheet.name.startswith("流量结构_B0LOWER_")


def test_given_page_size_and_an_empty_asin(client, out):
    result = run(SifTrafficProvider(client=client), out, asin="  ", sections=["keywords"], page_size=7)
    assert client.calls[0][2]["payload"]["pageSize"] == 7
    assert re.fullmatch(r"sif-traffic--\d{8}-\d{6}-[0-9a-f]{6}", result.job_id)
    assert re.fullmatch(r"反查流量词__\d+\.xlsx", Path(result.exports["traffic_keywords_xlsx"].path).name)


@pytest.mark.parametrize("platform, asin", [("linux", "B0/X"), ("win32", "B0\\X"), ("win32", "C:B0")])
def test_an_asin_with_a_separator_is_refused_before_anything(client, out, monkeypatch, platform, asin):
    monkeypatch.setattr(sys, "platform", platform)
    with pytest.raises(ValueError):
        run(SifTrafficProvider(client=client), out, asin=asin, job_id="given")
    assert not out.exists() and client.calls == []


def test_a_failing_second_section_leaves_what_was_saved(out):
    class Failing(SifApiClient):
        def download_post(self, path, **kwargs):
            raise ConnectionError("SIF down")

    with pytest.raises(ConnectionError, match="SIF down"):
        run(SifTrafficProvider(client=Failing(settings=SifSettings())), out, job_id="j")
    left = sorted(os.listdir(out / "j"))
    assert left[0] == "params.json" and left[1].startswith("流量结构_B0TEST_") and len(left) == 2


def test_errors_before_the_folder(client, out):
    with pytest.raises(AttributeError):
        run(SifTrafficProvider(client=client), out, asin=None)
    with pytest.raises(ValueError):
        run(SifTrafficProvider(client=client), out, site="XX")
    with pytest.raises(TypeError):
        run(SifTrafficProvider(client=client), out, sections="keywords")
    with pytest.raises(ValueError):
        run(SifTrafficProvider(client=client), out, job_id="..")
    assert not out.exists()


@pytest.fixture
def saved(monkeypatch):
    """The saved SIF account, as the host's settings loader gives it."""
    for name, value in [("BASE_URL", "http://127.0.0.1:9/saved"), ("COOKIE", "saved-cookie-9f2"),
                        ("TOKEN", "saved-token-3c1"), ("USERNAME", "saved-user"), ("PASSWORD", "saved-pass-77a"),
                        ("OUTPUT_DIR", "/srv/sif")]:
        monkeypatch.setenv(f"QUARLO_SIF_{name}", value)


@pytest.mark.parametrize("login, username, password", [
    (dict(sif_password="req-pass-1"), "saved-user", "req-pass-1"),
    (dict(sif_username="req-user", sif_password="req-pass-1"), "req-user", "req-pass-1"),
    (dict(sif_username="req-user", sif_password=""), "req-user", "saved-pass-77a"),
])
def test_a_login_with_the_request_gets_its_own_client_without_the_saved_session(saved, out, login, username,
                                                                               password):
    provider = SifTrafficProvider()
    assert isinstance(provider.client, SifApiClient) and provider._client_injected is False
    own = provider.client
    request = SifRunRequest(asin="B0", sections=["keywords"], timeout=12.5, **login)
    client = provider._client_for_request(request)
    assert client is not own and client.timeout == 12.5
    assert client.settings == SifSettings(base_url="http://127.0.0.1:9/saved", cookie="", token="",
                                          username=username, password=password, output_dir="/srv/sif")
    result = provider.run(request, default_output_dir=out)
    assert own.calls == [] and provider.client is own
    assert read(result.params_path)["auth_mode"] == "credentials"


def test_without_a_login_the_providers_client_serves(saved, out):
    provider = SifTrafficProvider()
    request = SimpleNamespace(**{k: v for k, v in vars(SifRunRequest(asin="B0", sections=["keywords"])).items()
                                 if k != "timeout"})
    result = provider.run(request, default_output_dir=out)
    assert len(provider.client.calls) == 1 and read(result.params_path)["auth_mode"] == "configured"


def test_an_injected_client_serves_every_request(client, out):
    provider = SifTrafficProvider(client=client)
    assert provider.client is client and provider._client_injected is True
    result = run(provider, out, sections=["keywords"], sif_username="u", sif_password="p")
    assert len(client.calls) == 1 and read(result.params_path)["auth_mode"] == "credentials"


def test_no_secret_reaches_the_job_folder(saved, out):
    secrets = ["req-pass-1", "nested-pw-2", "cookie-v-3", "bearer-4", "key-5", "saved-cookie-9f2",
               "saved-token-3c1", "saved-pass-77a"]
    params = {"Password": "nested-pw-2", "headers": [{"Cookie": "cookie-v-3", "Authorization": "bearer-4"}],
              "deep": {"x": ({"API-KEY": "key-5"},)}, "asin": "B0", "token_count": 3}
    result = run(SifTrafficProvider(), out, sif_username="req-user", sif_password="req-pass-1", params=params)
    root = Path(result.root_dir)
    for name in os.listdir(root):
        data = (root / name).read_bytes()
        assert not [s for s in secrets if s.encode() in data], name
    written = read(result.params_path)["params"]
    assert written == {"Password": "***", "headers": [{"Cookie": "***", "Authorization": "***"}],
                       "deep": {"x": [{"API-KEY": "***"}]}, "asin": "B0", "token_count": 3}
    assert params["Password"] == "nested-pw-2"


def test_provider_is_a_python_class(out):
    class Mine(SifTrafficProvider):
        def _client_for_request(self, request):
            return self.special

    assert SifTrafficProvider.__doc__ == "Execute Sif traffic exports for a single ASIN."
    mine = Mine(client=SifApiClient(settings=SifSettings()))
    mine.special = SifApiClient(settings=SifSettings())
    mine.run(SifRunRequest(asin="B0", sections=["keywords"]), default_output_dir=out)
    assert len(mine.special.calls) == 1 and mine.client.calls == []
    with pytest.raises(TypeError):
        mine.run(SifRunRequest(asin="B0"), Path("x"))
    with pytest.raises(TypeError):
        mine.run(SifRunRequest(asin="B0"))
    with pytest.raises(TypeError):
        SifTrafficProvider(SifApiClient())


def test_parameters_nested_too_deep_fail_cleanly(client, out):
    deep = current = {}
    for _ in range(100_000):
        current["next"] = current = {}
    with pytest.raises(RecursionError):
        run(SifTrafficProvider(client=client), out, params=deep, job_id="j")
    assert os.listdir(out / "j") == [] and client.calls == []


def test_parameters_that_contain_themselves_are_refused(client, out):
    loop = {"password": "p1"}
    loop["again"] = [loop]
    with pytest.raises(ValueError, match="Circular reference"):
        run(SifTrafficProvider(client=client), out, params=loop, job_id="j")
    shared = {"token": "t"}
    result = run(SifTrafficProvider(client=client), out, params={"a": shared, "b": [shared, shared]}, job_id="k")
    assert read(result.params_path)["params"] == {"a": {"token": "***"}, "b": [{"token": "***"}, {"token": "***"}]}
