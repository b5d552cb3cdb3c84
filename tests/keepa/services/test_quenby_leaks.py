import asyncio

from support.keepa import API_KEY
from support.leaks import assert_no_leak
from quarlo.keepa.api import scenarios
from quarlo.keepa.domain.exceptions import KeepaApiError
from quarlo.keepa.domain.models import KeepaExportResult, KeepaScenarioRequest
from quarlo.keepa.services import quenby

RESPONSE = {"products": [], "asinList": ["B1", "B2", 3], "tokensLeft": 5, "searchInsights": {}}


class Client:
    def __init__(self, answer):
        self.answer = answer

    async def token_status(self):
        if isinstance(self.answer, BaseException):
            raise self.answer
        return self.answer


def finish(coro):
    try:
        coro.send(None)
    except StopIteration as done:
        return done.value
    raise AssertionError("the coroutine suspended")


def test_pure_steps_keep_nothing():
    def steps():
        quenby.extract_rows(RESPONSE)
        quenby.raw_response_to_export_rows(RESPONSE)
        quenby.raw_response_to_export_rows({"deals": {"dr": []}})
        quenby.extract_quota({"tokensLeft": 1, "x": 2})
        quenby._build_quota_warning(before_quota={"tokensLeft": "abc"}, estimated_tokens=1, reserve_tokens=1)
        quenby._build_quota_warning(before_quota={"tokensLeft": 0}, estimated_tokens=1.5, reserve_tokens=1)
        quenby._build_target_label("product", {"asins": ["B0 1", "B2"]})
        quenby._sanitize_filename_part("  名 x--y ")
        warnings = []
        finish(quenby._safe_token_status(Client(KeepaApiError("no")), warnings))
        finish(quenby._safe_token_status(Client({"tokensLeft": 1}), warnings))
        try:
            quenby._normalize_export_format("csv")
        except Exception:
            pass

    assert_no_leak(steps)


def test_a_run_keeps_nothing(monkeypatch, settings, keepa_client, tmp_path):
    def export(**kwargs):
        return KeepaExportResult("x.xlsx", "x.xlsx", "xlsx", "m", [], 0)

    def upload(*, warnings, **kwargs):
        warnings.append({"stage": "file_upload", "error": {"message": f"key={API_KEY}", "more": (API_KEY, [1])}})

    written = []
    # Files are left out: each fsync would make the rounds slow.
    monkeypatch.setattr(quenby, "_write_json", lambda path, payload: written.append(path) or written.clear())
    monkeypatch.setattr(quenby, "export_rows_to_xlsx", export)
    monkeypatch.setattr(quenby, "_upload_export_if_enabled", upload)
    keepa_client.responses = {"/seller": RESPONSE}
    manager = quenby.KeepaApiManager(settings=settings)
    request = KeepaScenarioRequest("seller", {}, job_id="leak")

    def one_run():
        keepa_client.calls.clear()
        scenarios.calls.clear()
        manager.api_key_provider.calls.clear()
        keepa_client.statuses = [KeepaApiError(f"key={API_KEY}")]
        asyncio.run(manager.run(request))

    assert_no_leak(one_run, rounds=200)
