// The wait for the JSON responses a submitted query triggers: the recorder
// is polled on the event loop's own clock until every needed section has a
// payload or the wait span is over.
#include "flows.hpp"

namespace quarlo::scraper::flows {

namespace {

bool all_arrived(nb::handle recorder, nb::handle sections) {
    for (nb::handle section : nb::borrow<nb::list>(sections)) {
        if (!q::truthy(recorder.attr("get_payload")(section))) return false;
    }
    return true;
}

q::Async<> wait_for_payloads_body(nb::object self, nb::object recorder, nb::object sections, nb::object timeout_ms) {
    nb::object asyncio = host("asyncio");
    nb::object loop = asyncio.attr("get_running_loop")();
    nb::object started = loop.attr("time")();
    nb::object span = timeout_ms;
    if (span.is_none() || !q::truthy(span)) span = self.attr("DEFAULT_WAIT_MS");
    nb::object deadline = started + span / nb::int_(1000);
    while (loop.attr("time")() < deadline) {
        if (all_arrived(recorder, sections)) co_return nb::none();
        co_await asyncio.attr("sleep")(0.2);
    }
    co_return nb::none();
}

nb::object wait_for_payloads(nb::handle self, nb::handle recorder, nb::handle sections, nb::handle timeout_ms) {
    q::require_list(sections, "sections");
    nb::object limit = timeout_ms.is_none() ? nb::none() : q::to_int(timeout_ms, "timeout_ms");
    return q::coroutine(wait_for_payloads_body(nb::borrow(self), nb::borrow(recorder), nb::borrow(sections), limit),
                        "SellerSpriteScraper._wait_for_payloads");
}

}  // namespace

void bind_payload_wait(nb::handle cls) {
    def(cls, "_wait_for_payloads", &wait_for_payloads, q::arg("recorder"), q::arg("sections"), nb::kw_only(),
               q::arg("timeout_ms") = nb::none(), "等待目标接口响应到达。");
}

}  // namespace quarlo::scraper::flows
