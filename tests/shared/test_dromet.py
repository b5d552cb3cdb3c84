import dataclasses
import json

import httpx
import pytest

from quarlo.shared import dromet
from quarlo.shared.dromet import (
    FileUploadBadJsonError,
    FileUploadBusinessError,
    FileUploadClient,
    FileUploadError,
    FileUploadHttpError,
    FileUploadResult,
    _extract_upload_url,
    _parse_upload_response,
    _resolve_endpoint,
)
from quarlo.shared.exceptions import RemoteError
from support.httpserver import form_parts

UPLOAD = "/v1/file/upload"
OK = {"code": 0, "data": {"url": "https://files.example/x.xlsx"}}


def test_constants_and_error_family():
    assert (dromet.ENV_FILE_UPLOAD_ENDPOINT, dromet.ENV_FILE_UPLOAD_FIELD, dromet.ENV_FILE_UPLOAD_FOLDER,
            dromet.ENV_FILE_UPLOAD_PUBLIC) == ("QUARLO_FILE_UPLOAD_ENDPOINT", "QUARLO_FILE_UPLOAD_FIELD",
                                               "QUARLO_FILE_UPLOAD_FOLDER", "QUARLO_FILE_UPLOAD_PUBLIC")
    assert (dromet.DEFAULT_ENDPOINT, dromet.DEFAULT_FILE_FIELD, dromet.DEFAULT_FOLDER, dromet.DEFAULT_PUBLIC,
            dromet.DEFAULT_TIMEOUT) == ("/v1/file/upload", "file", "uploads", "0", 60)
    for cls, base, code, doc in [
        (FileUploadError, RemoteError, "FILE_UPLOAD_ERROR", "文件上传错误。"),
        (FileUploadHttpError, FileUploadError, "FILE_UPLOAD_HTTP_ERROR", "文件上传 HTTP 错误。"),
        (FileUploadBusinessError, FileUploadError, "FILE_UPLOAD_BUSINESS_ERROR", "文件上传业务错误。"),
        (FileUploadBadJsonError, FileUploadError, "FILE_UPLOAD_BAD_JSON", "文件上传响应结构错误。"),
    ]:
        assert cls.__bases__ == (base,) and cls.code == code and cls.__doc__ == doc
    assert FileUploadHttpError(500.0, "m").status_code == 500
    assert FileUploadBusinessError(None, "m").business_code is None
    with pytest.raises(TypeError):
        FileUploadHttpError([], "m")
    result = FileUploadResult(url="u", raw={"a": 1})
    with pytest.raises(dataclasses.FrozenInstanceError):
        result.url = "v"
    assert result == FileUploadResult("u", {"a": 1}) and FileUploadResult.__doc__ == "文件上传结果。"


def test_settings_come_from_argument_environment_or_default(backend, monkeypatch, auth_client):
    c = FileUploadClient()
    assert (c.endpoint, c.file_field, c.folder, c.public, c.jwt, c.session_id) == (
        "/v1/file/upload", "file", "uploads", "0", None, None)
    assert c.enabled and list(vars(c)) == ["endpoint", "file_field", "folder", "public", "auth_client", "jwt",
                                           "session_id"]
    monkeypatch.setenv("QUARLO_FILE_UPLOAD_ENDPOINT", "")
    monkeypatch.setenv("QUARLO_FILE_UPLOAD_FIELD", "upload")
    monkeypatch.setenv("QUARLO_FILE_UPLOAD_FOLDER", "env-folder")
    monkeypatch.setenv("QUARLO_FILE_UPLOAD_PUBLIC", "1")
    c = FileUploadClient(folder="", public="  ")
    assert (c.endpoint, c.file_field, c.folder, c.public) == ("/v1/file/upload", "upload", "env-folder", "  ")
    monkeypatch.setenv("QUARLO_FILE_UPLOAD_ENDPOINT", "/env/path")
    assert FileUploadClient(endpoint="").endpoint == "/env/path"
    assert FileUploadClient(endpoint="   ").endpoint == "   "
    monkeypatch.setenv("QUARLO_FILE_UPLOAD_ENDPOINT", "/later")
    assert c.endpoint == "/v1/file/upload"
    c.endpoint = ""
    assert c.enabled is False
    with pytest.raises(AttributeError):
        c.enabled = True
    mine = object()
    assert FileUploadClient(auth_client=mine, jwt="j", session_id="s").auth_client is mine


def test_constructor_is_keyword_only_and_checks_types_before_anything(auth_client):
    with pytest.raises(TypeError):
        FileUploadClient("/v1/x")
    for name in ("endpoint", "file_field", "folder", "public", "jwt", "session_id"):
        with pytest.raises(TypeError) as err:
            FileUploadClient(**{name: 1})
        assert str(err.value) == f"{name} must be str or None, not int"
    assert auth_client.calls == []


