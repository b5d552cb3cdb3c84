import httpx
import pytest

from quarlo.shared.http import extract_error_message, parse_remote_response
from quarlo.shared.hastrel import (
    IntegrationAccountBadJsonError as BadJson,
    IntegrationAccountBusinessError as Business,
    IntegrationAccountHttpError as Http,
)

CLASSES = dict(http_error_cls=Http, business_error_cls=Business, bad_json_error_cls=BadJson)


def answer(server, status, body):
    server.route("GET", "/r", status=status, body=body if isinstance(body, (str, bytes)) else b"",
                 json=None if isinstance(body, (str, bytes)) else body)
    return httpx.get(server.url + "/r")


@pytest.mark.parametrize("status, body, cls, message, attrs", [
    (502, "<html>bad gateway</html>", BadJson, "远端返回了无法解析的 JSON", {}),
    (204, "", BadJson, "远端返回了无法解析的 JSON", {}),
    (200, "", BadJson, "远端返回了无法解析的 JSON", {}),
    (404, {"msg": "  not here \t"}, Http, "not here", {"status_code": 404}),
    (500, {"code": 500, "message": "   "}, Http, "远端请求失败，HTTP 500", {"status_code": 500}),
    (500, [1, 2], Http, "远端请求失败，HTTP 500", {"status_code": 500}),
    (400, {"msg": 7, "message": None, "error": " bad input "}, Http, "bad input", {"status_code": 400}),
    (200, [1, 2], BadJson, "远端返回结构不是 JSON 对象", {}),
    (200, "\"text\"", BadJson, "远端返回结构不是 JSON 对象", {}),
    (200, "null", BadJson, "远端返回结构不是 JSON 对象", {}),
    (200, {"code": "200"}, Business, "远端业务执行失败", {"business_code": "200"}),
    (200, {"code": "0"}, Business, "远端业务执行失败", {"business_code": "0"}),
    (200, {"code": True}, Business, "远端业务执行失败", {"business_code": True}),
    (200, {"code": 201}, Business, "远端业务执行失败", {"business_code": 201}),
    (200, {"code": 401, "msg": 5, "message": "  login expired "}, Business, "login expired", {"business_code": 401}),
    # A redirect is an ordinary answer here.
    (302, {"code": 3, "msg": "moved"}, Business, "moved", {"business_code": 3}),
])
def test_failed_answers_raise_the_callers_classes(server, status, body, cls, message, attrs):
    with pytest.raises(cls) as err:
        parse_remote_response(answer(server, status, body), **CLASSES)
    assert type(err.value) is cls and str(err.value) == message
    for name, value in attrs.items():
        got = getattr(err.value, name)
        assert got == value and type(got) is type(value)
    if message == "远端返回了无法解析的 JSON":
        assert isinstance(err.value.__cause__, ValueError)
    else:
        assert err.value.__cause__ is None


@pytest.mark.parametrize("body", [{}, {"code": None}, {"code": 0}, {"code": 200}, {"code": 200.0},
                                  {"code": False}, {"code": 0, "data": {"x": [1]}, "msg": "ignored"}])
def test_successful_envelopes_are_returned_whole(server, body):
    assert parse_remote_response(answer(server, 200, body), **CLASSES) == body


def test_class_arguments_are_keyword_only_and_checked_before_the_answer_is_read():
    class Unread:
        def json(self):
            raise AssertionError("read")

    with pytest.raises(TypeError):
        parse_remote_response(Unread(), Http, Business, BadJson)
    with pytest.raises(TypeError):
        parse_remote_response(Unread(), http_error_cls=Http, business_error_cls=Business)
    for name in CLASSES:
        wrong = dict(CLASSES, **{name: Http(404, "x") if name != "bad_json_error_cls" else None})
        with pytest.raises(TypeError) as err:
            parse_remote_response(Unread(), **wrong)
        assert name in str(err.value)


def test_any_object_with_status_code_and_json_is_an_answer():
    class Answer:
        status_code = 200

        def json(self):
            return {"code": 0, "data": 1}

    assert parse_remote_response(Answer(), **CLASSES) == {"code": 0, "data": 1}


@pytest.mark.parametrize("payload, expected", [
    ({"msg": "   ", "error": "boom"}, "boom"),
    ({"msg": "\u3000first\n", "message": "second"}, "first"),
    ({"msg": 1, "message": ["x"], "error": {"a": 1}}, None),
    ({}, None),
])
def test_error_message_is_the_first_nonblank_text(payload, expected):
    assert extract_error_message(payload) == expected
    assert extract_error_message(payload=payload) == expected


@pytest.mark.parametrize("payload", [None, [], type("D", (dict,), {})()])
def test_error_message_wants_exactly_a_dict(payload):
    with pytest.raises(TypeError) as err:
        extract_error_message(payload)
    assert str(err.value).startswith("payload must be dict")
