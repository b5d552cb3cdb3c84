import json
import os
import re
import sys
import uuid
from datetime import datetime
from pathlib import Path

import enum

import pytest
from hypothesis import given, settings as hsettings, strategies as st

from support.keepa import dumps
from quarlo.keepa.domain.exceptions import KeepaConfigError
from quarlo.keepa.domain.models import KeepaScenarioRequest
from quarlo.keepa.services import quenby
from quarlo.keepa.services.quenby import (
    KeepaApiManager,
    _build_job_id,
    _build_target_label,
    _camel_case,
    _first,
    _params_payload,
    _sanitize_filename_part,
    _scenario_label,
    _write_json,
)


@pytest.fixture
def fixed_clock(monkeypatch):
    class Clock(datetime):
        @classmethod
        def now(cls, tz=None):
            return datetime(2026, 3, 4, 5, 6, 7)

    monkeypatch.setattr(quenby, "datetime", Clock)
    monkeypatch.setattr(quenby.uuid, "uuid4", lambda: uuid.UUID("abcdef12" * 4))


@pytest.mark.parametrize("scenario,params,site,job_id", [
    ("product", {"asin": "B0 12/34"}, "US", "Keepa-Product-US-B0-12-34-20260304-050607-abcdef"),
    ("product", None, "US", "Keepa-Product-US-20260304-050607-abcdef"),
    ("deals", {"asin": "B1"}, "DE", "Keepa-Deals-DE-20260304-050607-abcdef"),
    ("product", {"asin": "", "asins": [""]}, "US", "Keepa-Product-US-20260304-050607-abcdef"),
    ("product", {"asins": ["B7", "B8"]}, "US", "Keepa-Product-US-B7-20260304-050607-abcdef"),
    ("product", {"asins": "B01,B02"}, "US", "Keepa-Product-US-B01-B02-20260304-050607-abcdef"),
    ("product", {"asin": 0, "codes": ["EAN 1"]}, "US", "Keepa-Product-US-EAN-1-20260304-050607-abcdef"),
    ("category-lookup", {"category": 0}, "US", "Keepa-CategoryLookup-US-20260304-050607-abcdef"),
    ("bestsellers", {"productGroup": 172282}, "JP", "Keepa-BestSellers-JP-172282-20260304-050607-abcdef"),
    ("product-search", {"keyword": "牙刷 soft"}, "US", "Keepa-ProductSearch-US-soft-20260304-050607-abcdef"),
    ("seller", {"sellers": ["A2X"]}, "US", "Keepa-Seller-US-A2X-20260304-050607-abcdef"),
    ("my_custom.scenario", {"asin": "B1"}, "US", "Keepa-MyCustomScenario-US-20260304-050607-abcdef"),
    ("___", None, "US", "Keepa--US-20260304-050607-abcdef"),
])
def test_generated_job_ids(fixed_clock, scenario, params, site, job_id):
    assert _build_job_id(KeepaScenarioRequest(scenario, params), site) == job_id


def test_job_id_uses_local_time_and_a_fresh_random_part():
    one, two = (_build_job_id(KeepaScenarioRequest("deals"), "US") for _ in range(2))
    assert re.fullmatch(r"Keepa-Deals-US-\d{8}-\d{6}-[0-9a-f]{6}", one) and one[-6:] != two[-6:]


def test_label_helpers():
    assert _scenario_label("bestsellers") == "BestSellers" and _scenario_label("lightning-deals") == "LightningDeals"
    assert _camel_case("  ÄBC--dEF9 x") == "BcDef9X" and _camel_case("é") == ""
    assert _first([]) == [] and _first([0, 1]) == 0 and _first(("a",)) == ("a",) and _first(None) is None
    cases = {None: "", "  ": "", 42: "42", "--a  b--": "a-b", "x" * 70: "x" * 64, "a" * 63 + "/b": "a" * 63 + "-",
             "名前 B1": "B1", 1.5: "1-5"}
    assert {k: _sanitize_filename_part(k) for k in cases} == cases
    assert _build_target_label("lightning-deals", {"asin": "B5"}) == "B5"
    for call, arg in [(lambda: _scenario_label(None), "scenario"), (lambda: _camel_case(1), "value"),
                      (lambda: _build_target_label("product", []), "params"),
                      (lambda: _build_job_id(KeepaScenarioRequest("product"), None), "site")]:
        with pytest.raises(TypeError, match=arg):
            call()


