"""The collector's plain helpers and its payload wait, without a browser."""

import asyncio
import types

import pytest

from quarlo.seller_sprite_legacy.scraping import scraper

ALL_TABS = [("search", "搜索趋势"), ("google", "Google Trends"), ("aba", "ABA集中度"),
            ("ppc", "PPC竞价"), ("market", "市场分析")]


@pytest.fixture
def collector():
    return scraper.SellerSpriteScraper()


@pytest.mark.parametrize("value, expected", [
    ("Wireless Earbuds", "wireless_earbuds"),
    ("--a--b--", "a_b"),
    ("!!!", "keyword"),
    ("", "keyword"),
    ("蓝牙 耳机", "蓝牙_耳机"),
    ("Ⅻ½ ٣", "ⅻ½_٣"),  # numerals of other scripts count as digits
    ("ΣΑΣ", "σασ"),  # each letter lower-cased on its own: no final sigma
    ("x" * 60, "x" * 40),
    ("a" * 39 + " b", "a" * 39 + "_"),  # cut after collapsing, so it may end with "_"
])
def test_slug(collector, value, expected):
    assert collector._slug(value) == expected


@pytest.mark.parametrize("text, expected", [
    ("all", ALL_TABS),
    ("", ALL_TABS),
    ("foo", ALL_TABS),
    ("ALL", ALL_TABS),
    ("Search", ALL_TABS),
    ("ppc, search", [("ppc", "PPC竞价"), ("search", "搜索趋势")]),
    (" aba ,nope,, market", [("aba", "ABA集中度"), ("market", "市场分析")]),
    ("search,search", [("search", "搜索趋势"), ("search", "搜索趋势")]),
])
def test_selected_trend_tabs(collector, text, expected):
    assert collector._selected_trend_tabs(text) == expected


def test_trend_tabs_follow_the_instance_table(collector):
    collector.TREND_TABS = {"one": "Tab One", "two": "Tab Two"}
    assert collector._selected_trend_tabs("two") == [("two", "Tab Two")]
    assert collector._selected_trend_tabs("all") == [("one", "Tab One"), ("two", "Tab Two")]
    with pytest.raises(TypeError, match="trend_tabs"):
        collector._selected_trend_tabs(None)


@pytest.mark.parametrize("payload, expected", [
    ({"data": {"items": [{"keyword": "a"}, {"keywords": "b"}, {"keyword": ""}, "x", {"keyword": 5}]}},
     ["a", "b", "5"]),
    ({"data": {"items": [{"keyword": None, "keywords": "c"}, {"keyword": 0, "keywords": 0}]}}, ["c"]),
    ({"data": {"items": {"keyword": "a"}}}, []),
    ({"data": [{"keyword": "a"}]}, []),
    ({"items": [{"keyword": "a"}]}, []),
    ([{"keyword": "a"}], []),
    (None, []),
])
def test_keywords_from_payload(collector, payload, expected):
    assert collector._keywords_from_payload(payload) == expected


class FakeResponse:
    def __init__(self, url, status=200, body=None, error=None):
        self.url, self.status, self._body, self._error = url, status, body, error

    async def json(self):
        if self._error:
            raise self._error
        return self._body


def test_capture_keeps_site_json_by_address(collector):
    kept = []

    async def capture(*responses):
        for response in responses:
            await collector._capture_sellersprite_json(response, kept)

    asyncio.run(capture(
        FakeResponse("HTTP://WWW.SELLERSPRITE.COM/api/x", 500, {"code": 500}),
        FakeResponse("https://cdn.example.net/y.json", 200, {"foreign": True}),
        FakeResponse("https://www.sellersprite.com/page", 200, error=ValueError("not JSON"))))
    assert kept == [{"url": "HTTP://WWW.SELLERSPRITE.COM/api/x", "status": 500, "payload": {"code": 500}}]
    with pytest.raises(TypeError, match="responses"):
        collector._capture_sellersprite_json(FakeResponse("x"), ())


