// What the collection flows share with the steps they are built from
// (forms, account login, payload wait, trends).
#pragma once

#include "scraper.hpp"

namespace quarlo::scraper::flows {

// `scope.locator(selector).first`
inline nb::object first(nb::handle scope, const char* selector) {
    return scope.attr("locator")(selector).attr("first");
}
inline nb::object first(nb::handle scope, nb::handle selector) {
    return scope.attr("locator")(selector).attr("first");
}

// `page.wait_for_timeout(ms)`
inline nb::object pause(nb::handle page, long ms) { return page.attr("wait_for_timeout")(ms); }

void bind_forms(nb::handle cls);
void bind_account_login(nb::handle cls);
void bind_payload_wait(nb::handle cls);
void bind_trends(nb::handle cls);
void bind_collections(nb::handle cls);

}  // namespace quarlo::scraper::flows
