// Code-point rules of the report: white space, digits and line boundaries
// as the interpreter's own str methods and re patterns define them, applied
// to UCS-4 text so that one answer is converted once and scanned natively.
#pragma once

#include "quarlo/runtime.hpp"

#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace solvair {

using u32 = std::u32string;
using view = std::u32string_view;

// The interpreter's str.isspace / re \d / str.splitlines character sets.
inline bool is_space(char32_t c) { return Py_UNICODE_ISSPACE(static_cast<Py_UCS4>(c)); }
inline bool is_digit(char32_t c) { return Py_UNICODE_ISDECIMAL(static_cast<Py_UCS4>(c)); }
// str.splitlines' boundaries, the same set as Py_UNICODE_ISLINEBREAK, tested
// inline because the tidying reads every character of the report.
inline bool is_line_break(char32_t c) {
    if (c < 0x80) return c == U'\n' || c == U'\r' || c == 0x0B || c == 0x0C || (c >= 0x1C && c <= 0x1E);
    return c == 0x85 || c == 0x2028 || c == 0x2029;
}

// Text of any width: the functions below are templates over the character
// type, so that an answer is read in the width its str is stored in.
template <class C>
using text_view = std::basic_string_view<C>;

template <class C>
text_view<C> trim(text_view<C> s) {
    size_t b = 0, e = s.size();
    while (b < e && is_space(s[b])) ++b;
    while (e > b && is_space(s[e - 1])) --e;
    return s.substr(b, e - b);
}
template <class C>
text_view<C> trim(const std::basic_string<C>& s) { return trim(text_view<C>(s)); }

template <class C>
text_view<C> rstrip(text_view<C> s) {
    size_t e = s.size();
    while (e > 0 && is_space(s[e - 1])) --e;
    return s.substr(0, e);
}

template <class C>
bool starts_with_ascii(text_view<C> s, const char* prefix) {
    size_t i = 0;
    for (; prefix[i]; ++i)
        if (i >= s.size() || s[i] != static_cast<C>(prefix[i])) return false;
    return true;
}

// Any str (subclasses included) to UCS-4, and back to an exact str.
u32 to_u32(nb::handle str);
nb::str to_py(view s);
nb::str to_py(const char* utf8);
// str.strip() of a str object; the object itself when nothing is cut.
nb::str py_trim(nb::handle str);

// Field text: "" for a falsy value, a str as it is, anything else printed
// with str(); trimmed unless `trimmed` is false.
nb::str field_text(nb::handle value, bool trimmed = true);
// The same, where a missing key is a null handle.
nb::str field_text_of(nb::handle dict, const char* key, bool trimmed = true);

// dict.get(key) without a default: a borrowed handle, null when absent.
nb::handle dict_get(nb::handle dict, const char* key);

// sep.join(items) where every item is printed with str() unless it is a str.
nb::str join_text(const char* sep, nb::handle items);

// Line feed, carriage return and CR LF unified into line feeds, then split;
// with `bars`, whether each line holds a "|" is noted there in the same pass.
template <class C>
std::vector<text_view<C>> split_text_lines(text_view<C> text, std::vector<char>* bars = nullptr) {
    std::vector<text_view<C>> lines;
    size_t start = 0;
    bool bar = false;
    for (size_t i = 0; i < text.size(); ++i) {
        char32_t c = text[i];
        if (c == U'|') bar = true;
        if (c != U'\n' && c != U'\r') continue;
        lines.push_back(text.substr(start, i - start));
        if (bars) bars->push_back(bar);
        bar = false;
        if (c == U'\r' && i + 1 < text.size() && text[i + 1] == C('\n')) ++i;
        start = i + 1;
    }
    lines.push_back(text.substr(start));
    if (bars) bars->push_back(bar);
    return lines;
}

// Recognisers of one Markdown line, on the trimmed line; `single_line`
// says the line is known to hold no line feed.
template <class C>
struct Heading {
    int level;
    text_view<C> text;
};

// The rest of a pattern "\s+(.*)$" from `at`: white space there, then text
// without a line feed (`.` stops at one) to the end.
template <class C>
std::optional<text_view<C>> spaced_rest(text_view<C> t, size_t at, bool single_line) {
    if (at >= t.size() || !is_space(t[at])) return std::nullopt;
    while (at < t.size() && is_space(t[at])) ++at;
    text_view<C> rest = t.substr(at);
    if (!single_line && rest.find(C('\n')) != text_view<C>::npos) return std::nullopt;
    return trim(rest);
}