def test_capture_lets_cancellation_through(collector):
    async def main():
        with pytest.raises(asyncio.CancelledError):
            await collector._capture_sellersprite_json(
                FakeResponse("https://www.sellersprite.com/a", error=asyncio.CancelledError()), [])
    asyncio.run(main())


def test_argument_checks_come_with_the_call(collector):
    page = object()
    cases = [
        lambda: collector._collect_section_with_page(page, options=None, run_dir=None, section=None,
                                                     response_url_keyword="x"),
        lambda: collector._collect_all_sections_with_page(page, options=None, run_dir=None, account=[]),
        lambda: collector._collect_keyword_reverse_with_page(page, options=None, run_dir=None,
                                                             account=type("D", (dict,), {})()),
        lambda: collector._collect_all_sections_with_page(page, options=None, run_dir=None),
        lambda: collector._collect_all_sections_with_page(page, None, None, None),
        lambda: collector._wait_for_payloads(None, ("a",)),
        lambda: collector._wait_for_payloads(None, [], timeout_ms="100"),
        lambda: collector._select_site(page, None),
        lambda: collector._select_element_dropdown(page, ".x", 3),
        lambda: collector._set_frequency_phrase_count(page, "2"),
        lambda: collector._set_frequency_phrase_count(page, None),
        lambda: collector._login_with_account(page, None),
        lambda: collector._fill_login_form(page, type("D", (dict,), {})()),
        lambda: collector._collect_trend_details(page, options=None, run_dir=None, keywords=("a",)),
        lambda: collector._keyword_from_trend_icon(None, "1"),
        lambda: collector._slug(b"x"),
    ]
    for case in cases:
        with pytest.raises(TypeError):
            case()


def test_account_password_never_in_a_message(collector):
    with pytest.raises(TypeError) as caught:
        collector._collect_all_sections_with_page(object(), options=None, run_dir=None,
                                                  account=[("password", "s3cret-pw")])
    assert "s3cret-pw" not in str(caught.value) and "account" in str(caught.value)


class PatchedClock:
    """The loop clock advanced only by the wait's own sleeps of 0.2 s."""

    def __init__(self, monkeypatch):
        self.sleeps = 0
        real_sleep = asyncio.sleep
        clock = self

        async def sleep(delay):
            assert delay == 0.2
            clock.sleeps += 1
            await real_sleep(0)

        monkeypatch.setattr(scraper, "asyncio", types.SimpleNamespace(
            get_running_loop=asyncio.get_running_loop, sleep=sleep))

    def run(self, awaitable_factory):
        async def main():
            loop = asyncio.get_running_loop()
            loop.time = lambda: 1000.0 + self.sleeps * 0.2
            try:
                return await awaitable_factory()
            finally:
                del loop.time
        return asyncio.run(main())


class Recorder:
    """Payloads that arrive after a number of sleeps; every question kept."""

    def __init__(self, clock, arrivals):
        self.clock, self.arrivals, self.asked = clock, arrivals, []

    def get_payload(self, section):
        self.asked.append(section)
        after, payload = self.arrivals.get(section, (None, None))
        return payload if after is not None and self.clock.sleeps >= after else None


@pytest.mark.parametrize("sections, arrivals, timeout_ms, sleeps", [
    (["a", "b"], {"a": (0, {"x": 1}), "b": (0, [1])}, None, 0),  # all there: no sleep
    ([], {}, None, 0),
    (["a"], {}, None, 15),  # the default 3000 ms
    (["a"], {}, 0, 15),
    (["a"], {}, 10000, 50),
    (["a"], {}, 1, 1),  # a fraction of one poll still polls once
    (["a"], {"a": (0, {})}, 1000, 5),  # an empty payload has not arrived
    (["a", "b"], {"a": (3, {"x": 1}), "b": (7, {"y": 1})}, 10000, 7),
])
def test_payload_wait_polls_until_arrival_or_deadline(monkeypatch, collector, sections, arrivals, timeout_ms,
                                                      sleeps):
    clock = PatchedClock(monkeypatch)
    recorder = Recorder(clock, arrivals)
    kwargs = {} if timeout_ms is None else {"timeout_ms": timeout_ms}
    assert clock.run(lambda: collector._wait_for_payloads(recorder, sections, **kwargs)) is None
    assert clock.sleeps == sleeps