def test_write_json_is_byte_exact_and_atomic(tmp_path):
    payload = {"z": 1, "a": [1.0, 60.0, 1e16, 1e-05, float("nan"), float("inf")], "中文": "引号\"\\\n\x01",
               "t": (1, None, True), "e": {}, "l": [], 3: "int key"}
    target = tmp_path / "deep" / "job" / "raw.json"
    _write_json(target, payload)
    assert target.read_bytes() == dumps(payload) and not target.read_bytes().endswith(b"\n")
    umask = os.umask(0)
    os.umask(umask)
    assert target.stat().st_mode & 0o777 == 0o666 & ~umask
    target.chmod(0o600)
    _write_json(str(target), {"b": 2})
    assert target.read_bytes() == dumps({"b": 2}) and target.stat().st_mode & 0o777 == 0o600
    # A value JSON cannot hold leaves the file as it was, and no temporary file behind.
    with pytest.raises(TypeError):
        _write_json(target, {"x": object()})
    with pytest.raises(UnicodeEncodeError):
        _write_json(target, {"x": "\ud800"})
    assert target.read_bytes() == dumps({"b": 2}) and os.listdir(target.parent) == ["raw.json"]
    (tmp_path / "file").write_text("")
    with pytest.raises(OSError):
        _write_json(tmp_path / "file" / "x.json", {})


def test_params_payload():
    request = KeepaScenarioRequest("product", {"asin": "B1"})
    common = dict(request=request, scenario={"name": "product"}, normalized_params={"domain": 1},
                  account={"name": "a"})
    payload = _params_payload(**common, estimated_tokens=2.9, reserve_tokens=True)
    assert list(payload) == ["request", "scenario", "account", "normalized_params", "estimated_tokens",
                             "reserve_tokens", "before_quota"]
    assert payload["request"] == request.to_dict() and payload["estimated_tokens"] == 2
    assert payload["reserve_tokens"] == 1 and payload["before_quota"] == {}
    quota = {"tokensLeft": 5}
    assert _params_payload(**common, estimated_tokens=None, reserve_tokens=0, before_quota=quota)["before_quota"] is quota
    for bad, arg in [(dict(scenario=[]), "scenario"), (dict(account=None), "account"),
                     (dict(reserve_tokens="1"), "reserve_tokens"), (dict(before_quota=[]), "before_quota"),
                     (dict(estimated_tokens="x"), "estimated_tokens")]:
        kwargs = {**common, "estimated_tokens": 1, "reserve_tokens": 1, **bad}
        with pytest.raises(TypeError, match=arg):
            _params_payload(**kwargs)


def test_job_folders(tmp_path, monkeypatch, settings, keepa_client):
    manager = KeepaApiManager(settings=settings)
    base = settings.output_dir
    request = KeepaScenarioRequest("product")
    assert manager._build_root_dir(request, "abc") == base.resolve() / "abc"
    monkeypatch.setenv("HOME", str(tmp_path / "home"))
    assert manager._build_root_dir(KeepaScenarioRequest("product", output_dir="~/jobs"), "x") == tmp_path / "home/jobs/x"
    monkeypatch.chdir(tmp_path)
    settings.output_dir = Path("rel/../out")
    assert manager._build_root_dir(request, "j") == tmp_path / "out" / "j"
    for bad in ("", ".", "..", "a/b", "a\\b", "/abs"):
        with pytest.raises(KeepaConfigError):
            manager._build_root_dir(request, bad)
    with pytest.raises(TypeError, match="job_id"):
        manager._build_root_dir(request, None)
    monkeypatch.setattr(sys, "platform", "win32")
    for drive in ("C:x", "c:"):
        with pytest.raises(KeepaConfigError):
            manager._build_root_dir(request, drive)
        with pytest.raises(KeepaConfigError, match="任务不存在"):
            manager.job_status(drive)
    assert not (tmp_path / "out").exists()


