import asyncio
import gc
import sys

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


def test_a_run_keeps_no_reference_to_what_it_was_given(monkeypatch, settings, keepa_client):
    # Counting references rather than traced memory: the event loops of many
    # runs leave a varying amount in the interpreter's caches.
    exported = KeepaExportResult("x.xlsx", "x.xlsx", "xlsx", "m", [], 0)
    written = []

    def upload(*, warnings, **kwargs):
        warnings.append({"stage": "file_upload", "error": {"message": f"key={API_KEY}", "more": (API_KEY, [1])}})

    # Files are left out: each one is flushed to disk, which makes rounds slow.
    monkeypatch.setattr(quenby, "_write_json", lambda path, payload: written.append(payload))
    monkeypatch.setattr(quenby, "export_rows_to_xlsx", lambda **kwargs: exported)
    monkeypatch.setattr(quenby, "_upload_export_if_enabled", upload)
    keepa_client.responses = {"/seller": RESPONSE}
    manager = quenby.KeepaApiManager(settings=settings)
    request = KeepaScenarioRequest("seller", {"seller": "A1"}, job_id="leak", force=True)
    watched = [manager, request, request.params, settings, exported, keepa_client, quenby.KeepaApiManager]

    def runs(n):
        for _ in range(n):
            keepa_client.calls.clear()
            scenarios.calls.clear()
            manager.api_key_provider.calls.clear()
            written.clear()
            keepa_client.statuses = [KeepaApiError(f"key={API_KEY}"), {"tokensLeft": 0}]
            asyncio.run(manager.run(request))
        gc.collect()
        return [sys.getrefcount(o) for o in watched]

    before = runs(5)
    assert runs(50) == before
