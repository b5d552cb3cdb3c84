"""The collector's class, constructor and entry points, without a browser:
the page context is a recording stand-in and the flows are subclass
methods, so the order of what the entry points do is seen exactly."""

import asyncio
import gc
import sys
import warnings
from pathlib import Path

import pytest

from quarlo.seller_sprite_legacy.domain.models import SellerSpriteCollectOptions

OPTIONS = SellerSpriteCollectOptions(keyword="earbuds", url="https://www.sellersprite.com/v3/keyword-miner")
SECRET = "pw-never-shown"


class RecordingPage:
    url = "https://www.sellersprite.com/v3/keyword-miner"


class PageContextStandIn:
    """Records how it is entered and left; optionally fails either step."""

    def __init__(self, log, enter_error=None, exit_error=None):
        self.log, self.enter_error, self.exit_error = log, enter_error, exit_error
        self.page = RecordingPage()

    async def __aenter__(self):
        self.log.append("enter")
        if self.enter_error:
            raise self.enter_error
        return self.page

    async def __aexit__(self, exc_type, exc, tb):
        self.log.append(("exit", exc_type, exc))
        if self.exit_error:
            raise self.exit_error


@pytest.fixture
def recorded(scraper_module, profile_config):
    """A collector whose page context and flows record their calls."""
    log = []

    class Recorded(scraper_module.SellerSpriteScraper):
        context_kwargs = {}
        flow_result = None
        flow_error = None
        flow_gate = None

        def _browser_page(self):
            log.append("browser_page")
            return PageContextStandIn(log, **self.context_kwargs)

        async def _flow(self, name, page, kwargs):
            log.append((name, page, kwargs))
            if self.flow_gate:
                await self.flow_gate.wait()
            if self.flow_error:
                raise self.flow_error
            return self.flow_result

        async def _collect_section_with_page(self, page, **kwargs):
            return await self._flow("section", page, kwargs)

        async def _collect_all_sections_with_page(self, page, **kwargs):
            return await self._flow("all", page, kwargs)

        async def _collect_keyword_reverse_with_page(self, page, **kwargs):
            return await self._flow("reverse", page, kwargs)

    collector = Recorded()
    collector.flow_result = {"files": {}, "errors": []}
    return collector, log


def test_constructor_defaults_and_the_profile_folder(scraper_module, profile_config):
    first, second = scraper_module.SellerSpriteScraper(), scraper_module.SellerSpriteScraper()
    assert (first.headless, first.timeout_ms) == (False, 120000)
    assert first.profile_dir == second.profile_dir == profile_config / "seller_sprite" / "browser_profile"
    assert isinstance(first.captcha_detector, scraper_module.SellerSpriteCaptchaDetector)
    assert not profile_config.exists()


@pytest.mark.parametrize("headless, timeout_ms, expected", [
    (1, 2500.9, (True, 2500)),
    ("", True, (False, 1)),
    ([0], -7.9, (True, -7)),
])
def test_constructor_takes_truth_values_and_integer_parts(scraper_module, profile_config, headless, timeout_ms,
                                                          expected):
    collector = scraper_module.SellerSpriteScraper(headless=headless, timeout_ms=timeout_ms)
    assert (collector.headless, collector.timeout_ms) == expected
    assert type(collector.headless) is bool and type(collector.timeout_ms) is int


@pytest.mark.parametrize("args, kwargs, message", [
    ((True,), {}, "takes 1 positional argument but 2 were given"),
    ((), {"timeout_ms": "3000"}, "timeout_ms must be int, not str"),
    ((), {"timeout_ms": None}, "timeout_ms must be int, not NoneType"),
    ((), {"headles": True}, "unexpected keyword argument 'headles'"),
])
def test_constructor_refuses_wrong_calls(scraper_module, args, kwargs, message):
    with pytest.raises(TypeError, match=message):
        scraper_module.SellerSpriteScraper(*args, **kwargs)