def test_job_status(tmp_path, settings, keepa_client):
    manager = KeepaApiManager(settings=settings)
    job = settings.output_dir / "j1"
    job.mkdir(parents=True)
    (job / "result.json").write_text(json.dumps({"job_id": "j1", "名": 1}), encoding="utf-8")
    assert manager.job_status("j1") == {"job_id": "j1", "名": 1}
    (tmp_path / "result.json").write_text("{}")  # outside the output folder
    for missing in ("j2", "..", "", "../x", "a/b"):
        with pytest.raises(KeepaConfigError) as err:
            manager.job_status(missing)
        assert str(err.value) == "任务不存在：" + missing
    (job / "result.json").write_text("[1]")
    with pytest.raises(TypeError):
        manager.job_status("j1")
    (job / "result.json").write_text("null")
    assert manager.job_status("j1") is None
    (job / "result.json").write_text("{")
    with pytest.raises(json.JSONDecodeError):
        manager.job_status("j1")


class Flag(enum.IntEnum):
    ON = 1


class Ratio(float):
    def __repr__(self):
        return "ratio"


class Items(dict):
    def items(self):
        return [("b", 2), ("a", 1)]


EDGES = [
    {"ints": [0, -1, 2**63, -(2**63) - 1, 10**40, True, Flag.ON], "floats": [Ratio(0.5), -0.0, 1e300, 5e-324, 0.1]},
    {1.5: "f", float("nan"): "n", True: "t", False: "f", None: "n", 7: "i", Flag.ON: "e", "": ""},
    {"text": "".join(map(chr, range(0, 0x80))) + "é中\U0001f600\u2028\x7f", "sub": type("S", (str,), {})("x\"y")},
    [(), [], {}, [[]], ({"a": ({},)},)],
    Items(z=0),
    "top level \n text",
    12.0,
    None,
]


@pytest.mark.parametrize("value", EDGES)
def test_writer_matches_the_interpreter_json(tmp_path, value):
    _write_json(tmp_path / "x.json", value)
    assert (tmp_path / "x.json").read_bytes() == dumps(value)


json_values = st.recursive(
    st.none() | st.booleans() | st.integers() | st.floats() | st.text(st.characters(exclude_categories=["Cs"])),
    lambda inner: st.lists(inner, max_size=4) | st.dictionaries(st.text(max_size=6) | st.integers(), inner,
                                                                max_size=4),
    max_leaves=25)


@hsettings(max_examples=60, deadline=None)
@given(json_values)
def test_writer_matches_for_any_json_value(tmp_path_factory, value):
    target = tmp_path_factory.getbasetemp() / "any.json"
    _write_json(target, value)
    assert target.read_bytes() == dumps(value)


def test_writer_refuses_what_json_refuses(tmp_path):
    target = tmp_path / "x.json"
    _write_json(target, {"old": 1})
    loop = []
    loop.append(loop)
    deep = []
    for _ in range(100_000):
        deep = [deep]
    cases = [({"x": object()}, TypeError, "Object of type object is not JSON serializable"),
             ({(1, 2): 1}, TypeError, "keys must be str, int, float, bool or None, not tuple"),
             ([loop], ValueError, "Circular reference detected"),
             ({"big": 10**5000}, ValueError, None),
             (deep, RecursionError, None),
             ({"x": "ok", "y": "\ud800" * 3}, UnicodeEncodeError, None)]
    for value, error, message in cases:
        with pytest.raises(error) as caught:
            json.dumps(value, indent=2, ensure_ascii=False).encode()
        with pytest.raises(error) as got:
            _write_json(target, value)
        if message:
            assert str(got.value) == str(caught.value) == message
    assert target.read_bytes() == dumps({"old": 1}) and os.listdir(tmp_path) == ["x.json"]
