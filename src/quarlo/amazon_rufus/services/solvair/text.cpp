/*
 * Moves text between Python str objects and native strings, renders loosely typed field values as
 * text, and tidies line layout. A field lookup runs from dict_get through field_text to py_trim,
 * so a missing key ends as empty text. The tidying gets the characters at their stored width from
 * with_width, rewrites them in one pass and builds a new str with to_py_kind. No state is kept
 * between calls.
 */
#include "text.hpp"

#include <algorithm>

namespace q = quarlo;

namespace solvair {

// The length macro does no type check, so the argument must already be a str.
u32 to_u32(nb::handle str) {
    Py_ssize_t n = PyUnicode_GET_LENGTH(str.ptr());
    u32 out(static_cast<size_t>(n), U'\0');
    if (n && !PyUnicode_AsUCS4(str.ptr(), reinterpret_cast<Py_UCS4*>(out.data()), n, 0)) throw nb::python_error();
    return out;
}

nb::str to_py(view s) {
    PyObject* o = PyUnicode_FromKindAndData(PyUnicode_4BYTE_KIND, s.data(), static_cast<Py_ssize_t>(s.size()));
    if (!o) throw nb::python_error();
    return nb::steal<nb::str>(o);
}

nb::str to_py(const char* utf8) { return nb::str(utf8); }

nb::str py_trim(nb::handle str) {
    PyObject* s = str.ptr();
    int kind = PyUnicode_KIND(s);
    const void* data = PyUnicode_DATA(s);
    Py_ssize_t b = 0, e = PyUnicode_GET_LENGTH(s);
    while (b < e && is_space(PyUnicode_READ(kind, data, b))) ++b;
    while (e > b && is_space(PyUnicode_READ(kind, data, e - 1))) --e;
    // The whole range of an exact str is the object itself.
    PyObject* o = PyUnicode_Substring(s, b, e);
    if (!o) throw nb::python_error();
    return nb::steal<nb::str>(o);
}

nb::str field_text(nb::handle value, bool trimmed) {
    // Falsy values such as None or 0 take the same path as a missing key, so 0 gives "" rather
    // than "0".
    if (!value.is_valid() || !q::truthy(value)) return nb::str("");
    nb::object text = PyUnicode_Check(value.ptr()) ? nb::borrow(value) : q::py_str(value);
    if (trimmed) return py_trim(text);
    // The full-range substring turns a str subclass into an exact str, while an exact str comes
    // back as itself.
    PyObject* o = PyUnicode_Substring(text.ptr(), 0, PyUnicode_GET_LENGTH(text.ptr()));
    if (!o) throw nb::python_error();
    return nb::steal<nb::str>(o);
}

nb::handle dict_get(nb::handle dict, const char* key) {
    // The reference belongs to the dict, so the handle is good only while the entry stays in it.
    PyObject* v = PyDict_GetItemString(dict.ptr(), key);  // borrowed
    return nb::handle(v);
}

nb::str field_text_of(nb::handle dict, const char* key, bool trimmed) {
    return field_text(dict_get(dict, key), trimmed);
}

nb::str join_text(const char* sep, nb::handle items) {
    // str.join of a list of str needs no copy; anything else is printed first.
    nb::object seq;
    bool all_text = PyList_Check(items.ptr());
    // all_text is tested first so that the list macros are not applied to a non-list. An empty
    // list passes and joins to "".
    for (Py_ssize_t i = 0; all_text && i < PyList_GET_SIZE(items.ptr()); ++i)
        all_text = PyUnicode_Check(PyList_GET_ITEM(items.ptr(), i));
    if (all_text) {
        seq = nb::borrow(items);
    } else {
        // A fresh list is made because its items are replaced below, and the caller's container
        // must keep its own.
        seq = nb::steal(PySequence_List(items.ptr()));
        if (!seq.is_valid()) throw nb::python_error();
        for (Py_ssize_t i = 0; i < PyList_GET_SIZE(seq.ptr()); ++i) {
            PyObject* item = PyList_GET_ITEM(seq.ptr(), i);
            // PyList_SetItem takes over the new reference and releases the old item.
            if (!PyUnicode_Check(item)) PyList_SetItem(seq.ptr(), i, q::py_str(item).release().ptr());
        }
    }
    PyObject* o = PyUnicode_Join(nb::str(sep).ptr(), seq.ptr());
    if (!o) throw nb::python_error();
    return nb::steal<nb::str>(o);
}

namespace {

// Keeps tab and the line boundaries, 0x85 among them, so that collapse can still split on them.
// 0x1F is no boundary and is dropped, as is 0x7F.
bool is_dropped_control(Py_UCS4 c) {
    if (c < 0x20) return c != 0x09 && c != 0x0A && !is_line_break(c);
    return c >= 0x7F && c <= 0x9F && c != 0x85;
}

// The tidying, optionally dropping terminal controls in the same pass: the
// result is that of dropping them first and tidying after.
template <class C>
std::basic_string<C> collapse(const C* text, size_t n, bool drop) {
    using line_view = std::basic_string_view<C>;
    std::basic_string<C> out;
    out.reserve(n);
    // Counts lines rather than testing out for emptiness, since the first line written may itself
    // be empty: "\n\na" gives "\na".
    size_t written = 0;
    bool in_blank_run = false;
    bool blank_pending = false;  // an empty line is written only once a line follows it
    auto gone = [&](char32_t c) { return drop && is_dropped_control(c); };
    auto write = [&](line_view line) {
        if (written++) out.push_back(C('\n'));
        if (!drop) {
            out.append(line);
            return;
        }
        for (C c : line)
            if (!is_dropped_control(c)) out.push_back(c);
    };
    // Handles one line, [b, e). Trailing blanks go, indentation stays, and a run of empty lines
    // shrinks to one: "a  \n\n\nb\n" becomes "a\n\nb". A run at the end stays pending and is never
    // written.
    auto emit = [&](size_t b, size_t e) {
        while (e > b && (is_space(text[e - 1]) || gone(text[e - 1]))) --e;
        if (e == b) {
            if (!in_blank_run) blank_pending = true;
            in_blank_run = true;
            return;
        }
        if (blank_pending) write(line_view());
        blank_pending = false;
        write(line_view(text + b, e - b));
        in_blank_run = false;
    };
    size_t start = 0, i = 0;
    while (i < n) {
        char32_t c = text[i];
        if (!is_line_break(c)) {
            ++i;
            continue;
        }
        emit(start, i);
        // Dropping controls first would make CR, NUL, LF a single CR LF, so the search for the LF
        // looks past them. Without an LF, scanning resumes right after the break and write filters
        // the controls.
        size_t next = i + 1;
        while (next < n && gone(text[next])) ++next;
        i = (c == U'\r' && next < n && text[next] == C('\n')) ? next + 1 : i + 1;
        start = i;
    }
    // Text ending in a line break leaves start at n, so no extra empty line is emitted.
    if (start < n) emit(start, n);
    return out;
}

}  // namespace

nb::str collapse_blank_lines(nb::handle str, bool drop_controls) {
    return with_width(str, [&](const auto* data, size_t n) {
        // Reports rarely hold a control: then lines are copied whole.
        bool drop = drop_controls && std::any_of(data, data + n, [](auto c) { return is_dropped_control(c); });
        auto out = collapse(data, n, drop);
        return to_py_kind(text_view<typename decltype(out)::value_type>(out));
    });
}

nb::str without_controls(nb::handle str) {
    return with_width(str, [&](const auto* data, size_t n) {
        size_t first = 0;
        while (first < n && !is_dropped_control(data[first])) ++first;
        if (first == n) return nb::borrow<nb::str>(str);
        // Everything before the first dropped control is copied in one go, and only the rest is
        // filtered character by character.
        std::basic_string<std::remove_cvref_t<decltype(*data)>> out(data, first);
        out.reserve(n);
        for (size_t i = first; i < n; ++i)
            if (!is_dropped_control(data[i])) out.push_back(data[i]);
        return to_py_kind(text_view<typename decltype(out)::value_type>(out));
    });
}

}  // namespace solvair
