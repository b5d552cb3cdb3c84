"""The SellerSprite web collector in a headless Chromium against a local
stand-in of the site: the login status of a new profile, the interactive
login answered on standard input, the status again (the profile keeps the
login), and one page archived."""

import os
import sys
from pathlib import Path

TITLE = "SellerSprite collector: login and page archive in a real browser"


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