def test_constants_are_read_through_the_object(scraper_module, profile_config):
    cls = scraper_module.SellerSpriteScraper
    assert cls.LOGIN_URL == "https://www.sellersprite.com/w/user/login?callback=/v3/keyword-miner"
    assert (cls.KEYWORD_MINING_URL, cls.KEYWORD_REVERSE_URL) == (
        "https://www.sellersprite.com/v3/keyword-miner", "https://www.sellersprite.com/v3/keyword-reverse")
    assert list(cls.SITE_LABELS) == ["us", "jp", "uk", "de", "fr", "it", "es", "ca", "mx", "in", "br", "au", "ae"]
    assert cls.SITE_LABELS["ae"] == "阿联酋" and cls.PERIOD_LABELS == {"30d": "最近30天"}
    assert list(cls.TREND_TABS.values()) == ["搜索趋势", "Google Trends", "ABA集中度", "PPC竞价", "市场分析"]
    assert (cls.DEFAULT_WAIT_MS, cls.TREND_ARCHIVE_SELECTOR) == (3000, "#search-anlysis-drawer-echarts-trends")

    class Sub(cls):
        DEFAULT_WAIT_MS = 5

    one, other = cls(), Sub()
    one.LOGIN_URL = "http://x.localhost/login"
    assert (one.LOGIN_URL, cls().LOGIN_URL) == ("http://x.localhost/login", cls.LOGIN_URL)
    assert other.DEFAULT_WAIT_MS == 5
    # The constructor's default was taken when the class was made.
    saved = cls.DEFAULT_TIMEOUT_MS
    try:
        cls.DEFAULT_TIMEOUT_MS = 1
        assert cls().timeout_ms == 120000
    finally:
        cls.DEFAULT_TIMEOUT_MS = saved


def test_host_names_are_looked_up_at_each_use(scraper_module, monkeypatch, tmp_path):
    class Detector:
        pass

    monkeypatch.setattr(scraper_module, "CONFIG_DIR", tmp_path / "elsewhere")
    monkeypatch.setattr(scraper_module, "SellerSpriteCaptchaDetector", Detector)
    collector = scraper_module.SellerSpriteScraper()
    assert collector.profile_dir == tmp_path / "elsewhere" / "seller_sprite" / "browser_profile"
    assert isinstance(collector.captcha_detector, Detector)


# -- argument checks, raised by the call itself -------------------------------

RUN = {"options": OPTIONS, "run_id": "run-1", "run_dir": Path("/nonexistent/run")}
WITH_ACCOUNT = ["collect", "collect_keyword_reverse", "collect_async", "collect_keyword_reverse_async"]
WITHOUT_ACCOUNT = ["collect_frequency", "collect_keyword_mining", "archive_url", "login_status",
                   "collect_frequency_async", "collect_keyword_mining_async", "archive_url_async",
                   "login_status_async"]


class StrSub(str):
    pass


class DictSub(dict):
    pass


def bad_calls():
    for name in WITH_ACCOUNT + WITHOUT_ACCOUNT:
        yield name, (OPTIONS, "run-1", Path("r")), {}, "takes 1 positional argument but 4 were given"
        yield name, (), {"options": OPTIONS, "run_id": "r"}, "missing 1 required keyword-only argument: 'run_dir'"
        yield name, (), {}, "missing 3 required keyword-only arguments: 'options', 'run_id', and 'run_dir'"
        yield name, (), {**RUN, "run_id": None}, "run_id must be str, not NoneType"
        yield name, (), {**RUN, "run_id": StrSub("r")}, "run_id must be str, not StrSub"
    for name in WITH_ACCOUNT:
        yield name, (), {**RUN, "account": ["user", SECRET]}, "account must be dict or None, not list"
        yield name, (), {**RUN, "account": DictSub(password=SECRET)}, "account must be dict or None, not DictSub"
    for name in WITHOUT_ACCOUNT:
        yield name, (), {**RUN, "account": {"password": SECRET}}, "unexpected keyword argument 'account'"
    for name in ["login", "login_async"]:
        yield name, (1,), {}, "takes 1 positional argument but 2 were given"
        yield name, (), {"run_id": "r"}, "unexpected keyword argument 'run_id'"
    yield "_collect_section", (), {"options": OPTIONS, "run_dir": Path("r"), "section": "s",
                                   "response_url_keyword": 3}, "response_url_keyword must be str, not int"
    yield "_collect_section", (), {"options": OPTIONS, "run_dir": Path("r"), "section": None,
                                   "response_url_keyword": "k"}, "section must be str, not NoneType"


