// View-mode, replay-type and keyword-type words to their canonical form.
#include "payloads.hpp"

namespace q = quarlo;

namespace xiyou {

namespace {

// Missing or blank input takes the default; otherwise the lower-cased text,
// with "-" read as "_", must be one of the table's aliases.
template <Literal Fallback>
nb::object normalize(nb::handle value, nb::handle aliases, const char* refusal) {
    nb::object word = optional_text(value);
    if (word.is_none()) return lit<Fallback>();
    // The count of -1 replaces every hyphen, so "Top-10" is looked up as "top_10". An alias key
    // holding a capital or a hyphen could never match.
    nb::object key = nb::steal(PyUnicode_Replace(call<"lower">(word).ptr(), lit<"-">().ptr(), lit<"_">().ptr(), -1));
    if (!key.is_valid()) throw nb::python_error();
    PyObject* canonical = nullptr;
    // A return of -1 is an error, while an absent key gives 0 and leaves the pointer null. On a
    // hit the reference is a new one, which the steal below takes over.
    if (PyDict_GetItemRef(aliases.ptr(), key.ptr(), &canonical) < 0) throw nb::python_error();
    if (!canonical) refuse(refusal);
    return nb::steal(canonical);
}

// Raises KeyError for an absent key, unlike normalize, which refuses with its own message.
nb::object lookup(nb::handle table, nb::handle key) {
    nb::object value = nb::steal(PyObject_GetItem(table.ptr(), key.ptr()));
    if (!value.is_valid()) throw nb::python_error();
    return value;
}

}  // namespace

nb::object normalize_view_mode(nb::handle value) {
    return normalize<"data">(value, state().view_mode_aliases, "view_mode 仅支持：data, trends");
}

nb::object normalize_reverse_keyword_view(nb::handle value) {
    return normalize<"data">(value, state().reverse_view_aliases,
                     "reverse-keyword view_mode 仅支持：data, trends, top10");
}

nb::object normalize_asin_compare_view(nb::handle value) {
    return normalize<"data">(value, state().compare_view_aliases, "asin-compare view_mode 仅支持：data, top10");
}

// Missing input means "oor" here, while the three view normalisers fall back to "data".
nb::object normalize_replay_type(nb::handle value) {
    return normalize<"oor">(value, state().replay_type_aliases, "replay_type 仅支持：ac, oor");
}

nb::object normalize_asin_compare_keyword_type(nb::handle value) {
    return normalize<"all">(value, state().keyword_type_aliases, "keyword_type 仅支持：all, organic, advertising");
}

// Both mappings take canonical words only; anything else is a KeyError.
nb::object reverse_keyword_order_field(nb::handle keyword_type) {
    q::require_str(keyword_type, "keyword_type");
    return lookup(state().order_fields, keyword_type);
}

nb::object reverse_keyword_table_type(nb::handle view_mode, nb::handle keyword_type) {
    q::require_str(view_mode, "view_mode");
    q::require_str(keyword_type, "keyword_type");
    // For "data" and "top10" the keyword type is checked to be a str but does not affect the
    // result. Past these two tests the table depends on the keyword type alone.
    if (equals(view_mode, "data")) return lit<"asinResearchTotalList">();
    if (equals(view_mode, "top10")) return lit<"asinResearchOrganicTop10">();
    return lookup(state().trend_table_types, keyword_type);
}

}  // namespace xiyou
