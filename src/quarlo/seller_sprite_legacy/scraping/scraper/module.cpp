// quarlo.seller_sprite_legacy.scraping.scraper: the SellerSprite web
// collector. It drives Chromium through Playwright on one persistent
// profile and hands back the JSON data that the site's own pages receive.
#include "scraper.hpp"

#include <string>

namespace quarlo::scraper {

namespace {

// Turns the collector's public methods into browser runs. A blocking method checks its arguments,
// creates the matching awaitable by name on self and hands it to asyncio.run. The collection
// awaitables check theirs at the call too, then return a coroutine that opens a page context and
// passes its page to a flow, also found by name, so overrides in a subclass take effect. Argument
// checks go through keywords, which imitates Python's keyword-only parameters. Loading binds the
// host names first, then the class with its constants, then the methods.
PyObject* the_class = nullptr;  // a strong reference, kept for the process

// Empty on purpose: the state lives in Python attributes that init sets on the instance.
struct Scraper {};

// The constructor's default, taken when the class is made: changing
// DEFAULT_TIMEOUT_MS later does not move it.
constexpr long kDefaultTimeoutMs = 120000;

// Expects at least one name and always throws. The text follows Python's own wording for missing
// keyword-only arguments.
[[noreturn]] void missing_keywords(const char* qualname, const std::vector<const char*>& missing) {
    std::string names;
    for (size_t i = 0; i < missing.size(); ++i) {
        // Two names give 'a' and 'b'; three give 'a', 'b', and 'c'. The comma before "and" appears
        // only from three names on.
        if (i) names += missing.size() == 2 ? " and " : (i + 1 == missing.size() ? ", and " : ", ");
        names += "'";
        names += missing[i];
        names += "'";
    }
    PyErr_Format(PyExc_TypeError, "%s() missing %zu required keyword-only argument%s: %s", qualname, missing.size(),
                 missing.size() == 1 ? "" : "s", names.c_str());
    throw nb::python_error();
}

// ---------------------------------------------------------------------------
// Constructor

void init(nb::pointer_and_handle<Scraper> self, nb::args args, nb::kwargs kwargs) {
    nb::int_ default_timeout(kDefaultTimeoutMs);
    auto [headless, timeout_ms] = keywords<2>("SellerSpriteScraper.__init__", args, kwargs,
                                              {{"headless", Py_False}, {"timeout_ms", default_timeout}});
    // Any Python value is accepted for headless and stored as a real bool, so 1 becomes True. Both
    // values are converted before the object is constructed, so a bad one raises with nothing half
    // built.
    bool flag = q::truthy(headless);
    nb::object timeout = q::to_int(timeout_ms, "timeout_ms");
    new (self.p) Scraper();
    nb::setattr(self.h, "headless", nb::bool_(flag));
    nb::setattr(self.h, "timeout_ms", timeout);
    // Only the path CONFIG_DIR/seller_sprite/browser_profile is worked out here. The folders are
    // created when a page context is entered.
    nb::object folder = q::path_join(q::path_join(host("CONFIG_DIR"), "seller_sprite"), "browser_profile");
    nb::setattr(self.h, "profile_dir", folder);
    nb::setattr(self.h, "captcha_detector", host("SellerSpriteCaptchaDetector")());
}

// ---------------------------------------------------------------------------
// Awaitable collections: one page context each, around one flow.

q::Async<> flow_on_page(nb::object self, const char* flow, nb::object kwargs) {
    // The lambda captures by reference. self, flow and kwargs live in this coroutine's frame,
    // which stays suspended until with_page has finished, so they outlast the flow that uses them.
    co_return co_await with_page(self, [&](nb::object page) -> q::Async<> {
        co_return co_await call(self.attr(flow), page, kwargs);
    });
}

// Opens no page itself, since _collect_section brings its own page context. The lookup happens
// when the coroutine runs, not when it is created.
q::Async<> collect_section_body(nb::object self, nb::object kwargs) {
    co_return co_await call(self.attr("_collect_section"), kwargs);
}

// The arguments that the flows and the public methods have in common. run_id is left out, and
// callers add it only where the target takes it.
nb::dict options_and_folder(nb::handle options, nb::handle run_dir) {
    nb::dict kwargs;
    kwargs["options"] = options;
    kwargs["run_dir"] = run_dir;
    return kwargs;
}

// `(self, *, options, run_id, run_dir, account=None)`, checked.
std::array<nb::object, 4> account_call(const char* qualname, nb::handle args, nb::handle kwargs) {
    // An entry without a fallback is required. account falls back to None, which stands for a run
    // without account details.
    auto values = keywords<4>(qualname, args, kwargs, {{"options"}, {"run_id"}, {"run_dir"}, {"account", Py_None}});
    q::require_str(values[1], "run_id");
    require_account(values[3]);
    return values;
}

// collect_async and collect_keyword_reverse_async: the flow gets the
// account for its automatic login.
template <const char* Qualname, const char* Flow>
nb::object account_collection(nb::handle self, nb::args args, nb::kwargs kwargs) {
    // run_id is checked for its type but not passed on: the flow receives options, run_dir and
    // account.
    auto [options, run_id, run_dir, account] = account_call(Qualname, args, kwargs);
    nb::dict flow_kwargs = options_and_folder(options, run_dir);
    flow_kwargs["account"] = account;
    return q::coroutine(flow_on_page(nb::borrow(self), Flow, flow_kwargs), Qualname);
}

// Named arrays, because a string literal cannot be a template argument while an array with static
// storage can.
constexpr char kCollectAsync[] = "SellerSpriteScraper.collect_async";
constexpr char kReverseAsync[] = "SellerSpriteScraper.collect_keyword_reverse_async";
constexpr char kAllSectionsFlow[] = "_collect_all_sections_with_page";
constexpr char kReverseFlow[] = "_collect_keyword_reverse_with_page";

nb::object collect_section(nb::handle self, nb::args args, nb::kwargs kwargs) {
    constexpr const char* qualname = "SellerSpriteScraper._collect_section";
    auto [options, run_dir, section, keyword] = keywords<4>(
        qualname, args, kwargs, {{"options"}, {"run_dir"}, {"section"}, {"response_url_keyword"}});
    // Checked before the coroutine exists, so a wrong type raises at the call and no browser is
    // started for it.
    q::require_str(section, "section");
    q::require_str(keyword, "response_url_keyword");
    nb::dict flow_kwargs = options_and_folder(options, run_dir);
    flow_kwargs["section"] = section;
    flow_kwargs["response_url_keyword"] = keyword;
    return q::coroutine(flow_on_page(nb::borrow(self), "_collect_section_with_page", flow_kwargs), qualname);
}

// collect_frequency_async and collect_keyword_mining_async: one section
// of the keyword-miner page, through _collect_section.
template <const char* Qualname, const char* Section, const char* Keyword>
nb::object single_section(nb::handle self, nb::args args, nb::kwargs kwargs) {
    auto [options, run_id, run_dir] = keywords<3>(Qualname, args, kwargs, {{"options"}, {"run_id"}, {"run_dir"}});
    q::require_str(run_id, "run_id");
    nb::dict section_kwargs = options_and_folder(options, run_dir);
    // The section name and the text looked for in response addresses are separate settings.
    // Frequency uses "frequency" for both; mining uses "keyword_mining" and "keyword".
    section_kwargs["section"] = Section;
    section_kwargs["response_url_keyword"] = Keyword;
    return q::coroutine(collect_section_body(nb::borrow(self), section_kwargs), Qualname);
}

constexpr char kFrequencyAsync[] = "SellerSpriteScraper.collect_frequency_async";
constexpr char kMiningAsync[] = "SellerSpriteScraper.collect_keyword_mining_async";
constexpr char kFrequency[] = "frequency";
constexpr char kKeywordMining[] = "keyword_mining";
constexpr char kKeyword[] = "keyword";

// ---------------------------------------------------------------------------
// Blocking entry points: each runs its awaitable in an event loop of its own.

// Closes an awaitable that may never have run; its own failure to close
// must not hide the error being reported.
void discard(nb::handle awaitable) {
    try {
        // The awaitable comes from a method that can be overridden, and not every awaitable has
        // close; a Future, for one, does not.
        if (nb::hasattr(awaitable, "close")) awaitable.attr("close")();
    } catch (nb::python_error& e) {
        if (!q::is_ordinary(e)) throw;
    }
}

nb::object run_blocking(nb::handle self, const char* awaitable_name, nb::handle kwargs) {
    // Argument errors of the awaitable method surface here, before any event loop is started.
    nb::object awaitable = call(self.attr(awaitable_name), kwargs);
    try {
        return host("asyncio").attr("run")(awaitable);
    } catch (nb::python_error&) {
        // asyncio.run refuses to start inside a running loop; the coroutine
        // made for it is closed, so it is released without a "never
        // awaited" warning. Closing one that ran is a no-op.
        discard(awaitable);
        // Passes on the error from asyncio.run: an ordinary error inside discard has been handled
        // by now. An interruption raised while closing would leave discard and take its place.
        throw;
    }
}

template <const char* Qualname, const char* Awaitable>
nb::object blocking_with_account(nb::handle self, nb::args args, nb::kwargs kwargs) {
    // The awaitable method checks the same arguments again. Checking here first makes the message
    // name the method that was called, for example collect() and not collect_async().
    auto [options, run_id, run_dir, account] = account_call(Qualname, args, kwargs);
    nb::dict call_kwargs = options_and_folder(options, run_dir);
    // Unlike the flows, the awaitable methods require run_id, so it goes back into the arguments.
    call_kwargs["run_id"] = run_id;
    call_kwargs["account"] = account;
    return run_blocking(self, Awaitable, call_kwargs);
}

template <const char* Qualname, const char* Awaitable>
nb::object blocking(nb::handle self, nb::args args, nb::kwargs kwargs) {
    auto [options, run_id, run_dir] = keywords<3>(Qualname, args, kwargs, {{"options"}, {"run_id"}, {"run_dir"}});
    q::require_str(run_id, "run_id");
    nb::dict call_kwargs = options_and_folder(options, run_dir);
    call_kwargs["run_id"] = run_id;
    return run_blocking(self, Awaitable, call_kwargs);
}

nb::object login(nb::handle self, nb::args args, nb::kwargs kwargs) {
    // With an empty parameter list this call only rejects arguments: login(x=1) raises a TypeError
    // about the unexpected keyword 'x'.
    keywords("SellerSpriteScraper.login", args, kwargs, {});
    return run_blocking(self, "login_async", nb::dict());
}

// Qualified names, used in error messages. The names ending in AsyncName further down are bare
// attribute names, looked up on self.
constexpr char kCollect[] = "SellerSpriteScraper.collect";
constexpr char kCollectFrequency[] = "SellerSpriteScraper.collect_frequency";
constexpr char kCollectMining[] = "SellerSpriteScraper.collect_keyword_mining";
constexpr char kCollectReverse[] = "SellerSpriteScraper.collect_keyword_reverse";
constexpr char kArchiveUrl[] = "SellerSpriteScraper.archive_url";
constexpr char kLoginStatus[] = "SellerSpriteScraper.login_status";
constexpr char kCollectAsyncName[] = "collect_async";
constexpr char kFrequencyAsyncName[] = "collect_frequency_async";
constexpr char kMiningAsyncName[] = "collect_keyword_mining_async";
constexpr char kReverseAsyncName[] = "collect_keyword_reverse_async";
constexpr char kArchiveUrlAsyncName[] = "archive_url_async";
constexpr char kLoginStatusAsyncName[] = "login_status_async";

nb::dict labels(std::initializer_list<std::pair<const char*, const char*>> rows) {
    nb::dict table;
    for (auto& [key, label] : rows) table[key] = label;
    return table;
}

}  // namespace

// The handle is borrowed, and it is null until the module's initialisation has made the class.
nb::handle scraper_class() { return the_class; }

// Returns one value per parameter, in the order of params, so callers can unpack by position.
// Errors are raised in a fixed order: positional arguments, then unknown names, then missing ones.
std::vector<nb::object> keywords(const char* qualname, nb::handle args, nb::handle kwargs,
                                 std::initializer_list<Keyword> params) {
    Py_ssize_t positional = PyTuple_GET_SIZE(args.ptr());
    if (positional) {
        // The instance counts as one positional argument, as in Python: a single stray value
        // reports "takes 1 positional argument but 2 were given".
        PyErr_Format(PyExc_TypeError, "%s() takes 1 positional argument but %zd were given", qualname, positional + 1);
        throw nb::python_error();
    }
    PyObject* given = kwargs.ptr();
    // Absent keyword arguments may arrive as a null handle or as None; both are treated as an
    // empty set.
    if (given && given != Py_None) {
        PyObject *key, *value;
        Py_ssize_t pos = 0;
        while (PyDict_Next(given, &pos, &key, &value)) {
            bool known = false;
            for (const Keyword& p : params) known = known || PyUnicode_CompareWithASCIIString(key, p.name) == 0;
            if (!known) {
                PyErr_Format(PyExc_TypeError, "%s() got an unexpected keyword argument '%U'", qualname, key);
                throw nb::python_error();
            }
        }
    }
    std::vector<nb::object> values;
    std::vector<const char*> missing;
    for (const Keyword& p : params) {
        // A lookup by presence, not by value: an explicit None counts as given, even for a
        // required parameter. The type checks are left to the callers.
        PyObject* value = given && given != Py_None ? PyDict_GetItemString(given, p.name) : nullptr;  // borrowed
        if (value) {
            // Takes a reference of its own, so the value stays alive after the kwargs dict is
            // gone.
            values.push_back(nb::borrow(value));
        } else if (p.fallback.is_valid()) {
            values.push_back(nb::borrow(p.fallback));
        } else {
            // Missing names are gathered so that one error can list them together. The empty
            // object keeps the positions aligned until then and never reaches a caller.
            missing.push_back(p.name);
            values.emplace_back();
        }
    }
    if (!missing.empty()) missing_keywords(qualname, missing);
    return values;
}

// Calls fn(**kwargs) through the C API. kwargs must be a dict; a null result means that a Python
// error is set, which is turned into a C++ exception.
nb::object call(nb::handle fn, nb::handle kwargs) {
    nb::object result = nb::steal(PyObject_Call(fn.ptr(), nb::tuple().ptr(), kwargs.ptr()));
    if (!result.is_valid()) throw nb::python_error();
    return result;
}

// The same with one positional argument in front, which is how a flow receives its page.
nb::object call(nb::handle fn, nb::handle first, nb::handle kwargs) {
    nb::object result = nb::steal(PyObject_Call(fn.ptr(), nb::make_tuple(first).ptr(), kwargs.ptr()));
    if (!result.is_valid()) throw nb::python_error();
    return result;
}

void require_account(nb::handle account) {
    // None is let through first. The exact type check means that a subclass of dict is refused as
    // well.
    if (!account.is_none() && !q::is_exact(account, &PyDict_Type)) q::raise_type_error("account", "dict or None", account);
}

q::Async<> with_page(nb::object self, std::function<q::Async<>(nb::object)> body) {
    // _browser_page loads Playwright at once, so a missing dependency is reported before any
    // browser work begins.
    nb::object context = self.attr("_browser_page")();
    nb::object result = co_await q::async_with(context, std::move(body));
    // An object without a value cannot be handed to Python, so it becomes None, as for a Python
    // function that returns nothing.
    co_return result.is_valid() ? result : nb::none();
}

// Returns the navigation unawaited, for the caller to await. It ends once the document is parsed,
// without waiting for images or later requests; timeout_ms is the limit in milliseconds.
nb::object open_page(nb::handle self, nb::handle page, nb::handle url) {
    return page.attr("goto")(url, nb::arg("wait_until") = "domcontentloaded", nb::arg("timeout") = self.attr("timeout_ms"));
}

// A fixed pause, also left for the caller to await. The length is read through self, so an
// instance or subclass can change the 3000 ms.
nb::object settle(nb::handle self, nb::handle page) {
    return page.attr("wait_for_timeout")(self.attr("DEFAULT_WAIT_MS"));
}

nb::object ask_user(const char* prompt_name) {
    // input blocks until Enter is pressed. In a worker thread it leaves the event loop free to
    // keep serving the browser connection.
    nb::object input = q::import_attr("builtins", "input");
    return host("asyncio").attr("to_thread")(input, host(prompt_name));
}

}  // namespace quarlo::scraper

