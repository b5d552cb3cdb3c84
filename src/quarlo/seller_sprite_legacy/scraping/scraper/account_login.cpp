// The automatic login with an account from the host, in the browser window
// of the current page context, with a terminal confirmation when the site
// asks for more than the account and password.
#include "flows.hpp"

namespace quarlo::scraper::flows {

namespace {

constexpr const char* kPasswordBox = "input[type='password']:visible";
constexpr const char* kAccountBox =
    "input[placeholder*='手机号']:visible:not([readonly]):not([disabled]), "
    "input[placeholder*='邮箱']:visible:not([readonly]):not([disabled]), "
    "input[placeholder*='账号']:visible:not([readonly]):not([disabled]), "
    "input[placeholder*='用户名']:visible:not([readonly]):not([disabled]), "
    "input[type='email']:visible:not([readonly]):not([disabled]), "
    "input[type='text']:visible:not([readonly]):not([disabled])";
constexpr const char* kLoginButton =
    "button:visible:has-text('登录'), button:visible:has-text('登 录'), button:visible:has-text('立即登录')";

// Scheme, host and port of an address, the port filled in for http and
// https; None when the address has no host.
nb::object origin(nb::handle url) {
    nb::object parts = q::import_attr("urllib.parse", "urlsplit")(url);
    nb::object host = parts.attr("hostname");
    if (host.is_none() || !q::truthy(host)) return nb::none();
    nb::object scheme = parts.attr("scheme");
    nb::object port;
    try {
        port = parts.attr("port");
    } catch (nb::python_error& e) {
        if (!q::is_ordinary(e)) throw;
        return nb::none();  // a port that is not a number
    }
    if (port.is_none()) {
        if (scheme.equal(nb::str("https"))) port = nb::int_(443);
        else if (scheme.equal(nb::str("http"))) port = nb::int_(80);
    }
    return nb::make_tuple(scheme, host, port);
}

// The account is typed only into a page of the login site: after a redirect
// elsewhere the page is not the site's to receive it.
bool on_login_site(nb::handle self, nb::handle page) {
    nb::object here = origin(page.attr("url"));
    return !here.is_none() && here.equal(origin(self.attr("LOGIN_URL")));
}

q::Async<> login_with_account_body(nb::object self, nb::object page, nb::object account) {
    co_await open_page(self, page, self.attr("LOGIN_URL"));
    co_await settle(self, page);
    nb::object logged_in = co_await self.attr("_detect_logged_in")(page);
    if (q::truthy(logged_in)) co_return nb::none();
    if (on_login_site(self, page)) {
        co_await self.attr("_fill_login_form")(page, account);
        co_await settle(self, page);
        nb::object captcha = co_await self.attr("captcha_detector").attr("detect")(page);
        if (!q::truthy(captcha)) {
            logged_in = co_await self.attr("_detect_logged_in")(page);
            if (q::truthy(logged_in)) co_return nb::none();
        }
    }
    co_await ask_user(kAccountLoginPrompt);
    co_return nb::none();
}

nb::object login_with_account(nb::handle self, nb::handle page, nb::handle account) {
    q::require_dict(account, "account");
    return q::coroutine(login_with_account_body(nb::borrow(self), nb::borrow(page), nb::borrow(account)),
                        "SellerSpriteScraper._login_with_account");
}

nb::object field_or_empty(nb::handle account, const char* key) {
    nb::object value = account.attr("get")(key);
    if (!q::truthy(value)) return nb::str("");
    return value;
}

q::Async<> fill_login_form_body(nb::object self, nb::object page, nb::object account) {
    if (!on_login_site(self, page)) co_return nb::none();
    nb::object username = field_or_empty(account, "username");
    nb::object password = field_or_empty(account, "password");
    nb::object password_input = first(page, kPasswordBox);
    co_await password_input.attr("wait_for")(nb::arg("state") = "visible", nb::arg("timeout") = 10000);
    co_await first(page, kAccountBox).attr("fill")(username);
    co_await password_input.attr("fill")(password);
    co_await first(page, kLoginButton).attr("click")();
    co_return nb::none();
}

nb::object fill_login_form(nb::handle self, nb::handle page, nb::handle account) {
    q::require_dict(account, "account");
    return q::coroutine(fill_login_form_body(nb::borrow(self), nb::borrow(page), nb::borrow(account)),
                        "SellerSpriteScraper._fill_login_form");
}

}  // namespace

void bind_account_login(nb::handle cls) {
    def(cls, "_login_with_account", &login_with_account, q::arg("page"), q::arg("account"),
               "使用命名账号在当前浏览器窗口登录。");
    def(cls, "_fill_login_form", &fill_login_form, q::arg("page"), q::arg("account"), "填写卖家精灵登录表单。");
}

}  // namespace quarlo::scraper::flows
