"""The collection flows in a real headless Chromium against the fake site."""

import asyncio
import io
import json
import sys
import time

import pytest

from quarlo.seller_sprite_legacy.domain.models import SellerSpriteCollectOptions as Options
from support import sellersprite_site
from support.sellersprite_pages import knobs, last  # also registers the pages

LOGIN_MESSAGE = "卖家精灵未登录，请先执行 `quarlo seller-sprite login`"
ACCOUNT_PROMPT = "已自动填写卖家精灵账号密码。如页面需要验证码或二次确认，请在浏览器中完成后回到终端按回车继续..."


@pytest.fixture
def account(site):
    return {"username": site.state.username, "password": site.state.password}


@pytest.fixture
def collector(scraper):
    scraper.DEFAULT_WAIT_MS = 1000
    return scraper


@pytest.fixture
def quick_pauses(monkeypatch):
    """The collector's fixed page pauses, in order, each run at a tenth of its length."""
    from playwright.async_api import Page

    asked = []
    real = Page.wait_for_timeout

    async def wait_for_timeout(self, timeout):
        asked.append(timeout)
        await real(self, timeout / 10)

    monkeypatch.setattr(Page, "wait_for_timeout", wait_for_timeout)
    return asked


@pytest.fixture
def answer_enter(monkeypatch):
    """Standard input holding one empty line, as a user pressing Enter."""
    monkeypatch.setattr(sys, "stdin", io.StringIO("\n"))


def everyone_logged_in(site):
    site.logged_in = lambda request: True


def queries(site, path):
    return [last(r.query) for r in site.seen(path)]


def timed_waits(collector):
    """The payload waits of the collector, each with its arguments and its length in seconds."""
    waits = []
    real_wait = collector._wait_for_payloads

    async def timed_wait(recorder, sections, **kwargs):
        started = time.monotonic()
        await real_wait(recorder, sections, **kwargs)
        waits.append((sections, kwargs, time.monotonic() - started))

    collector._wait_for_payloads = timed_wait
    return waits


def read_json(path):
    return json.loads(path.read_text(encoding="utf-8"))


def test_collect_road_logged_in(site, collector, quick_pauses, tmp_path):
    everyone_logged_in(site)
    knobs(site).other_host = f"cdn.other.localhost:{site.port}"
    options = Options(keyword="earbuds", site="JP", period="30D", frequency_phrase_count=3,
                      trend_limit=1, trend_tabs="ppc, google")
    result = asyncio.run(collector.collect_async(options=options, run_id="r1", run_dir=tmp_path))

    assert list(result) == ["frequency", "keyword_mining", "trend_details", "files", "captcha_required",
                            "missing_sections", "errors"]
    assert (result["captcha_required"], result["missing_sections"], result["errors"]) == (False, [], [])
    # The form as the site received it: the labels of the codes, the keyword, the custom phrase count.
    assert result["keyword_mining"]["query"] == {"site": "日本站", "period": "最近30天", "kw": "earbuds"}
    assert result["frequency"]["query"]["phrase"] == "custom:3"
    assert queries(site, "/api/v3/words/frequency")[-1]["phrase"] == "custom:3"
    assert result["files"]["collect_html"] == tmp_path / "collect" / "page.html"
    assert result["files"]["keyword_mining"] == tmp_path / "collect" / "keyword_mining.json"

    [detail] = result["trend_details"]
    assert detail["keyword"] == "wireless earbuds"
    ppc, google = detail["tabs"]
    assert (ppc["tab"], ppc["section"]) == ("PPC竞价", "trend_01_wireless_earbuds_ppc")
    assert (google["tab"], google["section"]) == ("Google Trends", "trend_01_wireless_earbuds_google")
    ppc_file, google_file = read_json(ppc["response_path"]), read_json(google["response_path"])
    assert ppc_file["keyword"] == "wireless earbuds" and ppc_file["tab"] == "PPC竞价"
    # The first tab also holds the drawer's opening; the site's error answer is kept with its status,
    # the tab's HTML answer is not.
    assert [(r["url"].split("?")[0].rsplit("/", 1)[1], r["status"]) for r in ppc_file["responses"]] == [
        ("open", 200), ("ppc", 500)]
    # Of the other host, only the address naming the site's domain is kept. The page fetches
    # both at once, so they may arrive in either order.
    by_host = {r["url"].split("//")[1].split(":")[0]: r for r in google_file["responses"]}
    assert sorted(by_host) == ["cdn.other.localhost", "www.sellersprite.com.localhost"]
    assert by_host["cdn.other.localhost"]["payload"]["query"] == {"from": "sellersprite.com"}
    assert len(site.seen("/x.json")) == 2
    assert (ppc["response_count"], google["response_count"]) == (2, 2)
    for tab in (ppc, google):
        assert result["files"][tab["section"] + "_responses"] == tab["response_path"]
        assert "wireless earbuds" in result["files"][tab["section"] + "_html"].read_text(encoding="utf-8")
    # Every fixed pause of the road, in order (the login check's own pause included).
    assert quick_pauses == [1000, 1000, 500, 500, 1000, 1000, 1500, 2000, 2000]


