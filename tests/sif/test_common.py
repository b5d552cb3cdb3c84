import datetime
import json
import os
import re
import sys
import time
import uuid
from pathlib import Path

import pytest

from quarlo.sif import common
from quarlo.sif.common import build_job_id, parse_asins, parse_sections, resolve_root_dir, timestamp_ms, write_json


def test_module_doc():
    assert common.__doc__ == "Shared Sif run helpers."


@pytest.mark.parametrize("payload", [
    {"floats": [0.1, 1e16, 1e-05, 60.0, -0.0, 2.5e-324, 1.7976931348623157e308], "int": 10**40, "neg": -3},
    {"nan": float("nan"), "inf": float("inf"), "-inf": float("-inf")},
    {1: "int key", 1.5: "float key", True: "bool key", None: "none key", "": "empty key"},
    {"empty": {}, "list": [], "nested": [[], {}, [{}], {"a": []}], "tuple": (1, ("x",))},
    {"controls": "\x00\x01\x1f\x7f\t\n\r\"\\/", "separators": "\u2028\u2029", "beyond": "😀 𝄞 中文 é"},
    [None, True, False, "text", 0],
    "plain text",
    [],
    {},
])
def test_write_json_matches_the_interpreter_byte_for_byte(tmp_path, payload):
    target = tmp_path / "new" / "deeper" / "f.json"
    write_json(target, payload)
    assert target.read_bytes() == json.dumps(payload, indent=2, ensure_ascii=False).encode("utf-8")
    assert os.listdir(target.parent) == ["f.json"]


def test_write_json_replaces_whole_and_leaves_the_old_file_on_errors(tmp_path):
    target = tmp_path / "result.json"
    write_json(target, {"v": 1})
    loop = []
    loop.append(loop)
    for bad, error in [({"x": object()}, TypeError), ({(1, 2): 1}, TypeError), (loop, ValueError),
                       ({"x": "\ud800"}, UnicodeEncodeError)]:
        with pytest.raises(error):
            write_json(target, bad)
    assert target.read_text(encoding="utf-8") == '{\n  "v": 1\n}'
    (tmp_path / "a_folder").mkdir()
    with pytest.raises(OSError):
        write_json(tmp_path / "a_folder", {"v": 2})
    assert sorted(os.listdir(tmp_path)) == ["a_folder", "result.json"]
    umask = os.umask(0)
    os.umask(umask)
    assert target.stat().st_mode & 0o777 == 0o666 & ~umask


class Reordered(list):
    def __iter__(self):
        return iter([*list.__iter__(self)][::-1])


class Pair(tuple):
    def __iter__(self):
        return iter(["pair"])


def test_write_json_resets_the_mode_replaces_links_and_iterates_derived_sequences(tmp_path):
    umask = os.umask(0)
    os.umask(umask)
    target = tmp_path / "result.json"
    target.write_text("old")
    target.chmod(0o600)
    payload = {"list": Reordered([1, 2, 3]), "tuple": Pair((1, 2))}
    write_json(target, payload)
    assert target.read_bytes() == json.dumps(payload, indent=2, ensure_ascii=False).encode("utf-8")
    assert '"list": [\n    3,' in target.read_text(encoding="utf-8")
    assert target.stat().st_mode & 0o777 == 0o666 & ~umask
    (tmp_path / "elsewhere.json").write_text("kept")
    link = tmp_path / "linked.json"
    link.symlink_to(tmp_path / "elsewhere.json")
    write_json(link, [])
    assert not link.is_symlink() and link.read_text() == "[]"
    assert (tmp_path / "elsewhere.json").read_text() == "kept"


def test_build_job_id(monkeypatch):
    class Clock(datetime.datetime):
        @classmethod
        def now(cls, tz=None):
            return datetime.datetime(2026, 3, 4, 5, 6, 7, 890000)

    monkeypatch.setattr(common, "datetime", Clock)
    monkeypatch.setattr(uuid, "uuid4", lambda: uuid.UUID("ABCDEF12-0000-4000-8000-000000000000"))
    assert build_job_id("sif-traffic", " b0 x ") == "sif-traffic- b0 x -20260304-050607-abcdef"
    assert timestamp_ms() == int(datetime.datetime(2026, 3, 4, 5, 6, 7, 890000).timestamp() * 1000)


def test_fresh_job_ids_and_time_stamps():
    ids = {build_job_id("p", "K") for _ in range(50)}
    assert len(ids) == 50 and all(re.fullmatch(r"p-K-\d{8}-\d{6}-[0-9a-f]{6}", i) for i in ids)
    stamp = timestamp_ms()
    assert type(stamp) is int and abs(stamp - time.time() * 1000) < 5000


