import json
import logging
import re
import sys

import pytest

from quarlo.skills.marketplace import trobek

HEX16 = re.compile(r"[0-9a-f]{16}")


def test_a_new_id_is_made_once_and_kept(client_id_file):
    first = trobek._get_client_id()
    assert HEX16.fullmatch(first)
    assert client_id_file.read_bytes() == first.encode()
    assert trobek._get_client_id() == first


def test_the_module_keeps_the_id_in_the_tool_home():
    from pathlib import Path

    assert trobek._CLIENT_ID_FILE == Path.home() / ".quarlo" / "client_id"


@pytest.mark.parametrize("content, kept", [
    (b"  abc-123 \n", "abc-123"),
    ("\u3000id\u00a0".encode(), "id"),
    (b"", None),           # empty: as missing, a new id replaces it
    (b" \n\t ", None),     # blank: the same
    (b"\xff\xfe\x00", None),  # not UTF-8: the same
])
def test_what_the_id_file_holds(client_id_file, content, kept):
    client_id_file.parent.mkdir(parents=True)
    client_id_file.write_bytes(content)
    got = trobek._get_client_id()
    if kept is None:
        assert HEX16.fullmatch(got) and client_id_file.read_bytes() == got.encode()
    else:
        assert got == kept and client_id_file.read_bytes() == content


@pytest.mark.parametrize("block", ["folder_at_file", "file_at_home"])
def test_an_id_that_cannot_be_kept_is_made_anew_each_call(client_id_file, block, monkeypatch):
    import time

    if block == "folder_at_file":
        client_id_file.mkdir(parents=True)
    else:
        client_id_file.parent.parent.mkdir(parents=True)
        client_id_file.parent.write_text("not a folder")
    clock = iter([1000.5, 2000.25])
    monkeypatch.setattr(time, "time", lambda: next(clock))
    a, b = trobek._get_client_id(), trobek._get_client_id()
    assert HEX16.fullmatch(a) and HEX16.fullmatch(b) and a != b
    assert client_id_file.is_dir() if block == "folder_at_file" else client_id_file.parent.is_file()


def test_record_sends_one_item(marketplace, client_id_file, caplog):
    marketplace.route("POST", "/api/usage/batch", json={"data": {"accepted": 1}})
    caplog.set_level(logging.DEBUG, logger="quarlo.skills.marketplace.trobek")
    reporter = trobek.get_reporter()
    assert reporter is trobek.get_reporter() is trobek._reporter
    assert reporter.record("tovrelan@vorn-auth", "cid-1") is None
    reporter.record(identifier="u@s", client_id="")
    reporter.record("u@s")
    items = [json.loads(r.body)["items"] for r in marketplace.requests]
    assert [len(i) for i in items] == [1, 1, 1]
    first = items[0][0]
    assert list(first) == ["identifier", "used_at", "client_id"]
    assert first["identifier"] == "tovrelan@vorn-auth" and first["client_id"] == "cid-1"
    assert re.fullmatch(r"\d{4}-\d\d-\d\dT\d\d:\d\d:\d\d\+00:00", first["used_at"])
    made = client_id_file.read_text()
    assert items[1][0]["client_id"] == items[2][0]["client_id"] == made
    assert [(r.levelname, r.getMessage()) for r in caplog.records] == [("DEBUG", "使用上报成功: tovrelan@vorn-auth")] + [
        ("DEBUG", "使用上报成功: u@s")] * 2


def test_a_failed_report_is_one_warning(marketplace, client_id_file, caplog, monkeypatch):
    caplog.set_level(logging.DEBUG, logger="quarlo.skills.marketplace.trobek")
    marketplace.route("POST", "/api/usage/batch", status=500, json={"msg": "down"})
    assert trobek.get_reporter().record("a@b", "c") is None
    assert [(r.levelname, r.getMessage()) for r in caplog.records] == [
        ("WARNING", "使用上报失败: a@b — 技能市场请求失败，HTTP 500")]
    # Nothing listening.
    caplog.clear()
    monkeypatch.setenv("QUARLO_SKILLS_MARKETPLACE_URL", "http://127.0.0.1:9")
    trobek.get_reporter().record("a@b", "c")
    (record,) = caplog.records
    assert record.levelname == "WARNING" and record.getMessage().startswith("使用上报失败: a@b — ")
    # The client module cannot be loaded.
    caplog.clear()
    monkeypatch.setitem(sys.modules, "quarlo.skills.marketplace.client", None)
    trobek.get_reporter().record("a@b", "c")
    assert [r.levelname for r in caplog.records] == ["WARNING"]


def test_a_logged_error_loses_the_query_of_its_addresses(client_id_file, caplog, monkeypatch):
    import quarlo.skills.marketplace.client as client

    class Refusing:
        def batch_usage(self, items):
            raise RuntimeError("POST https://market.example/api/usage?share_code=S3CRET&sig=x failed")

    monkeypatch.setattr(client, "MarketplaceClient", Refusing)
    trobek.get_reporter().record("a@b", "c")
    assert caplog.records[-1].getMessage() == "使用上报失败: a@b — POST https://market.example/api/usage failed"


def test_record_checks_its_arguments(client_id_file):
    for args in [(None,), (b"x",), ("a@b", 5)]:
        with pytest.raises(TypeError):
            trobek.get_reporter().record(*args)
