#include "text.hpp"

#include <algorithm>

namespace kelvash {

namespace {

// Calls `visit(char32_t)` for each code point until it returns false; the
// loop is made once per storage width, not switched per code point.
template <typename Visit>
void visit_code_points(PyObject* str, Visit&& visit) {
    const void* data = PyUnicode_DATA(str);
    const Py_ssize_t n = PyUnicode_GET_LENGTH(str);
    auto run = [&](const auto* points) {
        for (Py_ssize_t i = 0; i < n; ++i) {
            if (!visit(static_cast<char32_t>(points[i]))) return;
        }
    };
    switch (PyUnicode_KIND(str)) {
        case PyUnicode_1BYTE_KIND: run(static_cast<const Py_UCS1*>(data)); break;
        case PyUnicode_2BYTE_KIND: run(static_cast<const Py_UCS2*>(data)); break;
        default: run(static_cast<const Py_UCS4*>(data)); break;
    }
}

// Lower-cases and drops white space without leaving C++ when every code
// point lower-cases to itself by a one-to-one mapping or is an ASCII capital.
// str.lower() maps code points one by one except for the capital sigma,
// whose result depends on its neighbours, and the few with multi-point
// lower forms; neither maps to itself, so both take the interpreter's road.
bool normalize_direct(PyObject* str, Text& out) {
    out.resize(static_cast<std::size_t>(PyUnicode_GET_LENGTH(str)));
    char32_t* write = out.data();
    bool direct = true;
    visit_code_points(str, [&](char32_t c) {
        if (c < 0x80) {
            if (!Py_UNICODE_ISSPACE(c)) *write++ = c >= U'A' && c <= U'Z' ? c + 32 : c;
            return true;
        }
        if (c >= 0x4E00 && c <= 0x9FFF) {  // the common ideographs have no case
            *write++ = c;
            return true;
        }
        if (Py_UNICODE_ISSPACE(c)) return true;
        if (static_cast<char32_t>(Py_UNICODE_TOLOWER(c)) != c) return direct = false;
        *write++ = c;
        return true;
    });
    out.resize(static_cast<std::size_t>(write - out.data()));
    return direct;
}

}  // namespace

void normalize(nb::handle value, Text& out) {
    out.clear();
    if (normalize_direct(value.ptr(), out)) return;
    out.clear();
    nb::object lowered = value.attr("strip")().attr("lower")();
    if (!PyUnicode_Check(lowered.ptr())) quarlo::raise_type_error("lower()", "str", lowered);
    visit_code_points(lowered.ptr(), [&](char32_t c) {
        if (!Py_UNICODE_ISSPACE(c)) out.push_back(c);
        return true;
    });
}

Text code_points(nb::handle value) {
    Text out;
    out.reserve(static_cast<std::size_t>(PyUnicode_GET_LENGTH(value.ptr())));
    visit_code_points(value.ptr(), [&](char32_t c) {
        out.push_back(c);
        return true;
    });
    return out;
}

nb::object to_str(TextView text) {
    return checked(PyUnicode_FromKindAndData(PyUnicode_4BYTE_KIND, text.data(), static_cast<Py_ssize_t>(text.size())));
}

Query::Query(Text normalized) : text(std::move(normalized)) {
    for (char32_t c : text) chars.set(c % chars.size());
    for_each_token(TextView(text), [&](TextView token) {
        tokens.insert(token);
        token_heads |= head_bit(token);
    });
}

bool Query::may_contain(TextView value) const {
    if (value.size() > text.size()) return false;
    for (char32_t c : value) {
        if (!chars.test(c % chars.size())) return false;
    }
    return true;
}

TextMatch match_text(TextView value, const Query& query, std::vector<TextView>& scratch) {
    TextView q(query.text);
    if (value == q) return {TextMatch::equal};
    if (query.may_contain(value) && q.find(value) != TextView::npos) return {TextMatch::substring};
    if (value.size() > q.size() && value.find(q) != TextView::npos) return {TextMatch::substring};
    if (query.tokens.empty()) return {};
    // Most values share no token with the query: find that out before
    // counting the value's distinct tokens.
    scratch.clear();
    bool any_shared = false;
    for_each_token(value, [&](TextView token) {
        scratch.push_back(token);
        any_shared = any_shared || ((query.token_heads & Query::head_bit(token)) && query.tokens.count(token));
    });
    if (!any_shared) return {};
    std::sort(scratch.begin(), scratch.end());
    scratch.erase(std::unique(scratch.begin(), scratch.end()), scratch.end());
    std::size_t shared = 0;
    for (TextView token : scratch) shared += query.tokens.count(token);
    return {TextMatch::overlap, shared, scratch.size()};
}

nb::object text_score(const TextMatch& match, nb::handle weight) {
    nb::object one = nb::int_(1);
    auto at_least_one = [&](nb::object value) {
        int below = PyObject_RichCompareBool(value.ptr(), one.ptr(), Py_LT);
        if (below < 0) throw nb::python_error();
        return below ? one : value;
    };
    switch (match.kind) {
        case TextMatch::equal:
            return nb::borrow(weight);
        case TextMatch::substring:
            return at_least_one(checked(PyNumber_Subtract(weight.ptr(), nb::int_(15).ptr())));
        case TextMatch::overlap: {
            nb::object ratio = checked(PyFloat_FromDouble(static_cast<double>(match.shared) /
                                                          static_cast<double>(std::max<std::size_t>(match.count, 1))));
            nb::object product = checked(PyNumber_Multiply(weight.ptr(), ratio.ptr()));
            return at_least_one(checked(PyNumber_Long(product.ptr())));
        }
        case TextMatch::none:
            break;
    }
    return nb::int_(0);
}

}  // namespace kelvash
