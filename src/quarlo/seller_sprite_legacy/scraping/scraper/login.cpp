// Whether a page of the site is logged in, judged from its address and the
// texts it shows.
#include "scraper.hpp"

namespace quarlo::scraper {

namespace {

q::Async<> detect_body(nb::object self, nb::object page) {
    try {
        co_await page.attr("wait_for_load_state")("networkidle", nb::arg("timeout") = 10000);
    } catch (nb::python_error& e) {
        // A page whose network never goes idle is judged as it stands.
        if (!q::is_ordinary(e)) throw;
    }
    co_await page.attr("wait_for_timeout")(1000);
    nb::object url = page.attr("url");
    int on_login_page = PySequence_Contains(url.ptr(), nb::str("/w/user/login").ptr());
    if (on_login_page < 0) throw nb::python_error();
    if (on_login_page) co_return nb::bool_(false);
    nb::object probe = self.attr("_has_visible_text");
    for (const char* marker : {"未登录", "游客"}) {
        nb::object shown = co_await probe(page, marker);
        if (q::truthy(shown)) co_return nb::bool_(false);
    }
    co_return nb::bool_(true);
}

nb::object detect_logged_in(nb::handle self, nb::handle page) {
    return q::coroutine(detect_body(nb::borrow(self), nb::borrow(page)), "SellerSpriteScraper._detect_logged_in");
}

q::Async<> visible_body(nb::object page, nb::object text) {
    nb::object locator = page.attr("get_by_text")(text).attr("first");
    try {
        co_return co_await locator.attr("is_visible")(nb::arg("timeout") = 1000);
    } catch (nb::python_error& e) {
        // A page that cannot be probed does not show the text.
        if (!q::is_ordinary(e)) throw;
    }
    co_return nb::bool_(false);
}

nb::object has_visible_text(nb::handle, nb::handle page, nb::handle text) {
    q::require_str(text, "text");
    return q::coroutine(visible_body(nb::borrow(page), nb::borrow(text)), "SellerSpriteScraper._has_visible_text");
}

}  // namespace

void bind_login(nb::handle cls) {
    def(cls, "_detect_logged_in", &detect_logged_in, q::arg("page"), "根据页面文案和 URL 粗略判断是否登录。");
    def(cls, "_has_visible_text", &has_visible_text, q::arg("page"), q::arg("text"), "检查页面是否存在可见文本。");
}

}  // namespace quarlo::scraper
