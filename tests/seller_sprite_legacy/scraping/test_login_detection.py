"""Whether a page looks logged in: real pages of the fake site in one
browser, and stand-in pages for the failures that are judged, not raised."""

import asyncio

import pytest

from support.sellersprite_site import Response


def test_pages_of_the_site_judged_in_a_real_browser(scraper, site):
    from playwright.async_api import async_playwright

    site.route("GET", "/welcome", lambda site, request: Response(
        body='<p>欢迎回来</p><span style="display:none">未登录</span>'))

    cases = [  # (how a logged-out visitor is shown, page), judged logged in
        (("text", "/v3/keyword-miner"), False),
        (("guest", "/v3/keyword-reverse"), False),
        (("text", "/w/user/login?callback=/v3/keyword-miner"), False),
        (("text", "/welcome"), True),
    ]

    async def main():
        async with async_playwright() as playwright:
            browser = await playwright.chromium.launch(channel="chromium", headless=True)
            try:
                pages = []
                for (state, path), _ in cases:
                    site.state.logged_out = state
                    page = await browser.new_page()
                    await page.goto(site.url(path))
                    pages.append(page)
                return await asyncio.gather(*(scraper._detect_logged_in(page) for page in pages))
            finally:
                await browser.close()

    assert asyncio.run(main()) == [expected for _, expected in cases]


class StandInPage:
    """A page whose network never idles and whose probes fail as asked.
    `idle` is an exception class: an instance raised again would keep, in
    its traceback, the frames of every run that raised it."""

    def __init__(self, url="https://www.sellersprite.com/v3/keyword-miner", probe=None, idle=None):
        self.url, self.probe, self.idle = url, probe, idle
        self.calls = []

    async def wait_for_load_state(self, state, *, timeout):
        self.calls.append(("wait_for_load_state", state, timeout))
        if self.idle:
            raise self.idle("Timeout 10000ms exceeded")

    async def wait_for_timeout(self, ms):
        self.calls.append(("wait_for_timeout", ms))

    def get_by_text(self, text):
        page = self

        class Locator:
            @property
            def first(self):
                return self

            async def is_visible(self, *, timeout):
                page.calls.append(("is_visible", text, timeout))
                return page.probe(text)

        return Locator()


def refuse(text):
    raise RuntimeError("target closed")


@pytest.mark.parametrize("page, expected, probes", [
    # A network that never idles is only waited for.
    (StandInPage(idle=TimeoutError, probe=lambda t: False), True, ["未登录", "游客"]),
    (StandInPage(probe=lambda t: t == "未登录"), False, ["未登录"]),
    (StandInPage(probe=lambda t: t == "游客"), False, ["未登录", "游客"]),
    # Probes that fail count as text not shown.
    (StandInPage(probe=refuse), True, ["未登录", "游客"]),
    (StandInPage(url="https://www.sellersprite.com/w/user/login?x=1", probe=refuse), False, []),
])
def test_detection_steps(scraper_module, profile_config, page, expected, probes):
    collector = scraper_module.SellerSpriteScraper()
    assert asyncio.run(collector._detect_logged_in(page)) is expected
    assert page.calls[:2] == [("wait_for_load_state", "networkidle", 10000), ("wait_for_timeout", 1000)]
    assert page.calls[2:] == [("is_visible", text, 1000) for text in probes]


def test_detection_lets_interruptions_through(scraper_module, profile_config):
    collector = scraper_module.SellerSpriteScraper()
    with pytest.raises(asyncio.CancelledError):
        asyncio.run(collector._detect_logged_in(StandInPage(idle=asyncio.CancelledError)))

    def cancelled(text):
        raise asyncio.CancelledError()

    with pytest.raises(asyncio.CancelledError):
        asyncio.run(collector._has_visible_text(StandInPage(probe=cancelled), "游客"))
    with pytest.raises(TypeError, match="text must be str, not bytes"):
        collector._has_visible_text(StandInPage(), "游客".encode())
