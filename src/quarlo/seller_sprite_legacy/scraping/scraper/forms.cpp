// The search forms of the keyword-miner and keyword-reverse pages: site and
// period drop-downs, the keyword or ASIN box, the query button and the
// phrase-count radios of the frequency panel.
#include "flows.hpp"

namespace quarlo::scraper::flows {

namespace {

// Drives the search forms by finding elements with CSS selectors and clicking or filling the first
// match. A form method sets the site, then the period, then the text box, and clicks the query
// button last, because that click submits whatever the form holds. Site and period share one
// drop-down step, reached by attribute lookup on self, so a replaced method is honoured. The
// select and count methods check their arguments at the call; the browser work runs once the
// returned coroutine is awaited.
constexpr const char* kSiteTrigger = ".el-input-group__prepend .el-select:not(.date-select) .el-input";
// Both drop-downs sit in the same prepend group. The date-select class tells them apart: the site
// selector excludes it and this one requires it.
constexpr const char* kPeriodTrigger = ".el-input-group__prepend .date-select .el-input";
constexpr const char* kDropdownItems = ".el-select-dropdown__item:visible";
constexpr const char* kKeywordBox = "input[placeholder*='输入关键词']";
constexpr const char* kAsinBox = "input[placeholder*='ASIN'], input[placeholder*='产品链接']";
constexpr const char* kQueryButton = "button:has-text('立即查询')";
constexpr const char* kOneWord = "label.el-radio:has-text('一个词')";
constexpr const char* kTwoWords = "label.el-radio:has-text('两个词')";
constexpr const char* kCustomCount = "label.el-radio:has(input[value='custom'])";
constexpr const char* kCountBox = ".el-input-number input";

q::Async<> fill_keyword_form_body(nb::object self, nb::object page, nb::object options) {
    co_await self.attr("_select_site")(page, options.attr("site"));
    co_await self.attr("_select_period")(page, options.attr("period"));
    nb::object keyword = options.attr("keyword");
    // A None or empty keyword leaves the box untouched, and the query is still clicked with what
    // the page already holds.
    if (q::truthy(keyword)) co_await first(page, kKeywordBox).attr("fill")(keyword);
    co_await first(page, kQueryButton).attr("click")();
    co_return nb::none();
}

nb::object fill_keyword_form(nb::handle self, nb::handle page, nb::handle options) {
    // The body runs after this function has returned, so nb::borrow gives the coroutine its own
    // references; bare handles could outlive their objects.
    return q::coroutine(fill_keyword_form_body(nb::borrow(self), nb::borrow(page), nb::borrow(options)),
                        "SellerSpriteScraper._fill_keyword_form");
}

q::Async<> fill_keyword_reverse_form_body(nb::object self, nb::object page, nb::object options) {
    co_await self.attr("_select_site")(page, options.attr("site"));
    co_await self.attr("_select_period")(page, options.attr("period"));
    nb::object asin = options.attr("asin");
    // A falsy ASIN such as None becomes a str, because fill takes text. The box is written in
    // either case, unlike the keyword box above.
    if (!q::truthy(asin)) asin = nb::str("");
    co_await first(page, kAsinBox).attr("fill")(asin);
    co_await first(page, kQueryButton).attr("click")();
    co_return nb::none();
}

nb::object fill_keyword_reverse_form(nb::handle self, nb::handle page, nb::handle options) {
    return q::coroutine(fill_keyword_reverse_form_body(nb::borrow(self), nb::borrow(page), nb::borrow(options)),
                        "SellerSpriteScraper._fill_keyword_reverse_form");
}

// A code the table lacks is looked for as the caller wrote it.
q::Async<> select_labelled_body(nb::object self, nb::object page, nb::object code, const char* table,
                                const char* trigger) {
    // "US" is lowered to "us" and gives 美国站 from SITE_LABELS; "XX" has no entry and stays "XX",
    // not "xx". The table is read through self, so a subclass can supply its own.
    nb::object label = self.attr(table).attr("get")(code.attr("lower")(), code);
    co_await self.attr("_select_element_dropdown")(page, trigger, label);
    co_return nb::none();
}

nb::object select_site(nb::handle self, nb::handle page, nb::handle site) {
    q::require_str(site, "site");
    // The table name and the selector stay plain pointers inside the coroutine. That works because
    // both are constants that live as long as the process.
    return q::coroutine(select_labelled_body(nb::borrow(self), nb::borrow(page), nb::borrow(site), "SITE_LABELS",
                                             kSiteTrigger),
                        "SellerSpriteScraper._select_site");
}

nb::object select_period(nb::handle self, nb::handle page, nb::handle period) {
    q::require_str(period, "period");
    return q::coroutine(select_labelled_body(nb::borrow(self), nb::borrow(page), nb::borrow(period),
                                             "PERIOD_LABELS", kPeriodTrigger),
                        "SellerSpriteScraper._select_period");
}

q::Async<> select_element_dropdown_body(nb::object page, nb::object trigger_selector, nb::object target_label) {
    // The list has to be open first: the item selector below accepts visible items only, which
    // keeps the entries of closed drop-downs out of the match.
    co_await first(page, trigger_selector).attr("click")(nb::arg("timeout") = 10000);
    // A locator is resolved when it is clicked, so it can be built while the list is still
    // opening. has_text matches a substring, and the first item that contains the label wins.
    nb::object option =
        page.attr("locator")(kDropdownItems).attr("filter")(nb::arg("has_text") = target_label).attr("first");
    co_await option.attr("click")(nb::arg("timeout") = 10000);
    co_await pause(page, 500);
    co_return nb::none();
}

nb::object select_element_dropdown(nb::handle, nb::handle page, nb::handle trigger_selector, nb::handle target_label) {
    q::require_str(trigger_selector, "trigger_selector");
    q::require_str(target_label, "target_label");
    return q::coroutine(select_element_dropdown_body(nb::borrow(page), nb::borrow(trigger_selector),
                                                     nb::borrow(target_label)),
                        "SellerSpriteScraper._select_element_dropdown");
}

q::Async<> set_frequency_phrase_count_body(nb::object page, nb::object count) {
    // Counts 1 and 2 have radios of their own. Any other number takes the custom radio, so 3
    // clicks it and then types "3" into the number box.
    if (count.equal(nb::int_(1))) {
        co_await first(page, kOneWord).attr("click")(nb::arg("timeout") = 5000);
    } else if (count.equal(nb::int_(2))) {
        co_await first(page, kTwoWords).attr("click")(nb::arg("timeout") = 5000);
    } else {
        co_await first(page, kCustomCount).attr("click")(nb::arg("timeout") = 5000);
        // The site's number box applies its own range.
        co_await first(page, kCountBox).attr("fill")(q::py_str(count));
    }
    co_await pause(page, 1000);
    co_return nb::none();
}

nb::object set_frequency_phrase_count(nb::handle, nb::handle page, nb::handle phrase_count) {
    // Converted here, so a bad count fails at the call and the body can compare plain Python
    // integers.
    nb::object count = q::to_int(phrase_count, "phrase_count");
    return q::coroutine(set_frequency_phrase_count_body(nb::borrow(page), count),
                        "SellerSpriteScraper._set_frequency_phrase_count");
}

}  // namespace

// The fill and select bodies find these methods by name at run time, so a name changed here must
// also change in their attr lookups.
void bind_forms(nb::handle cls) {
    def(cls, "_fill_keyword_form", &fill_keyword_form, q::arg("page"), q::arg("options"),
               "填写关键词查询表单并触发查询。");
    def(cls, "_fill_keyword_reverse_form", &fill_keyword_reverse_form, q::arg("page"), q::arg("options"),
               "填写关键词反查表单并触发查询。");
    def(cls, "_select_site", &select_site, q::arg("page"), q::arg("site"), "按站点代码切换卖家精灵站点下拉。");
    def(cls, "_select_period", &select_period, q::arg("page"), q::arg("period"),
               "按时间窗口切换卖家精灵时间下拉。");
    def(cls, "_select_element_dropdown", &select_element_dropdown, q::arg("page"),
               q::arg("trigger_selector"), q::arg("target_label"), "打开指定 ElementUI 下拉并点击目标文案。");
    def(cls, "_set_frequency_phrase_count", &set_frequency_phrase_count, q::arg("page"),
               q::arg("phrase_count"), "切换高频词词组个数。");
}

}  // namespace quarlo::scraper::flows