@pytest.mark.parametrize("name, args, kwargs, message", list(bad_calls()))
def test_entry_points_refuse_wrong_calls_before_any_browser(recorded, name, args, kwargs, message):
    collector, log = recorded
    with pytest.raises(TypeError) as raised:
        getattr(collector, name)(*args, **kwargs)
    assert message in str(raised.value)
    assert f"SellerSpriteScraper.{name}()" in str(raised.value) or "must be" in str(raised.value)
    assert SECRET not in str(raised.value)
    assert log == []


@pytest.mark.parametrize("url", [
    "file:///etc/passwd", "chrome://settings", "javascript:alert(1)", " JavaScript:alert(1)",
    "data:text/html,<p>x</p>", "www.sellersprite.com/v3/keyword-miner", "",
])
def test_archive_opens_only_web_addresses(recorded, url):
    collector, log = recorded
    options = SellerSpriteCollectOptions(url=url)
    for call in (collector.archive_url, collector.archive_url_async):
        with pytest.raises(ValueError) as raised:
            call(options=options, run_id="r", run_dir=Path("r"))
        assert str(raised.value) == "只能存档 http 或 https 网址"
    assert log == []


# -- what the awaitable entry points do with the page context ------------------

def test_collections_hand_one_page_to_one_flow(recorded):
    collector, log = recorded
    page = None

    def run(name, **kwargs):
        nonlocal page
        log.clear()
        result = asyncio.run(getattr(collector, name)(**kwargs))
        assert result is collector.flow_result
        assert log[0:2] == ["browser_page", "enter"] and log[-1] == ("exit", None, None)
        assert len(log) == 4
        page = log[2][1]
        assert isinstance(page, RecordingPage)
        return log[2][0], log[2][2]

    account = {"username": "u", "password": SECRET}
    assert run("collect_async", **RUN, account=account) == (
        "all", {"options": OPTIONS, "run_dir": RUN["run_dir"], "account": account})
    assert run("collect_async", **{**RUN, "run_id": "another"}) == (
        "all", {"options": OPTIONS, "run_dir": RUN["run_dir"], "account": None})
    assert run("collect_keyword_reverse_async", **RUN, account={}) == (
        "reverse", {"options": OPTIONS, "run_dir": RUN["run_dir"], "account": {}})
    assert run("collect_frequency_async", **RUN) == ("section", {
        "options": OPTIONS, "run_dir": RUN["run_dir"], "section": "frequency", "response_url_keyword": "frequency"})
    assert run("collect_keyword_mining_async", **RUN) == ("section", {
        "options": OPTIONS, "run_dir": RUN["run_dir"], "section": "keyword_mining", "response_url_keyword": "keyword"})


def test_a_failing_flow_leaves_the_page_context_with_its_error(recorded):
    collector, log = recorded
    collector.flow_error = error = LookupError("flow failed")
    with pytest.raises(LookupError) as raised:
        asyncio.run(collector.collect_frequency_async(**RUN))
    assert raised.value is error
    assert log[-1] == ("exit", LookupError, error) and log.count("enter") == 1


def test_a_closing_error_replaces_the_outcome(recorded):
    collector, log = recorded
    collector.context_kwargs = {"exit_error": OSError("close failed")}
    with pytest.raises(OSError, match="close failed"):
        asyncio.run(collector.collect_async(**RUN))
    collector.flow_error = LookupError("flow failed")
    with pytest.raises(OSError, match="close failed") as raised:
        asyncio.run(collector.collect_async(**RUN))
    assert isinstance(raised.value.__context__, LookupError)


def test_a_failed_entry_is_not_left(recorded):
    collector, log = recorded
    error = RuntimeError("launch failed")
    collector.context_kwargs = {"enter_error": error}
    with pytest.raises(RuntimeError) as raised:
        asyncio.run(collector.collect_keyword_reverse_async(**RUN))
    assert raised.value is error and log == ["browser_page", "enter"]


def test_cancelling_closes_the_page_context_first(recorded):
    collector, log = recorded

    async def main():
        collector.flow_gate = asyncio.Event()
        task = asyncio.ensure_future(collector.collect_async(**RUN))
        while len(log) < 3:
            await asyncio.sleep(0)
        task.cancel()
        with pytest.raises(asyncio.CancelledError):
            await task
        assert log[-1][0:2] == ("exit", asyncio.CancelledError)

    asyncio.run(main())


# -- blocking entry points ----------------------------------------------------

