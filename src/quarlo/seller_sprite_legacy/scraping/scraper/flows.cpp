// The collection flows and their steps, added to the collector class.
#include "flows.hpp"

namespace quarlo::scraper {

void bind_flows(nb::handle cls) {
    flows::bind_collections(cls);
    flows::bind_payload_wait(cls);
    flows::bind_forms(cls);
    flows::bind_account_login(cls);
    flows::bind_trends(cls);
}

}  // namespace quarlo::scraper
