// The operations that use a page without a search form: the interactive
// login, the login status of the profile and the archive of one address.
#include "scraper.hpp"

namespace quarlo::scraper {

namespace {

nb::object profile_text(nb::handle self) { return q::py_str(self.attr("profile_dir")); }

// The lambda holds self by reference. This relies on self being a by-value parameter in this
// coroutine's frame, which stays suspended at the co_await until with_page has finished; returning
// with_page's awaitable without awaiting it here would leave the reference dangling.
q::Async<> login_body(nb::object self) {
    co_return co_await with_page(self, [&](nb::object page) -> q::Async<> {
        co_await open_page(self, page, self.attr("LOGIN_URL"));
        co_await settle(self, page);
        // The user logs in in the browser window meanwhile; the line itself
        // does not matter.
        co_await ask_user(kManualLoginPrompt);
        // The login state is judged on the keyword mining page, not on whatever page the user left
        // open; current_url is read after this navigation too.
        co_await open_page(self, page, self.attr("KEYWORD_MINING_URL"));
        co_await settle(self, page);
        nb::dict result;
        result["profile_dir"] = profile_text(self);
        result["current_url"] = page.attr("url");
        result["logged_in"] = co_await self.attr("_detect_logged_in")(page);
        co_return result;
    });
}

// The empty parameter list makes any argument a TypeError at the call itself, before a coroutine
// exists.
nb::object login_async(nb::handle self, nb::args args, nb::kwargs kwargs) {
    keywords("SellerSpriteScraper.login_async", args, kwargs, {});
    return q::coroutine(login_body(nb::borrow(self)), "SellerSpriteScraper.login_async");
}

q::Async<> status_body(nb::object self, nb::object run_dir) {
    co_return co_await with_page(self, [&](nb::object page) -> q::Async<> {
        nb::object archiver = host("SellerSpriteArchiver")(run_dir);
        co_await open_page(self, page, self.attr("KEYWORD_MINING_URL"));
        co_await settle(self, page);
        // The captcha result only goes into the dictionary and stops nothing: the page is archived
        // either way, and before the login check, so a page without a login is archived too.
        nb::object captcha = co_await self.attr("captcha_detector").attr("detect")(page);
        nb::object files = co_await archiver.attr("archive_page")(page, nb::arg("section") = "login_status");
        nb::dict result;
        result["profile_dir"] = profile_text(self);
        result["current_url"] = page.attr("url");
        result["logged_in"] = co_await self.attr("_detect_logged_in")(page);
        result["files"] = files;
        result["captcha_required"] = captcha;
        co_return result;
    });
}

nb::object login_status_async(nb::handle self, nb::args args, nb::kwargs kwargs) {
    constexpr const char* qualname = "SellerSpriteScraper.login_status_async";
    // The names bind in the order of the braces. A missing keyword, or a run_id that is not a
    // string, fails at the call, before a page is opened; only run_dir goes on to the body.
    auto [options, run_id, run_dir] = keywords<3>(qualname, args, kwargs, {{"options"}, {"run_id"}, {"run_dir"}});
    q::require_str(run_id, "run_id");
    return q::coroutine(status_body(nb::borrow(self), run_dir), qualname);
}

q::Async<> archive_body(nb::object self, nb::object url, nb::object run_dir) {
    co_return co_await with_page(self, [&](nb::object page) -> q::Async<> {
        nb::object archiver = host("SellerSpriteArchiver")(run_dir);
        co_await open_page(self, page, url);
        co_await settle(self, page);
        nb::object captcha = co_await self.attr("captcha_detector").attr("detect")(page);
        nb::object files = co_await archiver.attr("archive_page")(page, nb::arg("section") = "archive");
        nb::dict result;
        result["files"] = files;
        result["captcha_required"] = captcha;
        // Both lists are empty whenever this dictionary is returned: an exception in a step above
        // leaves the body instead of becoming an entry here.
        result["missing_sections"] = nb::list();
        result["errors"] = nb::list();
        co_return result;
    });
}

// The page is opened in the logged-in profile and its content written to
// the run folder: a file:, chrome: or javascript: address would copy local
// files or browser internals there.
void require_web_address(nb::handle url) {
    q::require_str(url, "options.url");
    // An upper-case scheme such as "HTTPS" passes, while an address with no scheme gives an empty
    // string and is refused.
    nb::object scheme = q::import_attr("urllib.parse", "urlsplit")(url).attr("scheme").attr("lower")();
    if (!scheme.equal(nb::str("http")) && !scheme.equal(nb::str("https"))) {
        q::raise(PyExc_ValueError, "只能存档 http 或 https 网址");
    }
}

nb::object archive_url_async(nb::handle self, nb::args args, nb::kwargs kwargs) {
    constexpr const char* qualname = "SellerSpriteScraper.archive_url_async";
    auto [options, run_id, run_dir] = keywords<3>(qualname, args, kwargs, {{"options"}, {"run_id"}, {"run_dir"}});
    q::require_str(run_id, "run_id");
    // Read once, so the object that was checked is the one opened, even if options.url changes
    // before the coroutine runs.
    nb::object url = options.attr("url");
    require_web_address(url);
    return q::coroutine(archive_body(nb::borrow(self), url, run_dir), qualname);
}

}  // namespace

void bind_session(nb::handle cls) {
    // The bound functions take *args and **kwargs, so nb::sig only supplies the text shown; the
    // lists given to keywords() do the enforcing, and the two must be changed together.
    def(cls, "archive_url_async", &archive_url_async,
        nb::sig("def archive_url_async(self, *, " SCRAPER_RUN_PARAMS ") -> " SCRAPER_AWAITABLE_RESULT), "打开并归档指定 URL。");
    def(cls, "login_async", &login_async, nb::sig("def login_async(self) -> " SCRAPER_AWAITABLE_RESULT),
        "打开登录页，用户手动登录后回车保存登录态。");
    def(cls, "login_status_async", &login_status_async,
        nb::sig("def login_status_async(self, *, " SCRAPER_RUN_PARAMS ") -> " SCRAPER_AWAITABLE_RESULT), "检查当前浏览器 profile 是否已有卖家精灵登录态。");
}

}  // namespace quarlo::scraper
