// Trend details: for the first keywords of a table, open the keyword's
// trend drawer, visit the chosen tabs, archive the drawer per tab and keep
// the site's JSON responses of each phase.
#include "flows.hpp"

#include <cstdio>

namespace quarlo::scraper::flows {

namespace {

// The registrable domain of the SellerSprite web site, in lower case.
constexpr const char* kSiteDomain = "sellersprite.com";
// The :visible filter means that count() and nth() see displayed icons only, so hidden duplicates
// do not shift the positions.
constexpr const char* kIcons = ".icon-historical-trend:visible";
constexpr const char* kTabs = ".el-tabs__item:visible";
// The ancestor axis counts outwards from the icon, so [1] is the nearest enclosing row even when
// tables are nested.
constexpr const char* kIconRow = "xpath=ancestor::tr[1]";

// "keyword_" and the position counted from 1.
nb::object numbered_keyword(nb::handle index) {
    return nb::str("keyword_") + q::py_str(nb::borrow(index) + nb::int_(1));
}

// ---------------------------------------------------------------------------
// Plain helpers

nb::object slug(nb::handle, nb::handle value) {
    // Letters and digits are kept in lower case and everything else becomes "_"; splitting on "_"
    // and joining the non-empty pieces then collapses runs and trims both ends. "Dog Bed, XL!"
    // becomes "dog_bed__xl_" and then "dog_bed_xl". The test is Unicode-wide, so Chinese
    // characters stay as they are.
    q::require_str(value, "value");
    nb::list pieces;
    Py_ssize_t length = PyUnicode_GET_LENGTH(value.ptr());
    for (Py_ssize_t i = 0; i < length; ++i) {
        Py_UCS4 ch = PyUnicode_READ_CHAR(value.ptr(), i);
        if (Py_UNICODE_ISALNUM(ch)) {
            nb::object one = nb::steal(PyUnicode_FromOrdinal(static_cast<int>(ch)));
            if (!one.is_valid()) throw nb::python_error();
            // One character at a time: the lower-case form of a letter does
            // not depend on its neighbours here.
            pieces.append(one.attr("lower")());
        } else {
            pieces.append(nb::str("_"));
        }
    }
    nb::str underscore("_");
    nb::object mapped = nb::str("").attr("join")(pieces);
    nb::list kept;
    for (nb::handle piece : mapped.attr("split")(underscore)) {
        if (PyUnicode_GET_LENGTH(piece.ptr()) > 0) kept.append(piece);
    }
    nb::object result = underscore.attr("join")(kept);
    // An empty value, or one of punctuation only, leaves no pieces; the fallback keeps the slug
    // from being empty.
    if (PyUnicode_GET_LENGTH(result.ptr()) == 0) result = nb::str("keyword");
    // The cut counts characters, not bytes, and comes after the trimming, so a slug whose 40th
    // character is "_" ends in it. Shorter slugs pass unchanged.
    nb::object cut = nb::steal(PySequence_GetSlice(result.ptr(), 0, 40));
    if (!cut.is_valid()) throw nb::python_error();
    return cut;
}

// Gives (key, label) tuples in the order of the mapping, the same shape that selected_trend_tabs
// builds for single keys.
nb::object all_tabs(nb::handle tabs) {
    nb::list items;
    for (nb::handle item : tabs.attr("items")()) items.append(nb::tuple(nb::borrow(item)));
    return items;
}

// Takes "all" or a comma-separated list of TREND_TABS keys. Spaces around a key are ignored,
// unknown keys are dropped without an error, and the written order and repeats are kept. If no key
// is recognised, as with an empty string, the choice falls back to all tabs.
nb::object selected_trend_tabs(nb::handle self, nb::handle trend_tabs) {
    q::require_str(trend_tabs, "trend_tabs");
    nb::object tabs = self.attr("TREND_TABS");
    if (nb::str("all").equal(trend_tabs)) return all_tabs(tabs);
    nb::list selected;
    for (nb::handle piece : trend_tabs.attr("split")(",")) {
        nb::object key = piece.attr("strip")();
        // PySequence_Contains gives 1, 0 or -1, and only -1 sets a Python error; the
        // PyErr_Occurred check therefore tells a failed lookup from a key that is merely unknown.
        if (PySequence_Contains(tabs.ptr(), key.ptr()) == 1) selected.append(nb::make_tuple(key, tabs[key]));
        else if (PyErr_Occurred()) throw nb::python_error();
    }
    if (nb::len(selected) == 0) return all_tabs(tabs);
    return selected;
}

// Reads payload["data"]["items"] and returns an empty list, not an error, when a level has another
// type. "keyword" is preferred and "keywords" used when it is missing or empty. Items with neither
// are skipped, so positions in the result count kept keywords, not payload items.
nb::object keywords_from_payload(nb::handle, nb::handle payload) {
    nb::list keywords;
    if (!PyDict_Check(payload.ptr())) return keywords;
    nb::object data = payload.attr("get")("data");
    if (!PyDict_Check(data.ptr())) return keywords;
    nb::object items = data.attr("get")("items");
    if (!PyList_Check(items.ptr())) return keywords;
    for (nb::handle item : nb::borrow<nb::list>(items)) {
        if (!PyDict_Check(item.ptr())) continue;
        nb::object keyword = item.attr("get")("keyword");
        if (!q::truthy(keyword)) keyword = item.attr("get")("keywords");
        if (!q::truthy(keyword)) continue;
        keywords.append(PyUnicode_Check(keyword.ptr()) ? keyword : q::py_str(keyword));
    }
    return keywords;
}

// ---------------------------------------------------------------------------
// Awaited helpers

q::Async<> keyword_from_trend_icon_body(nb::object icon, nb::object index) {
    // Stays unset if the row cannot be read, which the code below tells apart from a row whose
    // text is empty; both end in the numbered name.
    nb::object row_text;
    try {
        row_text = co_await icon.attr("locator")(kIconRow).attr("inner_text")(nb::arg("timeout") = 3000);
    } catch (nb::python_error& e) {
        if (!q::is_ordinary(e)) throw;
    }
    if (!row_text.is_valid()) co_return numbered_keyword(index);
    // The first line that is not blank, not all digits and not "AC" is taken as the keyword: "3",
    // "", "AC", "dog bed" gives "dog bed". A line such as "1,200" is not all digits and would be
    // taken.
    for (nb::handle line : row_text.attr("splitlines")()) {
        nb::object text = line.attr("strip")();
        if (PyUnicode_GET_LENGTH(text.ptr()) == 0) continue;
        if (q::truthy(text.attr("isdigit")())) continue;
        if (text.equal(nb::str("AC"))) continue;
        co_return text;
    }
    co_return numbered_keyword(index);
}

nb::object keyword_from_trend_icon(nb::handle, nb::handle icon, nb::handle index) {
    nb::object position = q::to_int(index, "index");
    return q::coroutine(keyword_from_trend_icon_body(nb::borrow(icon), position),
                        "SellerSpriteScraper._keyword_from_trend_icon");
}

q::Async<> capture_sellersprite_json_body(nb::object response, nb::object responses) {
    nb::object address = response.attr("url").attr("lower")();
    // Anything but 1 means no capture, but -1 carries a Python error that has to be thrown, not
    // dropped. The search covers the whole lower-cased address, so subdomains match as well.
    if (PySequence_Contains(address.ptr(), nb::str(kSiteDomain).ptr()) != 1) {
        if (PyErr_Occurred()) throw nb::python_error();
        co_return nb::none();
    }
    nb::object payload;
    try {
        payload = co_await response.attr("json")();
    } catch (nb::python_error& e) {
        if (!q::is_ordinary(e)) throw;
    }
    // This tests for an unset object, not for None: a body that is JSON null parses to None and is
    // still recorded.
    if (!payload.is_valid()) co_return nb::none();  // not JSON, or no body
    nb::dict entry;
    entry["url"] = response.attr("url");
    entry["status"] = response.attr("status");
    entry["payload"] = payload;
    // The caller's list is filled in place, and only once the body has been read, so entries stand
    // in the order in which the reads finish.
    responses.attr("append")(entry);
    co_return nb::none();
}

nb::object capture_sellersprite_json(nb::handle, nb::handle response, nb::handle responses) {
    q::require_list(responses, "responses");
    return q::coroutine(capture_sellersprite_json_body(nb::borrow(response), nb::borrow(responses)),
                        "SellerSpriteScraper._capture_sellersprite_json");
}

// A listener that hands each response of the page to the collector's
// capture with the list of the current phase.
nb::object phase_listener(nb::object self, nb::object responses, const char* qualname) {
    // self and the list are captured by value because the listener runs after this function has
    // returned. The capture method is looked up on self for each response, so a replacement set on
    // the object is used.
    return q::listener(
        [self, responses](nb::object response) -> q::Async<> {
            co_await self.attr("_capture_sellersprite_json")(response, responses);
            co_return nb::none();
        },
        qualname, "response");
}

// Index 0, keyword "Dog Bed" and tab key "k" give "trend_01_dog_bed_k". The position keeps
// keywords with equal slugs apart; from 100 on it simply takes three digits.
nb::object section_name(nb::handle self, long long index, nb::handle keyword, nb::handle tab_key) {
    char position[32];
    std::snprintf(position, sizeof position, "trend_%02lld_", index + 1);
    nb::object name = nb::str(position) + self.attr("_slug")(keyword);
    return name + nb::str("_") + tab_key;
}

// Each icon goes through one cycle: open the drawer under one listener, visit the tabs with a
// listener and list each, save the results, close the drawer. An exception in any step ends the
// whole run without a result.
q::Async<> collect_trend_details_body(nb::object self, nb::object page, nb::object options, nb::object run_dir,
                                      nb::object keywords) {
    nb::object archiver = host("SellerSpriteArchiver")(run_dir);
    nb::dict files;
    nb::list trend_details;
    nb::object tab_items = self.attr("_selected_trend_tabs")(options.attr("trend_tabs"));
    nb::list candidates;
    // None and an empty list both leave candidates empty, so each keyword is then read from its
    // icon's row.
    if (!keywords.is_none() && nb::len(keywords) > 0) candidates = nb::borrow<nb::list>(keywords);
    nb::object icons = page.attr("locator")(kIcons);

    nb::object limit = q::import_attr("builtins", "int")(options.attr("trend_limit"));
    nb::object visible = co_await icons.attr("count")();
    // The comparison is made on Python integers, so a huge limit cannot overflow the cast below.
    // Limit 5 with 3 icons gives 3; limit -1 gives 0, and the result is returned with empty
    // collections.
    nb::object smaller = limit < visible ? limit : visible;
    long long icon_count = smaller < nb::int_(0) ? 0 : nb::cast<long long>(smaller);

    for (long long index = 0; index < icon_count; ++index) {
        nb::object icon = icons.attr("nth")(index);
        nb::object keyword;
        // Keywords are paired with icons by position, so the list must be in table order. With 2
        // keywords and 3 icons, the third keyword comes from the row.
        if (index < static_cast<long long>(nb::len(candidates))) {
            keyword = candidates[static_cast<size_t>(index)];
        } else {
            keyword = co_await self.attr("_keyword_from_trend_icon")(icon, index);
        }

        nb::list open_responses;
        nb::object capture_open = phase_listener(
            self, open_responses, "SellerSpriteScraper._collect_trend_details.<locals>._capture_open");
        // Attached before the click, so that requests fired by the opening drawer are not missed.
        // The same object must later go to remove_listener, hence the variable.
        page.attr("on")("response", capture_open);
        co_await icon.attr("scroll_into_view_if_needed")(nb::arg("timeout") = 10000);
        co_await icon.attr("click")();
        co_await pause(page, 1500);
        page.attr("remove_listener")("response", capture_open);

        nb::list keyword_tabs;
        size_t tab_index = 0;
        for (nb::handle item : tab_items) {
            nb::object tab_key = item[0];
            nb::object tab_label = item[1];
            // The first tab's file also holds what came while the drawer opened.
            nb::list responses;
            if (tab_index == 0) responses = nb::list(open_responses);
            ++tab_index;
            nb::object capture = phase_listener(self, responses,
                                                "SellerSpriteScraper._collect_trend_details.<locals>._capture");
            page.attr("on")("response", capture);
            // has_text matches substrings without regard to case, so a label contained in another
            // can match several tabs; first picks the earliest one.
            nb::object tab = page.attr("locator")(kTabs).attr("filter")(nb::arg("has_text") = tab_label).attr("first");
            co_await tab.attr("click")(nb::arg("timeout") = 10000);
            // The click and this pause are the time span in which responses are assigned to this
            // tab; the listener is removed before the next tab adds its own.
            co_await pause(page, 2000);
            page.attr("remove_listener")("response", capture);

            nb::object section = section_name(self, index, keyword, tab_key);
            nb::object container = first(page, self.attr("TREND_ARCHIVE_SELECTOR"));
            nb::object archived = co_await archiver.attr("archive_locator")(container, nb::arg("section") = section);
            files.attr("update")(archived);
            nb::dict payload;
            payload["keyword"] = keyword;
            payload["tab"] = tab_label;
            payload["responses"] = responses;
            nb::object response_path =
                archiver.attr("save_json")(nb::arg("section") = section, nb::arg("filename") = "responses.json",
                                           nb::arg("payload") = payload);
            // files is one flat dictionary for all keywords and tabs; the suffix keeps this path
            // apart from an entry named after the section alone.
            files[section + nb::str("_responses")] = response_path;
            nb::dict tab_entry;
            tab_entry["tab"] = tab_label;
            tab_entry["section"] = section;
            // For the first tab this includes the responses recorded while the drawer opened.
            tab_entry["response_count"] = nb::len(responses);
            tab_entry["response_path"] = response_path;
            keyword_tabs.append(tab_entry);
        }
        nb::dict detail;
        detail["keyword"] = keyword;
        detail["tabs"] = keyword_tabs;
        trend_details.append(detail);

        nb::object drawer = first(page, self.attr("TREND_ARCHIVE_SELECTOR"));
        co_await first(drawer, ".close-btn").attr("click")(nb::arg("timeout") = 10000);
        // The next icon must wait for this: a drawer still showing could cover the icon, and its
        // tabs would still match kTabs.
        co_await drawer.attr("wait_for")(nb::arg("state") = "hidden", nb::arg("timeout") = 10000);
    }
    nb::dict result;
    result["trend_details"] = trend_details;
    result["files"] = files;
    co_return result;
}

nb::object collect_trend_details(nb::handle self, nb::handle page, nb::handle options, nb::handle run_dir,
                                 nb::handle keywords) {
    // Checked at the call, because the body borrows the object as nb::list without a check of its
    // own.
    if (!keywords.is_none()) q::require_exact(keywords, &PyList_Type, "keywords", "list or None");
    return q::coroutine(collect_trend_details_body(nb::borrow(self), nb::borrow(page), nb::borrow(options),
                                                   nb::borrow(run_dir), nb::borrow(keywords)),
                        "SellerSpriteScraper._collect_trend_details");
}

}  // namespace

// The flow above reaches its helpers through self by these names, so a rename here must be
// repeated in the attr() calls.
void bind_trends(nb::handle cls) {
    def(cls, "_collect_trend_details", &collect_trend_details, q::arg("page"), nb::kw_only(),
               q::arg("options"), q::arg("run_dir"), q::arg("keywords") = nb::none(),
               "点击关键词历史走势图标并归档各子 tab。");
    def(cls, "_capture_sellersprite_json", &capture_sellersprite_json, q::arg("response"),
               q::arg("responses"), "保存一次 tab 切换期间的卖家精灵 JSON 响应。");
    def(cls, "_keyword_from_trend_icon", &keyword_from_trend_icon, q::arg("icon"), q::arg("index"),
               "从历史走势图标所在行提取关键词。");
    def(cls, "_keywords_from_payload", &keywords_from_payload, q::arg("payload"),
               "从关键词列表接口结果提取表格顺序关键词。");
    def(cls, "_selected_trend_tabs", &selected_trend_tabs, q::arg("trend_tabs"), "解析历史走势 tab 参数。");
    def(cls, "_slug", &slug, q::arg("value"), "生成文件路径友好的短标识。");
}

}  // namespace quarlo::scraper::flows