NB_MODULE(scraper, m) {
    namespace s = quarlo::scraper;
    namespace q = quarlo;
    m.doc() = "卖家精灵网页采集器：通过 Playwright 驱动 Chromium 采集关键词数据。";

    // Host names, bound at load and looked up again at each use.
    m.attr("asyncio") = q::import("asyncio");
    m.attr("Path") = q::import_attr("pathlib", "Path");
    m.attr("Any") = q::import_attr("typing", "Any");
    m.attr("CONFIG_DIR") = q::import_attr("quarlo.config", "CONFIG_DIR");
    const char* exceptions = "quarlo.seller_sprite_legacy.domain.exceptions";
    for (const char* name : {"SellerSpriteCaptchaRequiredError", "SellerSpriteDependencyError",
                             "SellerSpriteLoginRequiredError"}) {
        m.attr(name) = q::import_attr(exceptions, name);
    }
    m.attr("SellerSpriteCollectOptions") =
        q::import_attr("quarlo.seller_sprite_legacy.domain.models", "SellerSpriteCollectOptions");
    m.attr("SellerSpriteApiRecorder") =
        q::import_attr("quarlo.seller_sprite_legacy.scraping.api_recorder", "SellerSpriteApiRecorder");
    m.attr("SellerSpriteArchiver") =
        q::import_attr("quarlo.seller_sprite_legacy.scraping.archiver", "SellerSpriteArchiver");
    m.attr("SellerSpriteCaptchaDetector") =
        q::import_attr("quarlo.seller_sprite_legacy.scraping.captcha", "SellerSpriteCaptchaDetector");

    // The site's scheme and host, shared by the three page addresses.
    m.attr("SITE_BASE_URL") = "https://www.sellersprite.com";
    // Stored under the same constant that names the prompt to ask_user, which fetches the text
    // from the module at each call.
    m.attr(s::kManualLoginPrompt) = "请在打开的浏览器中完成卖家精灵登录，完成后回到终端按回车继续...";
    m.attr(s::kAccountLoginPrompt) =
        "已自动填写卖家精灵账号密码。如页面需要验证码或二次确认，请在浏览器中完成后回到终端按回车继续...";

    // dynamic_attr gives instances a __dict__. Without it the constructor could not set headless,
    // timeout_ms and the other attributes.
    nb::class_<s::Scraper> cls(m, "SellerSpriteScraper", nb::dynamic_attr(), "基于 Playwright 的卖家精灵采集器。");
    s::the_class = cls.inc_ref().ptr();
    // The addresses are put together once at load, so a later change to SITE_BASE_URL does not
    // reach them.
    std::string base = q::utf8(m.attr("SITE_BASE_URL"));
    cls.attr("KEYWORD_MINING_URL") = nb::str((base + "/v3/keyword-miner").c_str());
    cls.attr("KEYWORD_REVERSE_URL") = nb::str((base + "/v3/keyword-reverse").c_str());
    cls.attr("LOGIN_URL") = nb::str((base + "/w/user/login?callback=/v3/keyword-miner").c_str());
    cls.attr("DEFAULT_TIMEOUT_MS") = s::kDefaultTimeoutMs;
    cls.attr("DEFAULT_WAIT_MS") = 3000;
    // Keys must be lower case, here and in PERIOD_LABELS, because the select step lowers the code
    // before it looks it up.
    cls.attr("SITE_LABELS") = s::labels({{"us", "美国站"}, {"jp", "日本站"}, {"uk", "英国站"}, {"de", "德国站"},
                                         {"fr", "法国站"}, {"it", "意大利站"}, {"es", "西班牙站"}, {"ca", "加拿大站"},
                                         {"mx", "墨西哥站"}, {"in", "印度站"}, {"br", "巴西站"}, {"au", "澳洲站"},
                                         {"ae", "阿联酋"}});
    cls.attr("PERIOD_LABELS") = s::labels({{"30d", "最近30天"}});
    cls.attr("TREND_TABS") = s::labels({{"search", "搜索趋势"}, {"google", "Google Trends"}, {"aba", "ABA集中度"},
                                        {"ppc", "PPC竞价"}, {"market", "市场分析"}});
    cls.attr("TREND_ARCHIVE_SELECTOR") = "#search-anlysis-drawer-echarts-trends";

    // The C++ function takes *args and **kwargs, so the signature text is what shows Python users
    // the real parameters. Its 120000 is plain text and has to be kept equal to kDefaultTimeoutMs
    // by hand.
    cls.def("__init__", &s::init,
            nb::sig("def __init__(self, *, headless: bool = False, timeout_ms: int = 120000) -> None"));

    // The first template argument names the method in errors and the second picks the awaitable it
    // runs. Nothing ties them to the name registered here, so the three must be kept in step.
    s::def(cls, "collect", &s::blocking_with_account<s::kCollect, s::kCollectAsyncName>,
           nb::sig("def collect(self, *, " SCRAPER_RUN_PARAMS ", " SCRAPER_ACCOUNT_PARAM ") -> " SCRAPER_RESULT),
           "同步执行完整采集。");
    s::def(cls, "collect_frequency", &s::blocking<s::kCollectFrequency, s::kFrequencyAsyncName>,
           nb::sig("def collect_frequency(self, *, " SCRAPER_RUN_PARAMS ") -> " SCRAPER_RESULT), "同步执行高频词采集。");
    s::def(cls, "collect_keyword_mining", &s::blocking<s::kCollectMining, s::kMiningAsyncName>,
           nb::sig("def collect_keyword_mining(self, *, " SCRAPER_RUN_PARAMS ") -> " SCRAPER_RESULT),
           "同步执行关键词挖掘采集。");
    s::def(cls, "collect_keyword_reverse", &s::blocking_with_account<s::kCollectReverse, s::kReverseAsyncName>,
           nb::sig("def collect_keyword_reverse(self, *, " SCRAPER_RUN_PARAMS ", " SCRAPER_ACCOUNT_PARAM ") -> " SCRAPER_RESULT),
           "同步执行关键词反查采集。");
    s::def(cls, "archive_url", &s::blocking<s::kArchiveUrl, s::kArchiveUrlAsyncName>,
           nb::sig("def archive_url(self, *, " SCRAPER_RUN_PARAMS ") -> " SCRAPER_RESULT), "同步归档指定 URL。");
    s::def(cls, "login", &s::login,
           nb::sig("def login(self) -> " SCRAPER_RESULT), "同步打开登录页并等待用户完成登录。");
    s::def(cls, "login_status", &s::blocking<s::kLoginStatus, s::kLoginStatusAsyncName>,
           nb::sig("def login_status(self, *, " SCRAPER_RUN_PARAMS ") -> " SCRAPER_RESULT),
           "同步检查当前浏览器 profile 登录状态。");

    // Here the second template argument is a flow that takes a page, not a public method: the
    // awaitable opens the page context itself.
    s::def(cls, "collect_async", &s::account_collection<s::kCollectAsync, s::kAllSectionsFlow>,
           nb::sig("def collect_async(self, *, " SCRAPER_RUN_PARAMS ", " SCRAPER_ACCOUNT_PARAM ") -> " SCRAPER_AWAITABLE_RESULT),
           "完整采集高频词与关键词挖掘数据。");
    s::def(cls, "collect_frequency_async", &s::single_section<s::kFrequencyAsync, s::kFrequency, s::kFrequency>,
           nb::sig("def collect_frequency_async(self, *, " SCRAPER_RUN_PARAMS ") -> " SCRAPER_AWAITABLE_RESULT),
           "采集高频词接口响应。");
    s::def(cls, "collect_keyword_mining_async", &s::single_section<s::kMiningAsync, s::kKeywordMining, s::kKeyword>,
           nb::sig("def collect_keyword_mining_async(self, *, " SCRAPER_RUN_PARAMS ") -> " SCRAPER_AWAITABLE_RESULT),
           "采集关键词挖掘接口响应。");
    s::def(cls, "collect_keyword_reverse_async", &s::account_collection<s::kReverseAsync, s::kReverseFlow>,
           nb::sig("def collect_keyword_reverse_async(self, *, " SCRAPER_RUN_PARAMS ", " SCRAPER_ACCOUNT_PARAM ") -> " SCRAPER_AWAITABLE_RESULT),
           "采集关键词反查接口响应。");
    s::def(cls, "_collect_section", &s::collect_section,
           nb::sig("def _collect_section(self, *, options: SellerSpriteCollectOptions, run_dir: Path, section: str, "
                   "response_url_keyword: str) -> " SCRAPER_AWAITABLE_RESULT),
           "打开关键词挖掘页并捕获指定分区接口响应。");

    // This one needs the module as well as the class: it registers _PageContext there, where
    // _browser_page looks it up by name.
    s::bind_context(m, cls);
    s::bind_session(cls);
    s::bind_login(cls);
    s::bind_flows(cls);
}
