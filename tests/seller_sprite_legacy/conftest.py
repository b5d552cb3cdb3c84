"""The SellerSprite collector's test bed: Debian's Chromium through
Playwright (never Playwright's own download), a fake site on loopback, and a
collector pointed at it with a profile in a temporary CONFIG_DIR."""

from types import SimpleNamespace

import pytest

from support import chromium
from support.sellersprite_site import SellerSpriteSite


@pytest.fixture(scope="session")
def browser_bed(tmp_path_factory):
    """The browser shims of the session, and the mark of its processes."""
    mark = chromium.new_mark()
    env = chromium.browsers_path(tmp_path_factory.mktemp("browsers"), mark)
    return SimpleNamespace(env=env, mark=mark)


@pytest.fixture(autouse=True)
def browsers(browser_bed, monkeypatch):
    for name, value in browser_bed.env.items():
        monkeypatch.setenv(name, value)
    return browser_bed


@pytest.fixture
def scraper_module():
    from quarlo.seller_sprite_legacy.scraping import scraper

    return scraper


@pytest.fixture
def profile_config(config_dir, monkeypatch, scraper_module):
    """CONFIG_DIR in tmp_path, as the collector module sees it too."""
    monkeypatch.setattr(scraper_module, "CONFIG_DIR", config_dir)
    return config_dir


@pytest.fixture
def site():
    with SellerSpriteSite() as running:
        yield running


@pytest.fixture
def scraper(site, profile_config, scraper_module, browsers):
    """A headless collector on the fake site; nothing it started may
    outlive the test."""
    collector = site.point(scraper_module.SellerSpriteScraper(headless=True, timeout_ms=20000))
    yield collector
    assert chromium.left_behind(browsers.mark) == []
