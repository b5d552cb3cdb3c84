// What the sources of quarlo.seller_sprite_legacy.scraping.scraper share:
// the host names, the collector class, how its methods are added and
// called, and the page steps that several operations take.
#pragma once

#include "quarlo/coro.hpp"
#include "quarlo/own_module.hpp"
#include "quarlo/runtime.hpp"

#include <array>
#include <functional>
#include <initializer_list>
#include <utility>
#include <vector>

namespace quarlo::scraper {

namespace q = quarlo;

// A module-level name (CONFIG_DIR, SellerSpriteArchiver, asyncio, ...),
// looked up in the module's dict at each use, so a host or a test can
// replace it on the module.
inline nb::object host(const char* name) { return q::own::global(name); }

// The class SellerSpriteScraper, kept from module initialisation on.
nb::handle scraper_class();

// Adds a method to a class made by nanobind (`cls` is SellerSpriteScraper
// or _PageContext): `def(cls, "_fill_login_form", &fill, q::arg("page"),
// q::arg("account"), "doc")`. The first parameter of `f` is self (take it
// as nb::handle); the other extras are nanobind's (arguments, doc text).
template <class F, class... Extra>
void def(nb::handle cls, const char* name, F&& f, const Extra&... extra) {
    nb::object fn = nb::cpp_function(std::forward<F>(f), nb::scope(cls), nb::name(name), nb::is_method(), extra...);
    nb::setattr(cls, name, fn);
}

// A parameter of a keyword-only signature; `fallback` empty: required.
struct Keyword {
    const char* name;
    nb::handle fallback = nb::handle();
};

// Binds a call of `def method(self, *, ...)` as the interpreter does, with
// its TypeError texts ("SellerSpriteScraper.collect() missing 1 required
// keyword-only argument: 'run_dir'"). Values come back in the order of
// `params`; a value never appears in a message.
std::vector<nb::object> keywords(const char* qualname, nb::handle args, nb::handle kwargs,
                                 std::initializer_list<Keyword> params);

template <size_t N>
std::array<nb::object, N> keywords(const char* qualname, nb::handle args, nb::handle kwargs,
                                   std::initializer_list<Keyword> params) {
    std::vector<nb::object> got = keywords(qualname, args, kwargs, params);
    std::array<nb::object, N> out;
    for (size_t i = 0; i < N; ++i) out[i] = std::move(got[i]);
    return out;
}

// `fn(*args, **kwargs)` with the positional values given and a dict.
nb::object call(nb::handle fn, nb::handle kwargs);
nb::object call(nb::handle fn, nb::handle first, nb::handle kwargs);

// `account` as the collector accepts it: exactly a dict, or None.
void require_account(nb::handle account);

// `async with self._browser_page() as page: return await body(page)`; None
// when the page context swallowed the body's error.
q::Async<> with_page(nb::object self, std::function<q::Async<>(nb::object)> body);

// The awaitable `page.goto(url, wait_until="domcontentloaded",
// timeout=self.timeout_ms)`.
nb::object open_page(nb::handle self, nb::handle page, nb::handle url);
// The awaitable `page.wait_for_timeout(self.DEFAULT_WAIT_MS)`.
nb::object settle(nb::handle self, nb::handle page);
// The awaitable `asyncio.to_thread(input, prompt)`: the line is read in a
// worker thread while the event loop, and with it the browser, runs on.
nb::object ask_user(const char* prompt_name);

// Pieces of the signatures that help() shows.
#define SCRAPER_RUN_PARAMS "options: SellerSpriteCollectOptions, run_id: str, run_dir: Path"
#define SCRAPER_ACCOUNT_PARAM "account: dict[str, str] | None = None"
#define SCRAPER_RESULT "dict[str, Any]"
#define SCRAPER_AWAITABLE_RESULT "Coroutine[Any, Any, dict[str, Any]]"

// The two terminal prompts, module-level names.
inline constexpr const char* kManualLoginPrompt = "_MANUAL_LOGIN_PROMPT";
inline constexpr const char* kAccountLoginPrompt = "_ACCOUNT_LOGIN_PROMPT";

void bind_context(nb::module_& m, nb::handle cls);  // _load_playwright, _browser_page, _PageContext
void bind_session(nb::handle cls);                  // login_async, login_status_async, archive_url_async
void bind_login(nb::handle cls);                    // _detect_logged_in, _has_visible_text
// The collection flows that the entry points hand a page to.
void bind_flows(nb::handle cls);

}  // namespace quarlo::scraper