def test_payload_wait_asks_in_order_and_stops_at_the_first_missing(monkeypatch, collector):
    clock = PatchedClock(monkeypatch)
    recorder = Recorder(clock, {"b": (0, {"y": 1})})
    clock.run(lambda: collector._wait_for_payloads(recorder, ["a", "b"], timeout_ms=400))
    assert recorder.asked == ["a", "a"] and clock.sleeps == 2


def test_payload_wait_span_comes_from_the_instance(monkeypatch, collector):
    clock = PatchedClock(monkeypatch)
    collector.DEFAULT_WAIT_MS = 500
    clock.run(lambda: collector._wait_for_payloads(Recorder(clock, {}), ["a"]))
    assert clock.sleeps == 3
    recorder = Recorder(clock, {})
    clock.sleeps = 0
    clock.run(lambda: collector._wait_for_payloads(recorder, ["a"], timeout_ms=-5))
    assert recorder.asked == [] and clock.sleeps == 0


def test_payload_wait_passes_a_recorder_error_on(monkeypatch, collector):
    clock = PatchedClock(monkeypatch)

    class Broken:
        def get_payload(self, section):
            raise LookupError(section)

    with pytest.raises(LookupError, match="a"):
        clock.run(lambda: collector._wait_for_payloads(Broken(), ["a"]))


class FakeIcon:
    """An icon whose enclosing row has the given text, or raises the given
    error class (a new error each time: a raised error keeps its traceback,
    and with it the frames of the test that raised it)."""

    def __init__(self, row):
        self.row, self.asked = row, []

    def locator(self, selector):
        self.asked.append(selector)
        return self

    async def inner_text(self, *, timeout):
        assert timeout == 3000
        if isinstance(self.row, type):
            raise self.row("no row")
        return self.row


@pytest.mark.parametrize("row, index, expected", [
    ("1\nAC\n12\n  wireless earbuds \n12,345", 0, "wireless earbuds"),
    ("7\r\n\r\nAC\u2028bt headset", 6, "bt headset"),
    ("3\n \nAC\n١٢\n800", 2, "keyword_3"),  # digits of any script, blanks and the badge only
    ("ACME\n1", 0, "ACME"),
    (TimeoutError, 4, "keyword_5"),
])
def test_keyword_from_trend_icon(collector, row, index, expected):
    icon = FakeIcon(row)
    assert asyncio.run(collector._keyword_from_trend_icon(icon, index)) == expected
    assert icon.asked == ["xpath=ancestor::tr[1]"]


def test_keyword_from_trend_icon_lets_cancellation_through(collector):
    with pytest.raises(asyncio.CancelledError):
        asyncio.run(collector._keyword_from_trend_icon(FakeIcon(asyncio.CancelledError), 2.7))


class RecordingPage:
    """Every locator action of a form step, with its selector and arguments."""

    def __init__(self):
        self.actions = []

    def locator(self, selector):
        return RecordingLocator(self, [selector])

    async def wait_for_timeout(self, ms):
        self.actions.append(("pause", ms))


class RecordingLocator:
    def __init__(self, page, path):
        self.page, self.path = page, path

    @property
    def first(self):
        return RecordingLocator(self.page, self.path + ["first"])

    def filter(self, *, has_text):
        return RecordingLocator(self.page, self.path + [f"has_text={has_text}"])

    async def click(self, **kwargs):
        self.page.actions.append(("click", " > ".join(self.path), kwargs))

    async def fill(self, text):
        self.page.actions.append(("fill", " > ".join(self.path), text))


SITE_TRIGGER = ".el-input-group__prepend .el-select:not(.date-select) .el-input > first"
PERIOD_TRIGGER = ".el-input-group__prepend .date-select .el-input > first"


def entry(label):
    return ("click", f".el-select-dropdown__item:visible > has_text={label} > first", {"timeout": 10000})