template <class C>
std::optional<Heading<C>> match_heading(text_view<C> line, bool single_line = false) {
    text_view<C> t = trim(line);
    size_t n = 0;
    while (n < t.size() && t[n] == C('#')) ++n;
    if (n < 1 || n > 6) return std::nullopt;
    auto rest = spaced_rest(t, n, single_line);
    if (!rest) return std::nullopt;
    return Heading<C>{static_cast<int>(n), *rest};
}

template <class C>
std::optional<text_view<C>> match_list_item(text_view<C> line, bool single_line = false) {
    text_view<C> t = trim(line);
    if (!t.empty() && (t[0] == C('-') || t[0] == C('*') || static_cast<char32_t>(t[0]) == U'\u2022')) {
        if (auto rest = spaced_rest(t, 1, single_line)) return rest;
    }
    size_t n = 0;
    while (n < t.size() && is_digit(t[n])) ++n;
    if (n == 0 || n >= t.size() || (t[n] != C('.') && t[n] != C(')'))) return std::nullopt;
    return spaced_rest(t, n + 1, single_line);
}

template <class C>
bool is_delimiter_cell(text_view<C> cell) {
    text_view<C> c = trim(cell);
    size_t i = 0;
    if (i < c.size() && c[i] == C(':')) ++i;
    size_t dashes = 0;
    while (i < c.size() && c[i] == C('-')) ++i, ++dashes;
    if (i < c.size() && c[i] == C(':')) ++i;
    return dashes >= 3 && i == c.size();
}

// The pipe row rule: at least two trimmed cells, or nothing.
template <class C>
std::optional<std::vector<text_view<C>>> pipe_row(text_view<C> line) {
    if (line.find(C('|')) == text_view<C>::npos) return std::nullopt;
    std::vector<text_view<C>> parts;
    size_t start = 0;
    for (size_t i = 0; i <= line.size(); ++i) {
        if (i == line.size() || line[i] == C('|')) {
            parts.push_back(trim(line.substr(start, i - start)));
            start = i + 1;
        }
    }
    if (parts.front().empty()) parts.erase(parts.begin());
    if (!parts.empty() && parts.back().empty()) parts.pop_back();
    if (parts.size() < 2) return std::nullopt;
    for (auto p : parts) {
        if (!p.empty() && !(p.size() == 1 && p[0] == C('-'))) return parts;
    }
    return std::nullopt;
}

// A str of the width of C, from characters that fit it.
template <class C>
nb::str to_py_kind(text_view<C> s) {
    constexpr int kind = sizeof(C) == 1 ? PyUnicode_1BYTE_KIND : sizeof(C) == 2 ? PyUnicode_2BYTE_KIND : PyUnicode_4BYTE_KIND;
    PyObject* o = PyUnicode_FromKindAndData(kind, s.data(), static_cast<Py_ssize_t>(s.size()));
    if (!o) throw nb::python_error();
    return nb::steal<nb::str>(o);
}

template <class C>
nb::str to_py(const std::basic_string<C>& s) { return to_py_kind(text_view<C>(s)); }

// Calls fn(data, length) with a str's characters at their own width, as
// char8_t, char16_t or char32_t.
template <class F>
decltype(auto) with_width(nb::handle str, F&& fn) {
    PyObject* s = str.ptr();
    size_t n = static_cast<size_t>(PyUnicode_GET_LENGTH(s));
    const void* data = PyUnicode_DATA(s);
    switch (PyUnicode_KIND(s)) {
        case PyUnicode_1BYTE_KIND: return fn(static_cast<const char8_t*>(data), n);
        case PyUnicode_2BYTE_KIND: return fn(static_cast<const char16_t*>(data), n);
        default: return fn(static_cast<const char32_t*>(data), n);
    }
}

// The report's blank-line tidying, on a str of any width; with
// drop_controls, without_controls applied first, in the same pass.
nb::str collapse_blank_lines(nb::handle str, bool drop_controls = false);
// Drops C0/C1 control characters other than tab, line feed and the line
// boundaries that the tidying turns into line feeds. Returns the object
// itself when it holds none.
nb::str without_controls(nb::handle str);

}  // namespace solvair
