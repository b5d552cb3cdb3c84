// Internal interface between the collection flows of the collector and the
// steps they are built from (forms, account login, payload wait, trends).
#pragma once

#include "quarlo/coro.hpp"
#include "quarlo/own_module.hpp"
#include "quarlo/runtime.hpp"

#include <utility>

namespace quarlo::scraper::flows {

namespace q = quarlo;

// A method added to the collector class: its qualified name is the class's,
// and the instance comes first, as for a method written in Python.
template <class F, class... Extra>
void add_method(nb::handle cls, const char* name, F&& fn, const Extra&... extra) {
    nb::object method = nb::cpp_function(std::forward<F>(fn), nb::scope(cls), nb::name(name), nb::is_method(),
                                         extra...);
    nb::setattr(cls, name, method);
}

// `page.locator(selector).first`
inline nb::object first(nb::handle scope, const char* selector) {
    return scope.attr("locator")(selector).attr("first");
}
inline nb::object first(nb::handle scope, nb::handle selector) {
    return scope.attr("locator")(selector).attr("first");
}

// The navigation every flow and the account login make.
inline nb::object open_page(nb::handle self, nb::handle page, nb::handle url) {
    return page.attr("goto")(url, nb::arg("wait_until") = "domcontentloaded",
                             nb::arg("timeout") = self.attr("timeout_ms"));
}

// `page.wait_for_timeout(ms)`
inline nb::object pause(nb::handle page, nb::handle ms) { return page.attr("wait_for_timeout")(ms); }
inline nb::object pause(nb::handle page, long ms) { return page.attr("wait_for_timeout")(ms); }

void bind_forms(nb::handle cls);
void bind_account_login(nb::handle cls);
void bind_payload_wait(nb::handle cls);
void bind_trends(nb::handle cls);
void bind_collections(nb::handle cls);

}  // namespace quarlo::scraper::flows
