"""A Keepa product scenario run as a job against a stand-in Keepa client and a
local upload server: the token check with one refill wait, the job folder's
files, the warnings and the uploaded spreadsheet's address."""

import asyncio

from local_server import LocalServer, QuietHandler

TITLE = "Keepa export runner: a product job"

PRODUCT = {"asin": "B0DEMO0001", "title": "演示商品：不锈钢保温杯", "domainId": 1, "lastUpdate": 7_300_000,
           "brand": "Demo", "offers": [{"sellerId": "A1DEMO", "condition": 1, "isFBA": True}]}


class _UploadServer(LocalServer):
    """Takes any multipart upload and answers with a download address."""

    def __init__(self):
        self.received = []
        server = self

        class Handler(QuietHandler):
            def do_POST(self):
                server.received.append(self.rfile.read(int(self.headers.get("Content-Length") or 0)))
                self.send_json(200, {"code": 0, "data": {"url": f"{server.url}/files/keepa/demo.xlsx"}})

        self._serve(Handler)


def run(demo) -> None:
    from quarlo.keepa.api.client import KeepaApiClient
    from quarlo.keepa.config import KeepaSettings
    from quarlo.keepa.domain.models import KeepaScenarioRequest
    from quarlo.keepa.services import quenby
    from quarlo.shared import dromet

    waits = []

    async def no_sleep(delay, result=None):  # the demo does not really wait for Keepa's refill
        waits.append(delay)
        return result

    KeepaApiClient.reset()
    # Too few tokens at first: the job waits once for the refill, then goes on.
    KeepaApiClient.statuses = [{"tokensLeft": 3, "refillIn": 1500, "refillRate": 20}, {"tokensLeft": 23},
                               {"tokensLeft": 23, "refillIn": 58000}, {"tokensLeft": 22, "refillIn": 57000}]
    KeepaApiClient.responses = {"/product": {"timestamp": 1, "tokensLeft": 22, "products": [PRODUCT]}}
    settings = KeepaSettings(output_dir=demo.root / "keepa-jobs", reserve_tokens=5, api_key="demo-keepa-key")
    saved_url, saved_sleep = dromet.VORN_URL, asyncio.sleep
    with _UploadServer() as server:
        dromet.VORN_URL = server.url
        asyncio.sleep = no_sleep
        try:
            manager = quenby.KeepaApiManager(settings=settings, jwt="demo-login-token")
            request = KeepaScenarioRequest("product", {"asin": PRODUCT["asin"]}, site="us", wait=True)
            result = asyncio.run(manager.run(request))
        finally:
            asyncio.sleep = saved_sleep
            dromet.VORN_URL = saved_url
            KeepaApiClient.reset()
    demo.show("job id", result.job_id)
    demo.show("job folder", result.root_dir)
    for path in sorted(demo.root.joinpath("keepa-jobs", result.job_id).iterdir()):
        demo.show(f"  {path.name}", f"{path.stat().st_size} bytes")
    for warning in result.warnings:
        extra = {k: v for k, v in warning.items() if k not in ("stage", "message")}
        demo.show(f"warning {warning['stage']}", f"{warning['message']} {extra}")
    demo.show("refill wait asked for", f"{waits} s")
    demo.show("rows", f"{result.row_count}; quota before/after {result.quota['before']} / {result.quota['after']}")
    demo.show("uploaded to", result.export.url)
    demo.show("job_status reads back", manager.job_status(result.job_id)["export"]["filename"])