def test_collect_logs_in_once_with_the_account(site, collector, quick_pauses, tmp_path, account):
    site.state.logged_out = "redirect"
    result = asyncio.run(collector.collect_async(options=Options(keyword="earbuds"), run_id="r", run_dir=tmp_path,
                                                 account=dict(account, extra="ignored")))
    assert result["missing_sections"] == [] and result["keyword_mining"]
    assert site.sign_ins == [(account["username"], account["password"])]
    # The first look (sent on to the login page), the login's callback, and the flow's second look.
    assert len(site.seen("/v3/keyword-miner")) == 3


def captcha_after_sign_in(site, request):
    response = sellersprite_site.sign_in(site, request)
    site.state.captcha = response.status == 200
    return response


@pytest.mark.parametrize("state, with_account, captcha, login_attempts", [
    ("captcha", True, True, 0),
    ("logged out", False, False, 0),
    ("logged out", True, True, 1),  # the captcha comes after the login
])
def test_blocked_records(site, collector, quick_pauses, tmp_path, account, answer_enter, capsys, state,
                         with_account, captcha, login_attempts):
    site.state.captcha = state == "captcha"
    site.route("POST", "/w/user/signin", captcha_after_sign_in)
    result = asyncio.run(collector.collect_async(options=Options(trend_limit=3), run_id="r", run_dir=tmp_path,
                                                 account=account if with_account else {}))
    assert list(result) == ["frequency", "keyword_mining", "files", "captcha_required", "missing_sections",
                            "errors"]
    assert result["frequency"] is None and result["keyword_mining"] is None
    assert result["captcha_required"] is captcha
    assert result["missing_sections"] == ["frequency", "keyword_mining"]
    assert result["errors"] == [
        {"code": "SELLER_SPRITE_CAPTCHA_REQUIRED", "message": "页面出现验证码"} if captcha else
        {"code": "SELLER_SPRITE_LOGIN_REQUIRED", "message": LOGIN_MESSAGE}]
    assert list(result["files"]) == ["collect_html"]
    assert len(site.sign_ins) == login_attempts
    # A captcha after the submitted form is the user's to solve in the browser.
    assert capsys.readouterr().out == (ACCOUNT_PROMPT if login_attempts else "")
    assert site.seen("/api/v3/keyword/list") == []  # no query was made


def test_wrong_password_reaches_the_prompt(site, collector, quick_pauses, tmp_path, account, answer_enter, capsys):
    result = asyncio.run(collector.collect_keyword_reverse_async(
        options=Options(asin="B0TEST"), run_id="r", run_dir=tmp_path, account={"username": account["username"]}))
    assert capsys.readouterr().out == ACCOUNT_PROMPT
    assert site.sign_ins == [(account["username"], "")]
    assert list(result)[:4] == ["keyword_reverse", "reverse_frequency", "reverse_monthly", "reverse_stats"]
    assert result["missing_sections"] == ["keyword_reverse", "reverse_frequency"]
    assert result["errors"] == [{"code": "SELLER_SPRITE_LOGIN_REQUIRED", "message": LOGIN_MESSAGE}]
    assert len(site.seen("/v3/keyword-reverse")) == 2


def test_login_page_of_another_host_gets_no_account(site, collector, quick_pauses, tmp_path, account, answer_enter,
                                                    capsys):
    # The login address sends the browser on to a look-alike login page of another host.
    elsewhere = f"http://login.other.localhost:{site.port}/w/user/login?callback=/v3/keyword-miner"
    site.route("GET", "/w/user/sso", lambda site, request: sellersprite_site.Response.redirect(elsewhere))
    collector.LOGIN_URL = site.url("/w/user/sso")
    result = asyncio.run(collector.collect_async(options=Options(), run_id="r", run_dir=tmp_path, account=account))
    assert capsys.readouterr().out == ACCOUNT_PROMPT
    assert site.sign_ins == []
    assert [r.header("Host").split(":")[0] for r in site.seen("/w/user/login")] == ["login.other.localhost"]
    assert result["errors"][0]["code"] == "SELLER_SPRITE_LOGIN_REQUIRED"


def test_account_login_on_a_logged_in_profile_touches_nothing(site, collector, quick_pauses, account, capsys):
    everyone_logged_in(site)

    async def login():
        async with collector._browser_page() as page:
            assert await collector._login_with_account(page, account) is None
            return page.url

    assert asyncio.run(login()) == site.url("/v3/keyword-miner")  # the login page sent the browser on
    assert site.sign_ins == [] and capsys.readouterr().out == ""
    assert quick_pauses == [1000, 1000]  # the login page's settle pause and the login check's own


