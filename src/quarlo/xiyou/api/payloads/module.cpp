// quarlo.xiyou.api.payloads: the module's tables, shared helpers and bindings.
#include "payloads.hpp"

namespace q = quarlo;

namespace xiyou {

namespace {

// Both members point at string literals, so the tables can be constexpr and own nothing.
struct Pair {
    const char* key;
    const char* value;
};

// Xiyou site codes; the United Kingdom is "UK" and GB only an alias.
constexpr const char* kSites[] = {"US", "CA", "MX", "BR", "DE", "UK", "FR",
                                  "IT", "ES", "JP", "AE", "SA", "AU"};

// normalize_site looks a word up as written and then in lower case, so Latin keys must be lower
// case here to match in any casing. Plain codes such as "US" need no entry, because they are found
// in SUPPORTED_SITES.
constexpr Pair kSiteAliases[] = {
    {"美国", "US"},       {"美国站", "US"},       {"加拿大", "CA"},     {"加拿大站", "CA"},
    {"墨西哥", "MX"},     {"墨西哥站", "MX"},     {"巴西", "BR"},       {"巴西站", "BR"},
    {"德国", "DE"},       {"德国站", "DE"},       {"英国", "UK"},       {"英国站", "UK"},
    {"gb", "UK"},         {"法国", "FR"},         {"法国站", "FR"},     {"意大利", "IT"},
    {"意大利站", "IT"},   {"西班牙", "ES"},       {"西班牙站", "ES"},   {"日本", "JP"},
    {"日本站", "JP"},     {"阿联酋", "AE"},       {"阿联酋站", "AE"},   {"沙特", "SA"},
    {"沙特站", "SA"},     {"沙特阿拉伯", "SA"},   {"澳大利亚", "AU"},   {"澳大利亚站", "AU"},
    {"澳洲", "AU"},       {"澳洲站", "AU"},
};

// Maps accepted spellings to one canonical word. The canonical word is listed too, so a value that
// is already normalised is still found; the other alias tables below do the same.
constexpr Pair kDataAliases[] = {
    {"data", "data"}, {"datalist", "data"}, {"data_list", "data"}, {"数据", "data"}, {"数据视图", "data"},
};
// Goes into the tables of the keyword analysis and the reverse lookup but not into that of the
// ASIN comparison, which has no trends view.
constexpr Pair kTrendsAliases[] = {
    {"trends", "trends"},      {"trend", "trends"}, {"trendsview", "trends"},
    {"trends_view", "trends"}, {"趋势", "trends"},  {"趋势视图", "trends"},
};
// Shared by the reverse lookup and the ASIN comparison; the keyword analysis does not take these
// words.
constexpr Pair kTop10Aliases[] = {
    {"top10", "top10"},         {"top_10", "top10"},     {"naturaltop10", "top10"},
    {"natural_top10", "top10"}, {"自然top10", "top10"},  {"自然top_10", "top10"},
    {"自然top10视图", "top10"},
};
constexpr Pair kReplayAliases[] = {
    {"ac", "ac"},   {"natural_ac", "ac"},   {"ac_rank", "ac"},   {"自然_ac", "ac"},   {"自然排名_ac", "ac"},
    {"oor", "oor"}, {"natural_oor", "oor"}, {"oor_rank", "oor"}, {"自然_oor", "oor"}, {"自然排名_oor", "oor"},
};
// The three canonical values on the right are the keys of kOrderFields and kTrendTableTypes. A new
// keyword type needs an entry in both of those as well.
constexpr Pair kKeywordTypeAliases[] = {
    {"all", "all"},
    {"all_keywords", "all"},
    {"所有关键词", "all"},
    {"organic", "organic"},
    {"organic_keywords", "organic"},
    {"自然关键词", "organic"},
    {"advertising", "advertising"},
    {"ad", "advertising"},
    {"ad_keywords", "advertising"},
    {"advertising_keywords", "advertising"},
    {"广告关键词", "advertising"},
};
// Keyed by canonical keyword type, so "ad" has no entry and must first become "advertising".
constexpr Pair kOrderFields[] = {
    {"all", "follow"}, {"organic", "organicTraffic"}, {"advertising", "adTraffic"},
};
constexpr Pair kTrendTableTypes[] = {
    {"all", "asinResearchTrendsViewSearchTerm"},
    {"organic", "asinResearchTrendsViewOrganicSearchTerm"},
    {"advertising", "asinResearchTrendsViewAdvertisingSearchTerm"},
};

// The initializer_list does not own its words. The arrays behind it last because kMonthlyPresets
// is brace-initialised at namespace scope; a Preset filled from a temporary list would be left
// pointing at nothing.
struct Preset {
    int months_back;
    std::initializer_list<const char*> words;
};
// Matching is exact apart from surrounding spaces, so each accepted spelling must be listed.
const Preset kMonthlyPresets[] = {
    {1, {"last1month", "1m", "1month", "1_month", "一个月", "1个月", "近1个月"}},
    {3, {"last3months", "3m", "3months", "3_months", "3个月", "近3个月"}},
    {6, {"last6months", "6m", "6months", "6_months", "6个月", "近6个月", "半年", "halfyear", "half_year"}},
    {12, {"last12months", "12m", "12months", "12_months", "12个月", "近12个月", "1y", "1year", "1_year", "一年",
          "1年", "近1年"}},
};

// The array is taken by reference so that its length is deduced. Calling it again on the same dict
// merges the tables, and a repeated key takes the later value.
template <size_t N>
void add(nb::dict& table, const Pair (&pairs)[N]) {
    for (const Pair& p : pairs) table[nb::str(p.key)] = nb::str(p.value);
}

// A table that lives as long as the process: the interpreter may still call
// the module's functions while it shuts down.
nb::handle keep(nb::object table) { return table.release(); }

// Holds bare handles without ownership, so its destruction at process exit touches no Python
// object. It is filled once during import by init_state and init_tables.
State g_state;

}  // namespace

State& state() { return g_state; }

// Must run before any function of the module is called, because refusals, today() and the date
// helpers read from this state. The extra reference keeps the module alive for later lookups.
void init_state(nb::module_& m) {
    g_state.module = m.inc_ref();
    nb::object datetime = q::import("datetime");
    nb::object calendar = q::import("calendar");
    g_state.date = keep(datetime.attr("date"));
    g_state.timedelta = keep(datetime.attr("timedelta"));
    g_state.monthrange = keep(calendar.attr("monthrange"));
}

// The two site tables become module attributes and are looked up again on each use, so replacing
// the attribute takes effect. The remaining tables go into the state and are not exposed.
void init_tables(nb::module_& m) {
    nb::list sites;
    for (const char* code : kSites) sites.append(nb::str(code));
    // The constructor copies the codes out of the list and returns null with an exception set when
    // it fails.
    nb::object supported = nb::steal(PyFrozenSet_New(sites.ptr()));
    if (!supported.is_valid()) throw nb::python_error();
    m.attr("SUPPORTED_SITES") = supported;

    nb::dict aliases;
    add(aliases, kSiteAliases);
    m.attr("SITE_ALIASES") = aliases;

    // Each view has a dict of its own, so a word valid in one view can be unknown in another:
    // "trends" is in reverse_view but not in compare_view, and "top10" is not in view_mode.
    nb::dict view_mode, reverse_view, compare_view, replay, keyword_type, order_fields, trend_tables, presets;
    add(view_mode, kDataAliases);
    add(view_mode, kTrendsAliases);
    add(reverse_view, kDataAliases);
    add(reverse_view, kTrendsAliases);
    add(reverse_view, kTop10Aliases);
    add(compare_view, kDataAliases);
    add(compare_view, kTop10Aliases);
    add(replay, kReplayAliases);
    add(keyword_type, kKeywordTypeAliases);
    add(order_fields, kOrderFields);
    add(trend_tables, kTrendTableTypes);
    // Flattens the presets to one entry per word, so "6m" and "半年" both lead to 6.
    // keyword_cycle_filter negates that number to go back in time.
    for (const Preset& preset : kMonthlyPresets)
        for (const char* word : preset.words) presets[nb::str(word)] = nb::int_(preset.months_back);
    // keep receives a copy of the reference and lets go of it without decrementing. The local dict
    // drops its own reference on return, so one remains to keep the table alive.
    g_state.view_mode_aliases = keep(view_mode);
    g_state.reverse_view_aliases = keep(reverse_view);
    g_state.compare_view_aliases = keep(compare_view);
    g_state.replay_type_aliases = keep(replay);
    g_state.keyword_type_aliases = keep(keyword_type);
    g_state.order_fields = keep(order_fields);
    g_state.trend_table_types = keep(trend_tables);
    g_state.monthly_presets = keep(presets);
}

// ---------------------------------------------------------------------------
// Loose-input helpers

namespace {

// For API calls that return a new reference or null with an exception set. A borrowed reference
// must not come through here, since it would be released once too often.
nb::object checked(PyObject* result) {
    if (!result) throw nb::python_error();
    return nb::steal(result);
}

}  // namespace

// Follows Python's int(): "5" gives 5 and 3.9 gives 3, while unreadable text raises ValueError and
// None raises TypeError.
nb::object to_int(nb::handle value) { return checked(PyNumber_Long(value.ptr())); }

nb::object text(nb::handle value) { return checked(PyObject_Str(value.ptr())); }

// The join accepts nothing but str items, which is why callers wrap their literals in nb::str. The
// handles own nothing, but temporaries in the braced list live until the call has finished.
nb::object concat(std::initializer_list<nb::handle> parts) {
    nb::list list;
    for (nb::handle part : parts) list.append(part);
    return checked(PyUnicode_Join(lit<"">().ptr(), list.ptr()));
}

void refuse(const char* message) { refuse(nb::str(message)); }

// Looks the exception class up by name at the moment of refusal, so the attribute must be set on
// the module under exactly this name.
void refuse(nb::handle message) { q::raise(q::global(g_state.module, "XiyouConfigError"), message); }

// For refusals caused by another Python error, such as a malformed date; the first error travels
// along as the cause.
void refuse_from(nb::handle message, const nb::python_error& cause) {
    q::raise_from(q::global(g_state.module, "XiyouConfigError"), message, cause.value());
}

// Calls the module's _today instead of the date class, so a replacement installed there moves the
// presets, the default day range and the default report day together.
nb::object today() { return q::global(g_state.module, "_today")(); }

}  // namespace xiyou