@pytest.mark.parametrize("site, period, site_label, period_label", [
    ("us", "30d", "美国站", "最近30天"),
    ("Us", "30D", "美国站", "最近30天"),
    ("AE", "最近7天", "阿联酋", "最近7天"),
    ("XX", "90d", "XX", "90d"),  # unknown codes are looked for as written, in the caller's case
])
def test_keyword_form_chooses_the_labels(collector, site, period, site_label, period_label):
    page = RecordingPage()
    options = types.SimpleNamespace(site=site, period=period, keyword="earbuds")
    asyncio.run(collector._fill_keyword_form(page, options))
    assert page.actions == [
        ("click", SITE_TRIGGER, {"timeout": 10000}), entry(site_label), ("pause", 500),
        ("click", PERIOD_TRIGGER, {"timeout": 10000}), entry(period_label), ("pause", 500),
        ("fill", "input[placeholder*='输入关键词'] > first", "earbuds"),
        ("click", "button:has-text('立即查询') > first", {}),
    ]


def test_forms_leave_or_empty_their_box(collector):
    page = RecordingPage()
    asyncio.run(collector._fill_keyword_form(page, types.SimpleNamespace(site="us", period="30d", keyword="")))
    assert [a[0] for a in page.actions[6:]] == ["click"]  # no keyword typed
    page = RecordingPage()
    asyncio.run(collector._fill_keyword_reverse_form(page, types.SimpleNamespace(site="us", period="30d", asin=None)))
    assert page.actions[6:] == [("fill", "input[placeholder*='ASIN'], input[placeholder*='产品链接'] > first", ""),
                                ("click", "button:has-text('立即查询') > first", {})]


def test_form_stops_at_a_period_that_is_no_text(collector):
    page = RecordingPage()
    with pytest.raises(TypeError, match="period"):
        asyncio.run(collector._fill_keyword_form(page, types.SimpleNamespace(site="us", period=None, keyword="k")))
    assert page.actions == [("click", SITE_TRIGGER, {"timeout": 10000}), entry("美国站"), ("pause", 500)]


ONE = [("click", "label.el-radio:has-text('一个词') > first", {"timeout": 5000})]
TWO = [("click", "label.el-radio:has-text('两个词') > first", {"timeout": 5000})]


def custom(text):
    return [("click", "label.el-radio:has(input[value='custom']) > first", {"timeout": 5000}),
            ("fill", ".el-input-number input > first", text)]


@pytest.mark.parametrize("count, actions", [
    (1, ONE), (True, ONE), (2, TWO), (2.9, TWO), (3, custom("3")), (0, custom("0")), (-1, custom("-1")),
])
def test_phrase_count(collector, count, actions):
    page = RecordingPage()
    asyncio.run(collector._set_frequency_phrase_count(page, count))
    assert page.actions == actions + [("pause", 1000)]


def test_helpers_do_not_leak(collector):
    from support.leaks import assert_no_leak

    payload = {"data": {"items": [{"keyword": "a"}, {"keywords": 7}, "x"]}}
    site_response = FakeResponse("https://www.sellersprite.com/api/x", 200, {"ok": 1})

    def run(coroutine):
        try:
            coroutine.send(None)
        except StopIteration as done:
            return done.value
        raise AssertionError("the step suspended")

    def helpers():
        collector._slug("Wireless Earbuds 蓝牙")
        collector._keywords_from_payload(payload)
        collector._selected_trend_tabs("ppc, nope")
        kept = []
        run(collector._capture_sellersprite_json(site_response, kept))
        # Fresh errors each round: a raised error keeps the tracebacks of its earlier raises.
        run(collector._capture_sellersprite_json(
            FakeResponse("https://www.sellersprite.com/page", 200, error=ValueError("not JSON")), kept))
        run(collector._keyword_from_trend_icon(FakeIcon("1\nAC\nkw"), 0))
        run(collector._keyword_from_trend_icon(FakeIcon(TimeoutError), 0))
        try:
            collector._set_frequency_phrase_count(None, "2")
        except TypeError:
            pass

    assert_no_leak(helpers, rounds=500)
