"""The SellerSprite web collector in a headless Chromium against a local
stand-in of the site: the login status of a new profile, the interactive
login answered on standard input, the status again (the profile keeps the
login), one page archived, and one full collection of the keyword miner
with the trend details of its first keyword."""

import contextlib
import os
import sys
import time
from pathlib import Path

TITLE = "SellerSprite collector: login, page archive and a full collection in a real browser"


class _UserAtTheKeyboard:
    """Standard input of a user who logs in in the browser window, then
    presses Enter."""

    def __init__(self, demo, site):
        self.demo, self.site = demo, site

    def fileno(self):
        raise OSError("not a terminal")

    def readline(self, *args):
        self.site.complete_login()
        self.site.manual_login_done.wait(20)
        print(flush=True)
        self.demo.show("user", "logged in in the browser window and pressed Enter")
        return "\n"


def run(demo):
    tests = Path(__file__).resolve().parents[2] / "tests"
    sys.path.insert(0, str(tests))
    from support import chromium
    from support import sellersprite_pages  # noqa: F401  (the keyword-miner and keyword-reverse pages)
    from support.sellersprite_site import SellerSpriteSite

    if not chromium.SYSTEM_CHROMIUM.exists():
        demo.show("skipped", f"Debian's Chromium is not installed ({chromium.SYSTEM_CHROMIUM})")
        return
    os.environ.update(chromium.browsers_path(demo.root / "browsers", chromium.new_mark()))

    from quarlo.seller_sprite_legacy.domain.models import SellerSpriteCollectOptions
    from quarlo.seller_sprite_legacy.scraping import scraper as module

    module.CONFIG_DIR = demo.config_dir
    with SellerSpriteSite() as site:
        collector = site.point(module.SellerSpriteScraper(headless=True, timeout_ms=20000))
        demo.show("site", site.base_url)
        demo.show("profile", collector.profile_dir)
        run_dir = demo.root / "seller-sprite-run"
        options = SellerSpriteCollectOptions(url=site.url("/v3/keyword-reverse"))

        status = collector.login_status(options=options, run_id="demo", run_dir=run_dir)
        demo.show("logged in before", status["logged_in"])

        site.state.watch_manual_login = True
        saved = sys.stdin
        sys.stdin = _UserAtTheKeyboard(demo, site)
        try:
            sys.stdout.write("  prompt: ")
            login = collector.login()
        finally:
            sys.stdin = saved
        demo.show("login", login)

        status = collector.login_status(options=options, run_id="demo", run_dir=run_dir)
        demo.show("logged in after, in a new browser", status["logged_in"])

        archived = collector.archive_url(options=options, run_id="demo", run_dir=run_dir)
        page = archived["files"]["archive_html"]
        demo.show("archived", f"{page.relative_to(demo.root)} ({page.stat().st_size} bytes)")
        demo.show("captcha shown", archived["captcha_required"])

        collector.DEFAULT_WAIT_MS = 1000
        options = SellerSpriteCollectOptions(keyword="wireless earbuds", site="us", period="30d",
                                             frequency_phrase_count=2, trend_limit=1, trend_tabs="ppc")
        with _waits() as waited:
            started = time.monotonic()
            result = collector.collect(options=options, run_id="demo", run_dir=run_dir)
            took = time.monotonic() - started
        for section in ("frequency", "keyword_mining"):
            items = result[section]["data"]["items"]
            demo.show(f"section {section}", f"{len(items)} rows, first {items[0]}")
        demo.show("missing sections", result["missing_sections"])
        for detail in result["trend_details"]:
            for tab in detail["tabs"]:
                demo.show(f"trend of {detail['keyword']!r}",
                          f"{tab['tab']}: {tab['response_count']} responses in {tab['section']}")
        for label, path in result["files"].items():
            demo.show(f"file {label}", path.relative_to(demo.root))
        rest = took - waited["pauses"] - waited["idle"]
        demo.show("time of the collection",
                  f"{took:.2f} s: {waited['pauses']:.2f} s fixed pauses, {waited['idle']:.2f} s waiting for the "
                  f"site's network to go idle, {rest:.2f} s the rest ({rest / took:.0%})")


@contextlib.contextmanager
def _waits():
    """The time spent in the collector's fixed page pauses and in its waits
    for the network to go idle."""
    from playwright.async_api import Page

    waited = {"pauses": 0.0, "idle": 0.0}
    originals = {"pauses": Page.wait_for_timeout, "idle": Page.wait_for_load_state}

    def timed(kind):
        async def call(self, *args, **kwargs):
            started = time.monotonic()
            try:
                return await originals[kind](self, *args, **kwargs)
            finally:
                waited[kind] += time.monotonic() - started
        return call

    Page.wait_for_timeout, Page.wait_for_load_state = timed("pauses"), timed("idle")
    try:
        yield waited
    finally:
        Page.wait_for_timeout, Page.wait_for_load_state = originals["pauses"], originals["idle"]
