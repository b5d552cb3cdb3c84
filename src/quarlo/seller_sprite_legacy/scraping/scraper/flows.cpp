// The collection flows that the entry points hand their page to.
#include "scraper.hpp"

namespace quarlo::scraper {

namespace {

q::Async<> not_built(nb::object name) {
    q::raise(PyExc_NotImplementedError, name);
    co_return nb::none();
}

template <const char* Name>
nb::object flow(nb::handle, nb::args, nb::kwargs) {
    return q::coroutine(not_built(nb::str(Name)), Name);
}

constexpr char kSection[] = "SellerSpriteScraper._collect_section_with_page";
constexpr char kAllSections[] = "SellerSpriteScraper._collect_all_sections_with_page";
constexpr char kReverse[] = "SellerSpriteScraper._collect_keyword_reverse_with_page";

}  // namespace

void bind_flows(nb::handle cls) {
    def(cls, "_collect_section_with_page", &flow<kSection>, "采集单个关键词挖掘分区。");
    def(cls, "_collect_all_sections_with_page", &flow<kAllSections>, "一次查询采集高频词与关键词挖掘。");
    def(cls, "_collect_keyword_reverse_with_page", &flow<kReverse>, "采集关键词反查各分区。");
}

}  // namespace quarlo::scraper