@pytest.mark.parametrize("endpoint, expected", [
    ("v1/file/upload", "BASE/v1/file/upload"),
    ("/v1/file/upload", "BASE/v1/file/upload"),
    ("   ", "BASE/"),
    ("  https://cdn.example/up?x=1 \n", "https://cdn.example/up?x=1"),
    ("http://h/p", "http://h/p"),
    ("HTTPS://h/p", "BASE/HTTPS://h/p"),
])
def test_resolve_endpoint(monkeypatch, endpoint, expected):
    monkeypatch.setattr(dromet, "VORN_URL", "https://vorn.example//")
    assert _resolve_endpoint(endpoint) == expected.replace("BASE", "https://vorn.example")
    with pytest.raises(TypeError):
        _resolve_endpoint(None)


class Answer:
    def __init__(self, status, body):
        self.status_code = status
        self.body = body

    def json(self):
        return json.loads(self.body)


@pytest.mark.parametrize("status, body, cls, message, attrs", [
    (502, "<html/>", FileUploadBadJsonError, "远端返回了无法解析的 JSON", {}),
    (200, "", FileUploadBadJsonError, "远端返回了无法解析的 JSON", {}),
    (500, "[1]", FileUploadBadJsonError, "远端返回结构不是 JSON 对象", {}),
    (200, "null", FileUploadBadJsonError, "远端返回结构不是 JSON 对象", {}),
    (500, '{"msg": "  disk full "}', FileUploadHttpError, "disk full", {"status_code": 500}),
    (500, '{"msg": " "}', FileUploadHttpError, "远端请求失败，HTTP 500", {"status_code": 500}),
    (200, '{"code": "200 "}', FileUploadBusinessError, "远端业务执行失败", {"business_code": "200 "}),
    (200, '{"code": true}', FileUploadBusinessError, "远端业务执行失败", {"business_code": True}),
    (200, '{"code": 202, "error": "queued"}', FileUploadBusinessError, "queued", {"business_code": 202}),
])
def test_upload_answer_failures(status, body, cls, message, attrs):
    with pytest.raises(cls) as err:
        _parse_upload_response(Answer(status, body))
    assert type(err.value) is cls and str(err.value) == message
    assert all(getattr(err.value, k) == v for k, v in attrs.items())
    assert (err.value.__cause__ is not None) == (message == "远端返回了无法解析的 JSON")


@pytest.mark.parametrize("code", [None, 0, 200, 201, 0.0, 201.0, False, "0", "200", "201"])
def test_upload_success_codes(code):
    payload = {"code": code, "data": {}}
    assert _parse_upload_response(Answer(302, json.dumps(payload))) == payload
    assert _parse_upload_response(Answer(200, "{}")) == {}


@pytest.mark.parametrize("payload, expected", [
    ({"data": {"fileUrl": "  https://a/1  ", "file_url": " "}}, "https://a/1"),
    ({"data": {"url": " ", "downloadUrl": 5}, "url": "https://top"}, "https://top"),
    ({"data": {"fileUrl": "https://in"}, "url": "https://top"}, "https://in"),
    ({"data": {"fileUrl": "https://f", "download_url": "https://d"}}, "https://d"),
    ({"data": "https://plain-text", "fileUrl": None}, None),
    ({"data": ["https://x"]}, None),
    ({}, None),
])
def test_extract_upload_url(payload, expected):
    assert _extract_upload_url(payload) == expected


def test_upload_sends_the_form_part_by_part(backend, tmp_path):
    backend.route("POST", UPLOAD, json={"code": 201, "data": {"fileUrl": "  https://files/x.xlsx "}})
    f = tmp_path / "报表.xlsx"
    f.write_bytes(b"PK\x03\x04" + bytes(range(256)) * 8)
    client = FileUploadClient(jwt="tok")
    result = client.upload(str(f), purpose="keepa_export", folder="keepa/export", public="1",
                           metadata={"job_id": "j-1", "站点": "美国", "n": [1, 2]})
    assert result == FileUploadResult(url="https://files/x.xlsx",
                                      raw={"code": 201, "data": {"fileUrl": "  https://files/x.xlsx "}})
    request, = backend.requests
    assert (request.method, request.path, request.query) == ("POST", UPLOAD, {})
    parts = form_parts(request)
    assert [(p.name, p.filename, p.content_type) for p in parts] == [
        ("folder", None, None), ("public", None, None), ("purpose", None, None), ("metadata", None, None),
        ("file", "报表.xlsx", "application/vnd.openxmlformats-officedocument.spreadsheetml.sheet")]
    assert [p.data for p in parts[:3]] == [b"keepa/export", b"1", b"keepa_export"]
    assert parts[3].data == '{"job_id": "j-1", "站点": "美国", "n": [1, 2]}'.encode()
    assert parts[4].data == f.read_bytes()
    assert request.header("Authorization") == "Bearer tok"