namespace {

using Unary = nb::object (*)(nb::handle);

}  // namespace

NB_MODULE(payloads, m) {
    namespace x = xiyou;
    m.doc() = "Request bodies of the Xiyou keyword-research API, built from loose user input.";
    // The host's exception for refused input; importing fails without it.
    m.attr("XiyouConfigError") = q::import_attr("quarlo.xiyou.domain.exceptions", "XiyouConfigError");
    // Both setup steps come before the bindings, so the module does not expose a function whose
    // state is still empty.
    x::init_state(m);
    x::init_tables(m);

    // Describes a function with one handle argument and an object result, which is what lets a
    // single loop bind them. arg is the Python keyword name, so changing it breaks callers that
    // pass it by name.
    struct Binding {
        const char* name;
        Unary fn;
        const char* arg;
        const char* doc;
    };
    // Entries with a leading underscore are the internal readers and date helpers; they have no
    // doc text.
    const Binding unary[] = {
        {"normalize_site", &x::normalize_site, "value", "Site input (code or Chinese name) to a Xiyou site code."},
        {"make_ranking_payload", &x::make_ranking_payload, "params", "Request body of the ranking list."},
        {"make_reverse_keyword_payload", &x::make_reverse_keyword_payload, "params",
         "Request body of the reverse keyword lookup of one ASIN."},
        {"make_asin_compare_payload", &x::make_asin_compare_payload, "params",
         "Request body of the comparison of several ASINs."},
        {"make_keyword_analysis_payload", &x::make_keyword_analysis_payload, "params",
         "Request body of the keyword analysis table."},
        {"make_keyword_explorer_payload", &x::make_keyword_explorer_payload, "params",
         "Request body of the keyword explorer table."},
        {"make_keyword_historical_traffic_payload", &x::make_keyword_historical_traffic_payload, "params",
         "Request body of a keyword's historical traffic."},
        {"make_keyword_ad_replay_payload", &x::make_keyword_ad_replay_payload, "params",
         "Request body of a keyword's advertising replay on one day."},
        {"make_keyword_organic_replay_payload", &x::make_keyword_organic_replay_payload, "params",
         "Request body of a keyword's organic replay on one day."},
        {"make_keyword_ad_toppers_payload", &x::make_keyword_ad_toppers_payload, "params",
         "Request body of a keyword's advertising toppers."},
        {"normalize_view_mode", &x::normalize_view_mode, "value", "View mode of the keyword analysis: data or trends."},
        {"normalize_reverse_keyword_view", &x::normalize_reverse_keyword_view, "value",
         "View mode of the reverse keyword lookup: data, trends or top10."},
        {"normalize_replay_type", &x::normalize_replay_type, "value", "Replay type of the keyword replay: ac or oor."},
        {"normalize_asin_compare_view", &x::normalize_asin_compare_view, "value",
         "View mode of the ASIN comparison: data or top10."},
        {"normalize_asin_compare_keyword_type", &x::normalize_asin_compare_keyword_type, "value",
         "Keyword type of a table: all, organic or advertising."},
        {"_site", &x::site, "params", nullptr},
        {"_page", &x::page, "params", nullptr},
        {"_page_size", &x::page_size, "params", nullptr},
        {"_asin", &x::asin, "value", nullptr},
        {"_asins", &x::asins, "value", nullptr},
        {"_keyword", &x::keyword, "value", nullptr},
        {"_optional_text", &x::optional_text, "value", nullptr},
        {"_reverse_keyword_order_field", &x::reverse_keyword_order_field, "keyword_type", nullptr},
        {"_keyword_cycle_filter", &x::keyword_cycle_filter, "params", nullptr},
        {"_keyword_explorer_cycle_filter", &x::keyword_explorer_cycle_filter, "params", nullptr},
        {"_date_range_cycle_filter", &x::date_range_cycle_filter, "params", nullptr},
        {"_report_date", &x::report_date, "params", nullptr},
        {"_month_range", &x::month_range, "anchor", nullptr},
        {"_parse_month", &x::parse_month, "value", nullptr},
        {"_parse_day", &x::parse_day, "value", nullptr},
        {"_first_day_of_month", &x::first_day_of_month, "value", nullptr},
    };
    for (const Binding& b : unary) {
        // A null doc is left out of the call instead of being handed on as a docstring.
        if (b.doc)
            m.def(b.name, b.fn, q::arg(b.arg), b.doc);
        else
            m.def(b.name, b.fn, q::arg(b.arg));
    }
    // These take two arguments or none and so do not fit the Unary pointer type of the table.
    m.def("_reverse_keyword_table_type", &x::reverse_keyword_table_type, q::arg("view_mode"), q::arg("keyword_type"));
    m.def("_monthly_cycle_filter", &x::monthly_cycle_filter, q::arg("start_anchor"), q::arg("end_anchor"));
    m.def("_shift_month", &x::shift_month, q::arg("anchor"), q::arg("offset"));
    m.def("_default_cycle_filter", &x::default_cycle_filter);
    // today() finds this function by its name, so renaming it would break the date defaults.
    m.def("_today", &x::today_builtin, "Today's local date.");
}