def test_single_sections(site, collector, quick_pauses, tmp_path):
    everyone_logged_in(site)
    site.state.delays["/api/v3/words/frequency"] = 3.5
    del collector.DEFAULT_WAIT_MS  # the class's 3000 ms
    waits = timed_waits(collector)
    result = asyncio.run(collector.collect_frequency_async(
        options=Options(keyword="", frequency_phrase_count=2, trend_limit=5), run_id="r", run_dir=tmp_path / "f"))
    [(sections, kwargs, took)] = waits
    assert (sections, kwargs) == (["frequency"], {}) and 2.9 <= took < 3.5
    assert list(result) == ["frequency", "trend_details", "files", "captcha_required", "missing_sections", "errors"]
    assert result["frequency"] is None and result["trend_details"] == []
    assert result["missing_sections"] == ["frequency"]
    assert result["errors"] == [{"code": "SELLER_SPRITE_RESPONSE_MISSING", "message": "frequency 响应未捕获"}]
    assert queries(site, "/api/v3/keyword/list")[-1].get("kw", "") == ""  # the keyword box left empty
    assert queries(site, "/api/v3/words/frequency")[-1]["phrase"] == "2"
    assert site.seen("/api/v3/trend/open") == []
    assert list(result["files"]) == ["frequency_html"]

    site.state.delays.clear()
    collector.DEFAULT_WAIT_MS = 600
    knobs(site).mining_items = [{"keyword": "alpha"}, "gamma"]
    result = asyncio.run(collector.collect_keyword_mining_async(
        options=Options(trend_limit=2.9, trend_tabs="bogus"), run_id="r", run_dir=tmp_path / "m"))
    assert result["missing_sections"] == [] and result["keyword_mining"]["data"]["items"][0] == {"keyword": "alpha"}
    assert result["files"]["keyword_mining"] == tmp_path / "m" / "keyword_mining" / "keyword_mining.json"
    # 2.9 visits two icons; "gamma" is no table item, so the second keyword comes from its row;
    # unknown tab names mean all five.
    assert [d["keyword"] for d in result["trend_details"]] == ["alpha", "gamma"]
    assert [t["section"] for t in result["trend_details"][1]["tabs"]] == [
        f"trend_02_gamma_{key}" for key in ("search", "google", "aba", "ppc", "market")]
    assert [q["kw"] for q in queries(site, "/api/v3/trend/open")] == ["alpha", "gamma"]

    # No table and so no trend icon: the trend step runs, finds nothing and adds nothing.
    knobs(site).omit.add("/api/v3/keyword/list")
    result = asyncio.run(collector.collect_keyword_mining_async(
        options=Options(trend_limit=3), run_id="r", run_dir=tmp_path / "e"))
    assert result["keyword_mining"] is None and result["trend_details"] == []
    assert result["errors"] == [{"code": "SELLER_SPRITE_RESPONSE_MISSING", "message": "keyword_mining 响应未捕获"}]
    assert list(result["files"]) == ["keyword_mining_html"]


def test_keyword_reverse_road(site, collector, quick_pauses, tmp_path):
    everyone_logged_in(site)
    site.state.delays["/api/v3/relation/reversing"] = 1.5  # beyond the default wait, within the reverse wait
    knobs(site).omit.add("/api/v3/relation/ta/monthly")
    collector.DEFAULT_WAIT_MS = 500
    result = asyncio.run(collector.collect_keyword_reverse_async(
        options=Options(asin="B0TEST", site="ae", frequency_phrase_count=3, trend_limit=1, trend_tabs="search"),
        run_id="r", run_dir=tmp_path))
    assert list(result) == ["keyword_reverse", "reverse_frequency", "reverse_monthly", "reverse_stats",
                            "trend_details", "files", "captcha_required", "missing_sections", "errors"]
    assert result["missing_sections"] == [] and result["errors"] == []
    assert result["keyword_reverse"]["query"] == {"site": "阿联酋", "period": "最近30天", "asin": "B0TEST"}
    assert result["reverse_monthly"] is None and result["reverse_stats"]["data"]
    assert [d["keyword"] for d in result["trend_details"]] == ["usb c cable"]
    assert result["files"]["keyword_reverse_html"] == tmp_path / "keyword_reverse" / "page.html"
    assert result["files"]["reverse_stats"] == tmp_path / "keyword_reverse" / "reverse_stats.json"
    assert quick_pauses == [500, 1000, 500, 500, 1000, 1500, 2000]  # no phrase-count step here


def test_keyword_reverse_gives_up_after_ten_seconds_on_a_busy_page(site, collector, quick_pauses, tmp_path):
    everyone_logged_in(site)
    site.state.busy = True
    knobs(site).omit.add("/api/v3/high-frequency-words-new")
    waits = timed_waits(collector)

    async def logged_in(page):
        return True  # the page never goes idle: spare the login check's idle wait

    collector._detect_logged_in = logged_in
    result = asyncio.run(collector.collect_keyword_reverse_async(options=Options(asin=None), run_id="r",
                                                                 run_dir=tmp_path))
    [(sections, kwargs, took)] = waits
    assert sections == ["keyword_reverse", "reverse_frequency"] and kwargs == {"timeout_ms": 10000}
    assert 9.9 <= took < 11
    assert result["missing_sections"] == ["reverse_frequency"]
    assert result["errors"] == [{"code": "SELLER_SPRITE_RESPONSE_MISSING", "message": "reverse_frequency 响应未捕获"}]
    assert queries(site, "/api/v3/relation/reversing")[-1].get("asin", "") == ""  # the ASIN box emptied
    assert len(site.seen("/api/ping")) > 50
