"""The collector in a real headless Chromium against the fake site."""

import asyncio
import gc
import queue
import json
import stat
import subprocess
import sys
import threading
import time

import pytest

from quarlo.seller_sprite_legacy.domain.models import SellerSpriteCollectOptions
from support import chromium
from support.processes import python, spawn

OPTIONS = SellerSpriteCollectOptions()
PROMPT = "请在打开的浏览器中完成卖家精灵登录，完成后回到终端按回车继续..."

# A child process that runs the blocking interactive login on the site.
LOGIN_CHILD = """
import json, sys
from pathlib import Path
from quarlo.seller_sprite_legacy.scraping import scraper as module
module.CONFIG_DIR = Path(sys.argv[1])
collector = module.SellerSpriteScraper(headless=True, timeout_ms=20000)
collector.KEYWORD_MINING_URL, collector.LOGIN_URL, collector.DEFAULT_WAIT_MS = sys.argv[2], sys.argv[3], 10
try:
    result = collector.login()
except EOFError:
    print("\\nEOFError", flush=True)
    sys.exit(3)
print("\\nRESULT " + json.dumps(result, ensure_ascii=False), flush=True)
"""


def reader(stream) -> queue.Queue:
    """The characters of `stream` as they come, read on a thread."""
    chars = queue.Queue()

    def pump():
        while char := stream.read(1):
            chars.put(char)
        chars.put(None)

    threading.Thread(target=pump, daemon=True).start()
    return chars


def read_until(chars: queue.Queue, text: str, timeout: float = 30) -> str:
    seen = ""
    deadline = time.monotonic() + timeout
    while text not in seen:
        char = chars.get(timeout=max(0.01, deadline - time.monotonic()))
        if char is None:
            break
        seen += char
    return seen


def test_login_status_of_a_fresh_profile(scraper, site, profile_config, tmp_path):
    result = scraper.login_status(options=OPTIONS, run_id="r1", run_dir=tmp_path / "run")
    assert list(result) == ["profile_dir", "current_url", "logged_in", "files", "captcha_required"]
    assert result["profile_dir"] == str(profile_config / "seller_sprite" / "browser_profile")
    assert result["current_url"] == site.url("/v3/keyword-miner")
    assert result["logged_in"] is False and result["captcha_required"] is False
    assert "未登录" in result["files"]["login_status_html"].read_text()
    for folder in (profile_config / "seller_sprite", profile_config / "seller_sprite" / "browser_profile"):
        assert stat.S_IMODE(folder.stat().st_mode) == 0o700


def test_interactive_login_is_kept_by_the_profile(scraper, site, profile_config, tmp_path):
    site.state.watch_manual_login = True
    child = spawn(LOGIN_CHILD, str(profile_config), scraper.KEYWORD_MINING_URL, scraper.LOGIN_URL,
                  stdin=subprocess.PIPE)
    try:
        out = reader(child.stdout)
        assert read_until(out, PROMPT) == PROMPT
        # The user logs in in the window while the prompt waits.
        site.complete_login()
        assert site.manual_login_done.wait(20)
        child.stdin.write("done, whatever I type\n")
        child.stdin.close()
        assert child.wait(30) == 0, child.stderr.read()
        rest = read_until(out, "\n", 5) + read_until(out, "\n", 5)
    finally:
        child.kill()
        child.wait()
        child.stdout.close()
        child.stderr.close()
    result = json.loads(rest.split("RESULT ", 1)[1])
    assert result == {"profile_dir": str(scraper.profile_dir), "current_url": site.url("/v3/keyword-miner"),
                      "logged_in": True}
    assert [r.path for r in site.requests if r.path.startswith("/v3")] == ["/v3/keyword-miner"]

    # Another process, another browser: the login is in the profile folder.
    status = scraper.login_status(options=OPTIONS, run_id="r2", run_dir=tmp_path / "run")
    assert status["logged_in"] is True and status["current_url"] == site.url("/v3/keyword-miner")


