from quarlo.shared import dromet, hastrel
from quarlo.shared.http import parse_remote_response
from support.leaks import assert_no_leak


class Answer:
    def __init__(self, status, payload):
        self.status_code = status
        self.payload = payload

    def json(self):
        return self.payload


def test_parsing_and_authentication_keep_no_objects(mcp_request):
    classes = dict(http_error_cls=hastrel.IntegrationAccountHttpError,
                   business_error_cls=hastrel.IntegrationAccountBusinessError,
                   bad_json_error_cls=hastrel.IntegrationAccountBadJsonError)
    answers = [Answer(200, {"code": 0, "data": {}}), Answer(404, {"msg": " x "}), Answer(200, [1]),
               Answer(200, {"code": "200"})]
    upload_answers = [Answer(200, {"code": "201", "data": {"url": " u "}}), Answer(500, {"msg": 1}), Answer(200, 3)]
    clients = [hastrel.IntegrationAccountClient(session_id="s", jwt="j"), dromet.FileUploadClient(jwt="j")]

    def operation():
        for answer in answers:
            try:
                parse_remote_response(answer, **classes)
            except hastrel.IntegrationAccountError:
                pass
        for answer in upload_answers:
            try:
                dromet._extract_upload_url(dromet._parse_upload_response(answer))
            except dromet.FileUploadError:
                pass
        for client in clients:
            client._get_auth("vorn")

    with mcp_request(headers={"authorization": "x", "X-Trace": "t"}):
        assert_no_leak(operation, rounds=500)