def test_blocking_entry_points_run_their_awaitable_by_name(recorded):
    collector, log = recorded
    seen = []

    async def spy(name, **kwargs):
        seen.append((name, kwargs))
        return {"ran": name}

    for name in WITH_ACCOUNT[:2] + WITHOUT_ACCOUNT[:4] + ["login"]:
        setattr(collector, f"{name}_async", lambda _n=name, **kw: spy(_n, **kw))
    assert collector.collect(**RUN) == {"ran": "collect"}
    assert seen.pop() == ("collect", {**RUN, "account": None})
    assert collector.collect_keyword_reverse(**RUN, account={}) == {"ran": "collect_keyword_reverse"}
    assert seen.pop() == ("collect_keyword_reverse", {**RUN, "account": {}})
    for name in WITHOUT_ACCOUNT[:4]:
        assert getattr(collector, name)(**RUN) == {"ran": name}
        assert seen.pop() == (name, RUN)
    assert collector.login() == {"ran": "login"} and seen.pop() == ("login", {})


def test_blocking_entry_points_pass_errors_on(recorded):
    collector, _ = recorded
    collector.flow_error = error = KeyError("inner")
    with pytest.raises(KeyError) as raised:
        collector.collect_frequency(**RUN)
    assert raised.value is error


def test_blocking_entry_point_inside_a_running_loop(recorded):
    collector, log = recorded

    async def main():
        with pytest.raises(RuntimeError, match="cannot be called from a running event loop"):
            collector.collect(**RUN)

    with warnings.catch_warnings():
        warnings.simplefilter("error")
        asyncio.run(main())
        gc.collect()
    assert log == []


# -- Playwright loaded when a browser is first opened --------------------------

def test_missing_playwright_is_a_dependency_error(scraper_module, profile_config, monkeypatch):
    monkeypatch.setitem(sys.modules, "playwright", None)
    monkeypatch.setitem(sys.modules, "playwright.async_api", None)
    collector = scraper_module.SellerSpriteScraper()
    with pytest.raises(scraper_module.SellerSpriteDependencyError) as raised:
        collector._browser_page()
    assert str(raised.value) == (
        "缺少 playwright 依赖，请安装 `pip install quarlo` 并执行 `python -m playwright install chromium --no-shell`")
    assert isinstance(raised.value.__cause__, ModuleNotFoundError)
    with pytest.raises(scraper_module.SellerSpriteDependencyError):
        collector.login_status(options=OPTIONS, run_id="r", run_dir=profile_config / "run")
    assert not profile_config.exists()


def test_a_playwright_without_its_async_entry_is_not_a_dependency_error(scraper_module, profile_config, monkeypatch):
    import types

    monkeypatch.setitem(sys.modules, "playwright.async_api", types.ModuleType("playwright.async_api"))
    with pytest.raises(ImportError, match="cannot import name 'async_playwright'") as raised:
        scraper_module.SellerSpriteScraper()._load_playwright()
    assert not isinstance(raised.value, scraper_module.SellerSpriteDependencyError)


# -- references -----------------------------------------------------------------

def test_entry_points_keep_no_references(scraper_module, profile_config):
    result, options, run_dir, account, page = {"files": {}}, object(), object(), {"username": "u"}, object()

    class Quiet:
        async def __aenter__(self):
            return page

        async def __aexit__(self, *exc):
            return None

    class Collector(scraper_module.SellerSpriteScraper):
        def _browser_page(self):
            return Quiet()

        async def _collect_section_with_page(self, page, **kwargs):
            return result

        async def _collect_all_sections_with_page(self, page, **kwargs):
            raise LookupError("flow failed")

    collector = Collector()

    def to_end(coro):
        try:
            coro.send(None)
        except StopIteration as stop:
            assert stop.value is result
            return
        except LookupError:
            return
        raise AssertionError("the stand-ins never suspend")

    def roads():
        to_end(collector.collect_keyword_mining_async(options=options, run_id="r", run_dir=run_dir))
        to_end(collector.collect_async(options=options, run_id="r", run_dir=run_dir, account=account))
        collector.collect_frequency_async(options=options, run_id="r", run_dir=run_dir).close()
        try:
            collector.collect(options=options, run_id=1, run_dir=run_dir, account=account)
        except TypeError:
            pass

    watched = (collector, result, options, run_dir, account, page)
    roads()
    gc.collect()
    before = [sys.getrefcount(o) for o in watched]
    for _ in range(100):
        roads()
    gc.collect()
    assert [sys.getrefcount(o) for o in watched] == before
