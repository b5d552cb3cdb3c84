// The three collection flows on an open page: single keyword-miner section,
// both keyword-miner sections in one query, and the keyword-reverse
// sections of one product. They share one road and differ in what the
// table of each flow names.
#include "flows.hpp"

#include <string>
#include <utility>
#include <vector>

namespace quarlo::scraper::flows {

namespace {

// Runs one collection on an open browser page and returns the outcome as a dict. Each bound entry
// point checks its arguments, fills a FlowPlan and passes it to run, which wraps collect_body in a
// Python coroutine. The body attaches a response listener that feeds a recorder, opens the page,
// checks captcha and login, submits the form and waits for the required sections. It ends in
// blocked_record if the page is not usable and in normal_record otherwise. The recorder is the
// shared state: the listener fills it, and the waiting, saving, trend and record steps draw on it.
constexpr const char* kMissingCode = "SELLER_SPRITE_RESPONSE_MISSING";

enum class PhraseCount { never, for_frequency, always };

// The entry points fill this by position, so a reordered or inserted field must be matched in all
// three initialisers; neighbouring fields of the same type would otherwise swap without a compile
// error.
struct FlowPlan {
    const char* qualname;
    const char* listener_qualname;
    const char* url_constant;  // the page the flow opens, a class constant
    std::vector<std::pair<nb::object, nb::object>> captures;  // (section, URL keyword), listener order
    std::vector<nb::object> sections;  // record order
    // The sections that are waited for and reported as missing. Unless reread_payloads is set,
    // each must also be in sections, because normal_record looks it up among the values gathered
    // from there.
    std::vector<nb::object> required;
    nb::object name;  // page archive and folder of the saved responses
    bool may_log_in;
    const char* form;
    PhraseCount phrase_count;
    long wait_ms;  // 0: the collector's default
    nb::object trend_section;  // none: no trend step
    bool reread_payloads;  // the missing test and the record each ask the recorder
};

nb::list as_list(const std::vector<nb::object>& items) {
    nb::list list;
    for (const nb::object& item : items) list.append(item);
    return list;
}

nb::dict error_entry(nb::handle code, nb::handle message) {
    nb::dict entry;
    entry["code"] = code;
    entry["message"] = message;
    return entry;
}

// The result when the page shows a captcha or has no login. Nothing is raised: the error classes
// only lend their codes to the entry. Each section is None, and all required sections count as
// missing.
nb::object blocked_record(const FlowPlan& plan, nb::handle files, nb::handle captcha) {
    nb::dict entry;
    // The captcha is tested first, so a page that has a captcha and is also logged out reports
    // only the captcha.
    if (q::truthy(captcha)) {
        entry = error_entry(host("SellerSpriteCaptchaRequiredError").attr("code"), nb::str("页面出现验证码"));
    } else {
        entry = error_entry(host("SellerSpriteLoginRequiredError").attr("code"),
                            nb::str("卖家精灵未登录，请先执行 `quarlo seller-sprite login`"));
    }
    nb::dict record;
    for (const nb::object& section : plan.sections) record[section] = nb::none();
    record["files"] = files;
    record["captcha_required"] = captcha;
    record["missing_sections"] = as_list(plan.required);
    nb::list errors;
    errors.append(entry);
    record["errors"] = errors;
    return record;
}

// Only required sections can be missing. If reverse_monthly was not captured, its falsy payload
// stands in the record, but missing_sections and errors do not mention it.
nb::object normal_record(const FlowPlan& plan, nb::handle recorder, nb::handle trend_details, nb::handle files) {
    nb::list missing;
    nb::dict values;
    auto payload = [&](const nb::object& section) { return recorder.attr("get_payload")(section); };
    // Rereading costs one recorder call per required section and one per section: 2 + 4 = 6 for
    // the keyword-reverse flow. The other branch reads each section once and tests the stored
    // values.
    if (plan.reread_payloads) {
        for (const nb::object& section : plan.required)
            if (!q::truthy(payload(section))) missing.append(section);
        for (const nb::object& section : plan.sections) values[section] = payload(section);
    } else {
        for (const nb::object& section : plan.sections) values[section] = payload(section);
        for (const nb::object& section : plan.required)
            if (!q::truthy(nb::object(values[section]))) missing.append(section);
    }
    nb::dict record;
    for (const nb::object& section : plan.sections) record[section] = values[section];
    record["trend_details"] = trend_details;
    record["files"] = files;
    record["captcha_required"] = false;
    record["missing_sections"] = missing;
    nb::list errors;
    for (nb::handle section : missing) {
        errors.append(error_entry(nb::str(kMissingCode), nb::str(q::py_str(section)) + nb::str(" 响应未捕获")));
    }
    record["errors"] = errors;
    return record;
}

nb::object section_listener(nb::object recorder, const FlowPlan& plan) {
    // Copied so that the listener owns its captures and does not depend on the lifetime of the
    // plan.
    std::vector<std::pair<nb::object, nb::object>> captures = plan.captures;
    return q::listener(
        [recorder, captures](nb::object response) -> q::Async<> {
            // Each response is offered to the recorder once per capture, one after the other, so a
            // response in the keyword-reverse flow leads to four calls. No URL is compared here;
            // the keyword is passed along.
            for (const auto& [section, keyword] : captures) {
                co_await recorder.attr("capture_json_response")(response, nb::arg("section") = section,
                                                                  nb::arg("url_keyword") = keyword);
            }
            co_return nb::none();
        },
        plan.listener_qualname, "response");
}

// The plan and the Python objects are taken by value so that they live in the coroutine frame;
// references to the caller's arguments could dangle after the first suspension.
q::Async<> collect_body(FlowPlan plan, nb::object self, nb::object page, nb::object options, nb::object run_dir,
                        nb::object account) {
    nb::object recorder = host("SellerSpriteApiRecorder")();
    nb::object archiver = host("SellerSpriteArchiver")(run_dir);
    nb::object capture = section_listener(recorder, plan);
    // Attached before the page is opened, so that responses arriving during the load are seen too.
    page.attr("on")("response", capture);

    co_await open_page(self, page, self.attr(plan.url_constant));
    co_await settle(self, page);
    nb::object captcha = co_await self.attr("captcha_detector").attr("detect")(page);
    nb::object logged_in = co_await self.attr("_detect_logged_in")(page);

    // One automatic login at most; the decision rests on the checks after it.
    if (plan.may_log_in && !q::truthy(captcha) && !q::truthy(logged_in) && q::truthy(account)) {
        co_await self.attr("_login_with_account")(page, account);
        // The login step navigates to LOGIN_URL and returns None whether or not it succeeded, so
        // the flow's page is opened again and both checks are repeated.
        co_await open_page(self, page, self.attr(plan.url_constant));
        co_await settle(self, page);
        captcha = co_await self.attr("captcha_detector").attr("detect")(page);
        logged_in = co_await self.attr("_detect_logged_in")(page);
    }

    if (q::truthy(captcha) || !q::truthy(logged_in)) {
        // Detached before archiving, so nothing more is recorded for a page that is given up.
        page.attr("remove_listener")("response", capture);
        nb::object files = co_await archiver.attr("archive_page")(page, nb::arg("section") = plan.name);
        co_return blocked_record(plan, files, captcha);
    }

    // The form method is looked up by name on self, so the plan alone decides which form is
    // filled.
    co_await self.attr(plan.form)(page, options);
    if (plan.phrase_count == PhraseCount::always) {
        co_await self.attr("_set_frequency_phrase_count")(page, options.attr("frequency_phrase_count"));
    }
    nb::list waited = as_list(plan.required);
    if (plan.wait_ms) {
        co_await self.attr("_wait_for_payloads")(recorder, waited, nb::arg("timeout_ms") = plan.wait_ms);
    } else {
        co_await self.attr("_wait_for_payloads")(recorder, waited);
    }
    // The listener is still attached during this pause, so late responses can be captured, among
    // them those of sections that were not waited for, such as reverse_monthly and reverse_stats.
    co_await pause(page, 1000);
    page.attr("remove_listener")("response", capture);

    nb::object files = co_await archiver.attr("archive_page")(page, nb::arg("section") = plan.name);
    // The responses go into a subfolder of run_dir named after the plan. Their entries join those
    // of the page archive, and an equal key takes the later value.
    files.attr("update")(recorder.attr("save_all")(run_dir / plan.name));

    nb::object trend_details = nb::list();
    // A trend_limit of 0 or None skips the step and leaves trend_details an empty list.
    if (!plan.trend_section.is_none() && q::truthy(options.attr("trend_limit"))) {
        // The keywords come from the payload already recorded for the trend section, so this has
        // to follow the wait above.
        nb::object keywords = self.attr("_keywords_from_payload")(recorder.attr("get_payload")(plan.trend_section));
        nb::object trend = co_await self.attr("_collect_trend_details")(
            page, nb::arg("options") = options, nb::arg("run_dir") = run_dir, nb::arg("keywords") = keywords);
        trend_details = trend["trend_details"];
        files.attr("update")(trend["files"]);
    }
    co_return normal_record(plan, recorder, trend_details, files);
}

nb::object run(FlowPlan plan, nb::handle self, nb::handle page, nb::handle options, nb::handle run_dir,
               nb::handle account) {
    // Read out before the plan is moved from, because the order in which the call's arguments are
    // evaluated is not fixed.
    const char* qualname = plan.qualname;
    return q::coroutine(collect_body(std::move(plan), nb::borrow(self), nb::borrow(page), nb::borrow(options),
                                     nb::borrow(run_dir), nb::borrow(account)),
                        qualname);
}

// The section name selects the extras: "frequency" sets the phrase count, "keyword_mining" adds
// the trend step, and any other name gets neither. There is no automatic login, so a logged-out
// page leads straight to the blocked record.
nb::object collect_section_with_page(nb::handle self, nb::handle page, nb::handle options, nb::handle run_dir,
                                     nb::handle section, nb::handle response_url_keyword) {
    q::require_str(section, "section");
    q::require_str(response_url_keyword, "response_url_keyword");
    nb::object name = nb::borrow(section);
    bool frequency = name.equal(nb::str("frequency"));
    bool keyword_mining = name.equal(nb::str("keyword_mining"));
    FlowPlan plan{
        "SellerSpriteScraper._collect_section_with_page",
        "SellerSpriteScraper._collect_section_with_page.<locals>._capture",
        "KEYWORD_MINING_URL",
        {{name, nb::borrow(response_url_keyword)}},
        {name},
        {name},
        name,
        false,
        "_fill_keyword_form",
        frequency ? PhraseCount::always : PhraseCount::never,
        0,
        keyword_mining ? name : nb::none(),
        false,
    };
    return run(std::move(plan), self, page, options, run_dir, nb::none());
}

// One form submission serves both sections, and both are required: if only frequency arrives,
// missing_sections holds keyword_mining. Trend keywords are taken from the keyword_mining payload.
nb::object collect_all_sections_with_page(nb::handle self, nb::handle page, nb::handle options, nb::handle run_dir,
                                          nb::handle account) {
    require_account(account);
    nb::str frequency("frequency"), keyword_mining("keyword_mining");
    FlowPlan plan{
        "SellerSpriteScraper._collect_all_sections_with_page",
        "SellerSpriteScraper._collect_all_sections_with_page.<locals>._capture",
        "KEYWORD_MINING_URL",
        {{frequency, nb::str("frequency")}, {keyword_mining, nb::str("keyword")}},
        {frequency, keyword_mining},
        {frequency, keyword_mining},
        nb::str("collect"),
        true,
        "_fill_keyword_form",
        PhraseCount::always,
        0,
        keyword_mining,
        false,
    };
    return run(std::move(plan), self, page, options, run_dir, account);
}

// Captures four sections but waits only for keyword_reverse and reverse_frequency, with a
// timeout_ms of 10000 in place of the collector's default. The capture order differs from the
// record order, which follows the second list.
nb::object collect_keyword_reverse_with_page(nb::handle self, nb::handle page, nb::handle options,
                                             nb::handle run_dir, nb::handle account) {
    require_account(account);
    nb::str reverse("keyword_reverse"), frequency("reverse_frequency"), monthly("reverse_monthly"),
        stats("reverse_stats");
    FlowPlan plan{
        "SellerSpriteScraper._collect_keyword_reverse_with_page",
        "SellerSpriteScraper._collect_keyword_reverse_with_page.<locals>._capture",
        "KEYWORD_REVERSE_URL",
        {{monthly, nb::str("relation/ta/monthly")},
         {stats, nb::str("relation/stat-keywords")},
         {reverse, nb::str("relation/reversing")},
         {frequency, nb::str("high-frequency-words-new")}},
        {reverse, frequency, monthly, stats},
        {reverse, frequency},
        reverse,
        true,
        "_fill_keyword_reverse_form",
        PhraseCount::never,
        10000,
        reverse,
        true,
    };
    return run(std::move(plan), self, page, options, run_dir, account);
}

}  // namespace

// Everything after page is keyword-only and has no default, so callers of the last two methods
// must name account explicitly.
void bind_collections(nb::handle cls) {
    def(cls, "_collect_section_with_page", &collect_section_with_page, q::arg("page"), nb::kw_only(),
               q::arg("options"), q::arg("run_dir"), q::arg("section"), q::arg("response_url_keyword"),
               "使用已有页面采集指定分区。");
    def(cls, "_collect_all_sections_with_page", &collect_all_sections_with_page, q::arg("page"),
               nb::kw_only(), q::arg("options"), q::arg("run_dir"), q::arg("account"),
               "一次查询同时采集高频词与关键词挖掘结果。");
    def(cls, "_collect_keyword_reverse_with_page", &collect_keyword_reverse_with_page, q::arg("page"),
               nb::kw_only(), q::arg("options"), q::arg("run_dir"), q::arg("account"), "采集关键词反查页面数据。");
}

}  // namespace quarlo::scraper::flows