def test_interactive_login_at_the_end_of_input(scraper, site, profile_config):
    child = python(LOGIN_CHILD, str(profile_config), scraper.KEYWORD_MINING_URL, scraper.LOGIN_URL,
                   stdin=subprocess.DEVNULL, check=False)
    assert child.returncode == 3, child.stderr
    assert child.stdout == PROMPT + "\nEOFError\n"
    assert not site.seen("/v3/keyword-miner")


def test_archive_of_a_page_with_a_captcha(scraper, site, tmp_path):
    site.state.captcha = True
    options = SellerSpriteCollectOptions(url=site.url("/v3/keyword-reverse"))
    result = scraper.archive_url(options=options, run_id="r", run_dir=tmp_path / "run")
    assert result == {"files": {"archive_html": tmp_path / "run" / "archive" / "page.html"},
                      "captcha_required": True, "missing_sections": [], "errors": []}
    archived = result["files"]["archive_html"].read_text()
    assert "captcha-box" in archived and "关键词反查" in archived


def test_failures_leave_no_process_or_descriptor(scraper, site, browsers, tmp_path, monkeypatch):
    from playwright.async_api import Error, TimeoutError

    run = {"options": OPTIONS, "run_id": "r", "run_dir": tmp_path / "run"}

    async def main():
        # A browser that is not installed: Playwright names the build it wants.
        with monkeypatch.context() as patch:
            patch.setenv("PLAYWRIGHT_BROWSERS_PATH", str(tmp_path / "no-browsers"))
            with pytest.raises(Error, match=f"chromium-{chromium.chromium_revision()}"):
                await scraper.login_status_async(**run)
        # A profile that another running context holds.
        async with scraper._browser_page():
            with pytest.raises(Error, match="ProcessSingleton"):
                await scraper.login_status_async(**run)
        # Cancelled while the driver or the browser starts, wherever that lands.
        for turns in (1, 30, 100):
            task = asyncio.ensure_future(scraper.login_status_async(**run))
            for _ in range(turns):
                await asyncio.sleep(0.005)
            task.cancel()
            with pytest.raises(asyncio.CancelledError):
                await task
        # Cancelled while its page loads.
        site.state.stalled.add("/v3/keyword-miner")
        task = asyncio.ensure_future(scraper.login_status_async(**run))
        while not site.seen("/v3/keyword-miner"):
            await asyncio.sleep(0.02)
        task.cancel()
        with pytest.raises(asyncio.CancelledError):
            await task
        # An error inside: the page does not load in time.
        scraper.timeout_ms = 300
        with pytest.raises(TimeoutError):
            await scraper.login_status_async(**run)

    fds = chromium.open_fds()
    asyncio.run(main())
    # The site runs in this process: its side of the stalled requests is not
    # the collector's.
    site.release_stalled()
    gc.collect()
    assert chromium.left_behind(browsers.mark) == []
    assert chromium.zombie_children() == []
    assert chromium.settled_fds(fds) == fds


def test_a_headed_browser_under_a_virtual_display(scraper, site, profile_config, tmp_path):
    child = subprocess.run(
        ["xvfb-run", "-a", sys.executable, "-c", """
import sys
from pathlib import Path
from quarlo.seller_sprite_legacy.scraping import scraper as module
from quarlo.seller_sprite_legacy.domain.models import SellerSpriteCollectOptions
module.CONFIG_DIR = Path(sys.argv[1])
collector = module.SellerSpriteScraper(timeout_ms=20000)
collector.KEYWORD_MINING_URL, collector.DEFAULT_WAIT_MS = sys.argv[2], 10
result = collector.login_status(options=SellerSpriteCollectOptions(), run_id="r", run_dir=Path(sys.argv[3]))
print(collector.headless, result["logged_in"], result["captcha_required"])
""", str(profile_config), scraper.KEYWORD_MINING_URL, str(tmp_path / "run")],
        capture_output=True, text=True, timeout=60)
    assert child.returncode == 0, child.stderr
    assert child.stdout == "False False False\n"