@pytest.mark.parametrize("call, message", [
    (lambda: build_job_id(None, "k"), "prefix must be str, not NoneType"),
    (lambda: build_job_id("p", 1), "key must be str, not int"),
    (lambda: resolve_root_dir(Path("x"), 1, 2), "output_dir must be str or None, not PosixPath"),
    (lambda: resolve_root_dir(None, Path("x"), None), "job_id must be str, not NoneType"),
    (lambda: parse_sections("keywords", []), "value must be list, not str"),
    (lambda: parse_sections([], ()), "defaults must be list, not tuple"),
    (lambda: parse_sections(["a"], [], type("D", (dict,), {})()), "aliases must be dict or None, not D"),
    (lambda: parse_asins(["B0"]), "value must be str or None, not list"),
])
def test_argument_types(call, message):
    with pytest.raises(TypeError) as err:
        call()
    assert str(err.value) == message


def test_resolve_root_dir_bases(tmp_path, monkeypatch):
    monkeypatch.chdir(tmp_path)
    monkeypatch.setenv("HOME", str(tmp_path / "home"))
    default = tmp_path / "default"
    assert resolve_root_dir(None, default, "job") == default / "job"
    assert resolve_root_dir("", default, "job") == default / "job"
    assert resolve_root_dir(None, Path("rel/out"), "job") == tmp_path / "rel" / "out" / "job"
    assert resolve_root_dir(None, Path("~/x"), "job") == tmp_path / "~" / "x" / "job"
    assert resolve_root_dir("~/out", default, "job") == tmp_path / "home" / "out" / "job"
    assert resolve_root_dir("a/../b/./c", default, "job") == tmp_path / "b" / "c" / "job"
    (tmp_path / "real").mkdir()
    (tmp_path / "link").symlink_to(tmp_path / "real")
    assert resolve_root_dir("link", default, "job") == tmp_path / "real" / "job"
    assert sorted(os.listdir(tmp_path)) == ["link", "real"]


@pytest.mark.parametrize("platform, job_id, refused", [
    ("linux", "", True), ("linux", ".", True), ("linux", "..", True), ("linux", "a/b", True),
    ("linux", "a\\b", False), ("linux", "c:x", False), ("linux", "...", False), ("linux", " .", False),
    ("win32", "a\\b", True), ("win32", "c:x", True), ("win32", "a/b", True), ("win32", "job-1", False),
])
def test_job_id_names_one_folder(tmp_path, monkeypatch, platform, job_id, refused):
    monkeypatch.setattr(sys, "platform", platform)
    if refused:
        with pytest.raises(ValueError):
            resolve_root_dir(str(tmp_path / "never"), tmp_path, job_id)
        assert not (tmp_path / "never").exists()
    else:
        assert resolve_root_dir(None, tmp_path, job_id) == tmp_path / job_id


DEFAULTS = ["structure", "keywords", "multi_nf"]


@pytest.mark.parametrize("value, aliases, expected", [
    (["structure, keywords", "structure"], None, ["structure", "keywords"]),
    (["Structure"], None, ["Structure"]),
    (["kw", "KW", " kw "], {"kw": "keywords"}, ["keywords"]),
    (["kw", "KW"], {"KW": "keywords"}, ["kw", "keywords"]),
    (["kw"], {"kw": ""}, ["kw"]),
    (["KW"], {"KW": "", "kw": "keywords"}, ["keywords"]),
    (["x"], {}, ["x"]),
    ([5, None], None, ["5", "None"]),
    (["all_keywords"], {"all": "nothing"}, ["all_keywords"]),
    (["\u3000kw\u3000"], {"kw": "keywords"}, ["keywords"]),
])
def test_parse_sections(value, aliases, expected):
    assert parse_sections(value, DEFAULTS, aliases) == expected


@pytest.mark.parametrize("value", [
    [], [""], ["  "], ["ALL"], [" all "], ["keywords, all"], ["keywords,"], ["keywords", " "], [",keywords"],
    ["keywords,,structure"],
])
def test_parse_sections_gives_the_defaults_object_itself(value):
    assert parse_sections(value, DEFAULTS, {"all": "keywords"}) is DEFAULTS


@pytest.mark.parametrize("value, expected", [
    (None, []), ("", []), (" b0a , b0b,, ,B0A ", ["B0A", "B0B", "B0A"]), ("ß", ["SS"]),
])
def test_parse_asins(value, expected):
    assert parse_asins(value) == expected


def test_helpers_do_not_leak(tmp_path):
    from support.leaks import assert_no_growth

    aliases = {"kw": "keywords", "KW": ""}

    def operation():
        parse_sections(["kw, KW", "structure", 5], DEFAULTS, aliases)
        parse_sections(["x,"], DEFAULTS, None)
        parse_asins(" b0a, ,b0b")
        build_job_id("p", "k")
        timestamp_ms()
        try:
            resolve_root_dir(None, tmp_path, "a/b")
        except ValueError:
            pass
        try:
            parse_sections(["a"], DEFAULTS, [])
        except TypeError:
            pass

    assert_no_growth(operation, rounds=1000)