def test_upload_defaults_and_what_it_leaves_out(backend, tmp_path, monkeypatch):
    backend.route("POST", "/custom/up", json={"code": "0", "url": "https://u"})
    f = tmp_path / "blob.unknownext"
    f.write_bytes(b"")
    client = FileUploadClient(jwt="t", endpoint="custom/up", file_field="attachment", folder="f0", public="p0")
    assert client.upload(f, purpose="", folder="", metadata={}).url == "https://u"
    parts = form_parts(backend.requests[-1])
    assert [(p.name, p.data) for p in parts[:3]] == [("folder", b"f0"), ("public", b"p0"), ("purpose", b"")]
    assert (parts[3].name, parts[3].filename, parts[3].content_type) == (
        "attachment", "blob.unknownext", "application/octet-stream")
    assert len(parts) == 4


def test_upload_checks_before_sending(backend, tmp_path, auth_client):
    f = tmp_path / "a.txt"
    f.write_text("x")
    client = FileUploadClient(jwt="t")
    for kwargs, message in [
        ({}, "upload() missing 1 required keyword-only argument: 'purpose'"),
        ({"purpose": None}, "purpose must be str, not NoneType"),
        ({"purpose": "p", "folder": 1}, "folder must be str or None, not int"),
        ({"purpose": "p", "public": 0}, "public must be str or None, not int"),
        ({"purpose": "p", "metadata": []}, "metadata must be dict or None, not list"),
    ]:
        with pytest.raises(TypeError) as err:
            client.upload(f, **kwargs)
        assert str(err.value) == message
    with pytest.raises(TypeError):
        client.upload(f, "purpose")
    with pytest.raises(TypeError):
        client.upload(42, purpose="p")
    with pytest.raises(TypeError) as err:
        client.upload(f, purpose="p", metadata={"y": object()})
    assert "JSON serializable" in str(err.value)
    client.endpoint = ""
    with pytest.raises(FileUploadError) as err:
        client.upload(tmp_path / "missing", purpose="p")
    assert type(err.value) is FileUploadError and str(err.value) == "缺少 QUARLO_FILE_UPLOAD_ENDPOINT"
    client.endpoint = "/v1/file/upload"
    with pytest.raises(FileUploadError) as err:
        client.upload(tmp_path / "missing.xlsx", purpose="p")
    assert str(err.value) == f"上传文件不存在：{tmp_path / 'missing.xlsx'}"
    with pytest.raises(IsADirectoryError):
        client.upload(tmp_path, purpose="p")
    assert backend.requests == []


def test_upload_answer_failures_arrive_as_the_family(backend, tmp_path):
    f = tmp_path / "a.csv"
    f.write_text("a,b\n")
    client = FileUploadClient(jwt="t")
    for status, body, cls, message in [
        (200, {"code": 0, "data": {"url": " "}}, FileUploadBadJsonError, "文件上传响应缺少下载链接"),
        (413, {"message": "too large"}, FileUploadHttpError, "too large"),
        (200, {"code": 500, "msg": "oss down"}, FileUploadBusinessError, "oss down"),
    ]:
        backend.route("POST", UPLOAD, status=status, json=body)
        with pytest.raises(cls) as err:
            client.upload(f, purpose="p")
        assert str(err.value) == message and isinstance(err.value, FileUploadError)


def test_redirect_is_read_not_followed(backend, tmp_path):
    backend.route("POST", UPLOAD, status=302, headers={"Location": "/moved"}, json={"code": 0, "url": "https://r"})
    backend.route("POST", "/moved", json={"code": 0, "url": "https://followed"})
    f = tmp_path / "a.txt"
    f.write_text("x")
    assert FileUploadClient(jwt="t").upload(f, purpose="p").url == "https://r"
    assert [r.path for r in backend.requests] == [UPLOAD]


def test_time_out_and_refused_connection_arrive_unchanged(backend, tmp_path, monkeypatch):
    backend.route("POST", UPLOAD, hang=True)
    monkeypatch.setattr(dromet, "DEFAULT_TIMEOUT", 0.3)
    f = tmp_path / "a.txt"
    f.write_text("x")
    with pytest.raises(httpx.ReadTimeout):
        FileUploadClient(jwt="t").upload(f, purpose="p")
    with pytest.raises(httpx.ConnectError):
        FileUploadClient(jwt="t", endpoint="http://127.0.0.1:9/up").upload(f, purpose="p")


def test_the_file_is_closed_whatever_happens(backend, tmp_path, monkeypatch):
    opened = []
    real_post = httpx.post

    def post(*args, **kwargs):
        fh = next(iter(kwargs["files"].values()))[1]
        opened.append(fh)
        if len(opened) == 2:
            raise httpx.ConnectError("down")
        return real_post(*args, **kwargs)

    monkeypatch.setattr(dromet.httpx, "post", post)
    backend.route("POST", UPLOAD, json=OK)
    f = tmp_path / "a.txt"
    f.write_text("x")
    FileUploadClient(jwt="t").upload(f, purpose="p")
    with pytest.raises(httpx.ConnectError):
        FileUploadClient(jwt="t").upload(f, purpose="p")
    assert [fh.closed for fh in opened] == [True, True]
