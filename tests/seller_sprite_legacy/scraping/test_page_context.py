"""The page context against a recording Playwright stand-in: the exact
launch, the page it hands out, and that nothing it started outlives a
failure. The real browser runs the same paths in test_scraper_browser."""

import asyncio
import stat
import sys
import types

import pytest


class Driver:
    def __init__(self, log, fail, pages):
        self.log, self.fail, self.pages = log, fail, pages
        self.chromium = self

    async def launch_persistent_context(self, *args, **kwargs):
        self.log.append(("launch", args, kwargs))
        if self.fail == "launch":
            raise RuntimeError("launch failed")
        return Context(self.log, self.fail, self.pages)

    async def stop(self):
        self.log.append("stop")
        if self.fail == "stop":
            raise RuntimeError("stop failed")


class Context:
    def __init__(self, log, fail, pages):
        self.log, self.fail, self.pages = log, fail, list(pages)

    async def new_page(self):
        self.log.append("new_page")
        if self.fail == "new_page":
            raise RuntimeError("no page")
        return "new page"

    async def close(self):
        self.log.append("close")
        if self.fail == "close":
            raise OSError("close failed")


@pytest.fixture
def playwright(monkeypatch):
    """Installs a stand-in playwright.async_api; returns its call log and
    settings (`fail`: the step that raises, `pages`: those already open)."""
    log = []
    settings = types.SimpleNamespace(fail=None, pages=[], log=log, starting=None)

    class Manager:
        async def start(self):
            log.append("start")
            if settings.starting:
                await settings.starting.wait()
            if settings.fail == "start":
                raise RuntimeError("no driver")
            return Driver(log, settings.fail, settings.pages)

    module = types.ModuleType("playwright.async_api")
    module.async_playwright = lambda: Manager()
    monkeypatch.setitem(sys.modules, "playwright.async_api", module)
    return settings


@pytest.fixture
def collector(scraper_module, profile_config):
    return scraper_module.SellerSpriteScraper(headless=1)


async def enter_and_leave(collector, body=None):
    async with collector._browser_page() as page:
        if body:
            await body(page)
        return page


def test_entry_launches_exactly_the_persistent_context(playwright, collector, profile_config):
    page = asyncio.run(enter_and_leave(collector))
    assert page == "new page"
    assert playwright.log == ["start", ("launch", (), {
        "user_data_dir": str(profile_config / "seller_sprite" / "browser_profile"),
        "headless": True,
        "channel": "chromium",
        "viewport": {"width": 1440, "height": 900},
        "locale": "zh-CN",
    }), "new_page", "close", "stop"]
    for folder in (profile_config / "seller_sprite", collector.profile_dir):
        assert stat.S_IMODE(folder.stat().st_mode) == 0o700


def test_a_context_with_pages_hands_out_its_first(playwright, collector):
    playwright.pages = ["first", "second"]
    context = collector._browser_page()
    assert asyncio.run(enter_and_leave_context(context)) == "first"
    assert "new_page" not in playwright.log
    assert context.page == "first" and context.outer is collector
    assert context.context.pages == ["first", "second"]


async def enter_and_leave_context(context):
    async with context as page:
        return page


def test_an_existing_profile_folder_keeps_its_mode(playwright, collector):
    collector.profile_dir.mkdir(parents=True, mode=0o755)
    collector.profile_dir.chmod(0o755)
    asyncio.run(enter_and_leave(collector))
    assert stat.S_IMODE(collector.profile_dir.stat().st_mode) == 0o755


def test_a_profile_path_taken_by_a_file_fails_the_entry(playwright, collector):
    collector.profile_dir.parent.mkdir(parents=True)
    collector.profile_dir.write_text("not a folder")
    with pytest.raises(FileExistsError):
        asyncio.run(enter_and_leave(collector))
    assert playwright.log == ["start", "stop"]


@pytest.mark.parametrize("fail, error, log", [
    ("start", RuntimeError, ["start"]),
    ("launch", RuntimeError, ["start", "launch", "stop"]),
    ("new_page", RuntimeError, ["start", "launch", "new_page", "close", "stop"]),
])
def test_a_failed_entry_releases_what_it_started(playwright, collector, fail, error, log):
    playwright.fail = fail
    with pytest.raises(error):
        asyncio.run(enter_and_leave(collector))
    assert [step if isinstance(step, str) else step[0] for step in playwright.log] == log


def test_the_body_error_goes_on_after_close_and_stop(playwright, collector):
    async def body(page):
        raise LookupError("in the body")

    with pytest.raises(LookupError, match="in the body"):
        asyncio.run(enter_and_leave(collector, body))
    assert playwright.log[-2:] == ["close", "stop"]


def test_the_driver_stops_when_closing_fails(playwright, collector):
    playwright.fail = "close"
    with pytest.raises(OSError, match="close failed"):
        asyncio.run(enter_and_leave(collector))
    assert playwright.log[-2:] == ["close", "stop"]


def test_exit_never_swallows(playwright, collector):
    context = collector._browser_page()

    async def main():
        await context.__aenter__()
        return await context.__aexit__(ValueError, ValueError("x"), None)

    assert asyncio.run(main()) is None
    # The fields stay as they were; a context is not entered again.
    assert context.playwright is not None and context.page == "new page"


def test_a_cancellation_while_the_driver_starts_stops_that_driver(playwright, collector):
    async def main():
        playwright.starting = asyncio.Event()
        task = asyncio.ensure_future(enter_and_leave(collector))
        while "start" not in playwright.log:
            await asyncio.sleep(0)
        task.cancel()
        await asyncio.sleep(0)
        assert not task.done()  # it waits for the driver it began
        playwright.starting.set()
        with pytest.raises(asyncio.CancelledError):
            await task

    asyncio.run(main())
    assert playwright.log == ["start", "stop"]
