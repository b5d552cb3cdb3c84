// Internal interface of quarlo.xiyou.api.payloads: loose request input
// turned into the JSON bodies of the Xiyou keyword-research API.
//
// Every function here is also bound under its public or underscore name.
// The C++ bodies call each other directly; only today's date (`_today`),
// the exception class and the two site tables are looked up in the
// module's dict at the moment of use, so a host or a test can replace them.
#pragma once

#include "quarlo/runtime.hpp"

#include <algorithm>

namespace xiyou {

// Objects made once at import and kept for the life of the process.
struct State {
    nb::handle module;
    nb::handle date;          // datetime.date
    nb::handle timedelta;     // datetime.timedelta
    nb::handle monthrange;    // calendar.monthrange
    // Normaliser alias tables: text after lower-casing and "-" -> "_",
    // mapped to the canonical word.
    nb::handle view_mode_aliases;         // data, trends
    nb::handle reverse_view_aliases;      // data, trends, top10
    nb::handle compare_view_aliases;      // data, top10
    nb::handle replay_type_aliases;
    nb::handle keyword_type_aliases;
    nb::handle order_fields;              // keyword type -> sort field
    nb::handle trend_table_types;         // keyword type -> trend-view table
    nb::handle monthly_presets;           // period word -> months back
};
State& state();
void init_state(nb::module_& m);
void init_tables(nb::module_& m);

// A string literal as a template argument.
template <size_t N>
struct Literal {
    char text[N];
    constexpr Literal(const char (&s)[N]) { std::copy_n(s, N, text); }
};

// The literal as an interned str, made once and kept for the life of the
// process: keys, method names and constant values cost no new object.
template <Literal L>
nb::object lit() {
    static PyObject* s = PyUnicode_InternFromString(L.text);
    if (!s) throw nb::python_error();
    return nb::borrow(s);
}

// obj.name() without a bound-method object in between.
template <Literal Name>
nb::object call(nb::handle obj) {
    PyObject* r = PyObject_CallMethodNoArgs(obj.ptr(), lit<Name>().ptr());
    if (!r) throw nb::python_error();
    return nb::steal(r);
}

// params.get(key) of an exact dict.
template <Literal Key>
nb::object get(nb::handle params) {
    PyObject* value = nullptr;
    if (PyDict_GetItemRef(params.ptr(), lit<Key>().ptr(), &value) < 0) throw nb::python_error();
    return value ? nb::steal(value) : nb::none();
}

// text == word, for an ASCII word; false for what is not a str.
inline bool equals(nb::handle text, const char* word) {
    return PyUnicode_Check(text.ptr()) && PyUnicode_CompareWithASCIIString(text.ptr(), word) == 0;
}

// Loose-input helpers shared by the Parts of the module.
nb::object to_int(nb::handle value);                  // int(value)
nb::object text(nb::handle value);                    // str(value)
inline nb::object strip(nb::handle text) { return call<"strip">(text); }
nb::object concat(std::initializer_list<nb::handle> parts);
[[noreturn]] void refuse(const char* message);
[[noreturn]] void refuse(nb::handle message);
[[noreturn]] void refuse_from(nb::handle message, const nb::python_error& cause);

// Sites and request inputs.
nb::object normalize_site(nb::handle value);
nb::object site(nb::handle params);
nb::object page(nb::handle params);
nb::object page_size(nb::handle params);
nb::object asin(nb::handle value);
nb::object asins(nb::handle value);
nb::object keyword(nb::handle value);
nb::object optional_text(nb::handle value);

// View and keyword-type normalisers.
nb::object normalize_view_mode(nb::handle value);
nb::object normalize_reverse_keyword_view(nb::handle value);
nb::object normalize_asin_compare_view(nb::handle value);
nb::object normalize_replay_type(nb::handle value);
nb::object normalize_asin_compare_keyword_type(nb::handle value);
nb::object reverse_keyword_order_field(nb::handle keyword_type);
nb::object reverse_keyword_table_type(nb::handle view_mode, nb::handle keyword_type);

// Cycle filters and dates.
nb::object default_cycle_filter();
nb::object keyword_cycle_filter(nb::handle params);
nb::object keyword_explorer_cycle_filter(nb::handle params);
nb::object date_range_cycle_filter(nb::handle params);
nb::object report_date(nb::handle params);
nb::object monthly_cycle_filter(nb::handle start_anchor, nb::handle end_anchor);
nb::object month_range(nb::handle anchor);
nb::object parse_month(nb::handle value);
nb::object parse_day(nb::handle value);
nb::object shift_month(nb::handle anchor, nb::handle offset);
nb::object first_day_of_month(nb::handle value);
nb::object today_builtin();
nb::object today();  // the module's `_today()`, as replaced or not

// Request bodies.
nb::object make_ranking_payload(nb::handle params);
nb::object make_reverse_keyword_payload(nb::handle params);
nb::object make_asin_compare_payload(nb::handle params);
nb::object make_keyword_analysis_payload(nb::handle params);
nb::object make_keyword_explorer_payload(nb::handle params);
nb::object make_keyword_historical_traffic_payload(nb::handle params);
nb::object make_keyword_ad_replay_payload(nb::handle params);
nb::object make_keyword_organic_replay_payload(nb::handle params);
nb::object make_keyword_ad_toppers_payload(nb::handle params);

}  // namespace xiyou
