// Sites and the readers of one request's loose input.
#include "payloads.hpp"

namespace q = quarlo;

namespace xiyou {

namespace {

// str(value or "").strip(): the common first step of the required readers.
nb::object stripped_or_empty(nb::handle value) {
    // Falsy values count as missing, so the number 0 gives empty text, while 123 becomes "123".
    return strip(q::truthy(value) ? text(value) : lit<"">());
}

nb::object upper(nb::handle text) { return call<"upper">(text); }

bool empty(nb::handle text) { return !q::truthy(text); }

// The value of the first key whose value is truthy; the last key's value
// is taken as it is.
template <Literal First, Literal Second>
nb::object first_truthy(nb::handle params) {
    nb::object value = get<First>(params);
    return q::truthy(value) ? value : get<Second>(params);
}

// aliases.get(text); the table is the module's, which a host may replace.
nb::object alias(nb::handle aliases, nb::handle text) {
    // An exact dict is looked up directly. A subclass or another mapping is asked through its own
    // get, so its overrides keep working.
    if (!PyDict_CheckExact(aliases.ptr())) return aliases.attr("get")(text);
    PyObject* code = nullptr;
    if (PyDict_GetItemRef(aliases.ptr(), text.ptr(), &code) < 0) throw nb::python_error();
    return code ? nb::steal(code) : nb::none();
}

// Any falsy value takes the fallback, so 0 and "" count as not given, while "3" becomes 3. Text
// that int() cannot read raises Python's own error instead of XiyouConfigError.
nb::object int_or(nb::object value, long fallback) {
    return to_int(q::truthy(value) ? value : nb::object(nb::int_(fallback)));
}

}  // namespace

// Tries the alias table first and the site codes second. "GB" misses as written, matches as "gb"
// and gives "UK"; "us" has no alias and is found as "US" among the supported sites.
nb::object normalize_site(nb::handle value) {
    q::require_optional_str(value, "value");
    nb::object stripped = strip(value.is_none() ? lit<"">() : value);
    // None and blank text mean the default site, not an error.
    if (empty(stripped)) return lit<"US">();
    nb::object aliases = q::global(state().module, "SITE_ALIASES");
    nb::object code = alias(aliases, stripped);
    if (!q::truthy(code)) code = alias(aliases, call<"lower">(stripped));
    if (q::truthy(code)) return code;
    nb::object supported = q::global(state().module, "SUPPORTED_SITES");
    nb::object upper_text = upper(stripped);
    int found = PySequence_Contains(supported.ptr(), upper_text.ptr());
    if (found < 0) throw nb::python_error();
    if (found) return upper_text;
    // The supported sites are a frozenset without a fixed order; sorting a copy keeps the message
    // the same from run to run.
    nb::object codes = nb::steal(PySequence_List(supported.ptr()));
    if (!codes.is_valid() || PyList_Sort(codes.ptr()) < 0) throw nb::python_error();
    nb::object listed = nb::str(", ").attr("join")(codes);
    // The repr of the value before stripping, so stray spaces are visible in the message.
    nb::object shown = nb::steal(PyObject_Repr(value.ptr()));
    if (!shown.is_valid()) throw nb::python_error();
    refuse(concat({nb::str("西柚不支持站点 "), shown, nb::str("；支持："), listed,
                   nb::str("（中文名如'美国'、'日本'也可识别）")}));
}

// "site" wins over "country" whenever it is truthy. Text of only spaces is truthy as well, so it
// hides the country and then yields the default site.
nb::object site(nb::handle params) {
    q::require_dict(params, "params");
    return normalize_site(first_truthy<"site", "country">(params));
}

nb::object page(nb::handle params) {
    q::require_dict(params, "params");
    return int_or(get<"page">(params), 1);
}

// The snake_case key wins over the camelCase one; 50 rows when neither holds a truthy value.
nb::object page_size(nb::handle params) {
    q::require_dict(params, "params");
    return int_or(first_truthy<"page_size", "pageSize">(params), 50);
}

nb::object asin(nb::handle value) {
    nb::object result = upper(stripped_or_empty(value));
    if (empty(result)) refuse("缺少参数：asin");
    return result;
}

// Text is split at commas and a list is taken as it is; any other type counts as no ASINs and is
// refused by the minimum below. "b01, B01,b02" gives ["B01", "B02"].
nb::object asins(nb::handle value) {
    nb::object items;
    if (PyUnicode_Check(value.ptr()))
        items = nb::steal(PyUnicode_Split(value.ptr(), lit<",">().ptr(), -1));
    else if (PyList_Check(value.ptr()))
        items = nb::borrow(value);
    else
        items = nb::list();
    if (!items.is_valid()) throw nb::python_error();
    nb::list taken;
    nb::set seen;
    // Iterating (not indexing) keeps a list that changes under str() safe.
    for (nb::handle item : items) {
        nb::object one = upper(stripped_or_empty(item));
        // Compared after stripping and uppercasing, so spellings that differ only in case are one
        // ASIN. The first occurrence fixes its place in the result.
        if (empty(one) || seen.contains(one)) continue;
        seen.add(one);
        taken.append(one);
    }
    // Counts distinct codes: the same ASIN given twice is not enough.
    if (nb::len(taken) < 2) refuse("asin-compare 至少需要 2 个 ASIN");
    return taken;
}

nb::object keyword(nb::handle value) {
    nb::object result = stripped_or_empty(value);
    if (empty(result)) refuse("缺少参数：keyword");
    return result;
}

// Unlike the required readers this tests for None and not for truthiness, so 0 becomes the text
// "0". Blank text is turned into None, which lets callers check for absence in a single way.
nb::object optional_text(nb::handle value) {
    if (value.is_none()) return nb::none();
    nb::object result = strip(text(value));
    if (empty(result)) return nb::none();
    return result;
}

}  // namespace xiyou
