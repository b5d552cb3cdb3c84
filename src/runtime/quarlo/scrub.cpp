/*
 * Masks secrets in Python values and cuts query strings out of web addresses in text. Masking is a
 * mutual recursion: mask rebuilds dicts itself and hands lists and tuples to mask_words, which
 * calls mask again for the items it does not replace. Both rely on is_secret_name to decide what
 * counts as a secret. The URL step is separate and works on plain text only.
 */
#include "quarlo/scrub.hpp"

#include "quarlo/objects.hpp"

#include <string>
#include <string_view>

namespace quarlo {

namespace {

// Searched for as substrings of a normalised name, so an entry must be lower case and use "_"
// instead of "-" or it can never match. "max_tokens" counts as secret through "token".
constexpr std::string_view kSecretWords[] = {"password", "passwd", "secret", "token", "api_key",
                                             "apikey", "cookie", "authorization", "jwt", "curl"};

constexpr const char* kMask = "***";

// A flag word: one or two leading "-" and a name.
bool is_flag(nb::handle word) {
    return PyUnicode_Check(word.ptr()) && PyUnicode_GET_LENGTH(word.ptr()) > 1 &&
           PyUnicode_READ_CHAR(word.ptr(), 0) == '-';
}

// Counts one level per container, so a very deep or self-containing value ends in RecursionError
// instead of exhausting the C stack. If the constructor throws, the destructor does not run, which
// keeps enter and leave paired.
struct Depth {
    Depth() {
        if (Py_EnterRecursiveCall(" while masking secrets")) throw nb::python_error();
    }
    ~Depth() { Py_LeaveRecursiveCall(); }
};

nb::object mask(nb::handle value);

nb::object mask_words(nb::handle value, bool is_tuple) {
    Py_ssize_t n = PySequence_Fast_GET_SIZE(value.ptr());
    PyObject** items = PySequence_Fast_ITEMS(value.ptr());
    nb::list out;
    for (Py_ssize_t i = 0; i < n; ++i) {
        nb::handle word(items[i]);
        if (is_flag(word)) {
            Py_ssize_t eq = PyUnicode_FindChar(word.ptr(), '=', 0, PY_SSIZE_T_MAX, 1);
            if (eq == -2) throw nb::python_error();
            // Index 0 is the "-", so a hit is above 0 and -1 means no "=". For "--token=x" eq is
            // 7, and the result is "--token=***".
            if (eq > 0) {
                nb::object name = checked(PyUnicode_Substring(word.ptr(), 0, eq));
                if (is_secret_name(name)) {
                    nb::object head = checked(PyUnicode_Substring(word.ptr(), 0, eq + 1));
                    out.append(checked(PyUnicode_Concat(head.ptr(), nb::str(kMask).ptr())));
                    continue;
                }
            } else if (is_secret_name(word) && i + 1 < n) {
                // The word after the flag is masked whatever its type, and ++i skips it. A secret
                // flag in last place has no value to hide and is kept.
                out.append(word);
                out.append(nb::str(kMask));
                ++i;
                continue;
            }
        }
        out.append(mask(word));
    }
    if (is_tuple) return checked(PyList_AsTuple(out.ptr()));
    return out;
}

nb::object mask(nb::handle value) {
    PyObject* v = value.ptr();
    if (PyDict_Check(v)) {
        Depth guard;
        nb::dict out;
        PyObject *key, *item;
        Py_ssize_t pos = 0;
        while (PyDict_Next(v, &pos, &key, &item)) {
            nb::handle k(key);
            // A secret key hides its whole value without descending into it, so a nested dict or
            // None there also becomes "***".
            out[k] = is_secret_name(k) ? nb::object(nb::str(kMask)) : mask(item);
        }
        return out;
    }
    if (PyList_Check(v) || PyTuple_Check(v)) {
        Depth guard;
        // A snapshot: the caller's list may not change under us.
        nb::object items = checked(PySequence_Fast(v, "a sequence"));
        return mask_words(items, PyTuple_Check(v));
    }
    return nb::borrow(value);
}

}  // namespace

bool is_secret_name(nb::handle name) {
    if (!PyUnicode_Check(name.ptr())) return false;
    nb::object lower = name.attr("lower")();
    Py_ssize_t size = 0;
    const char* data = PyUnicode_AsUTF8AndSize(lower.ptr(), &size);
    if (!data) {
        // A lone surrogate: no secret word can be spelt around it.
        PyErr_Clear();
        return false;
    }
    std::string text(data, static_cast<size_t>(size));
    for (char& c : text)
        if (c == '-') c = '_';
    for (std::string_view word : kSecretWords)
        if (text.find(word) != std::string::npos) return true;
    return false;
}

nb::object mask_secrets(nb::handle value) { return mask(value); }

nb::object strip_url_queries(nb::handle text) {
    if (!PyUnicode_Check(text.ptr())) return nb::borrow(text);
    if (PyUnicode_FindChar(text.ptr(), '?', 0, PY_SSIZE_T_MAX, 1) == -1) return nb::borrow(text);
    static const char* pattern = R"((?i)\b((?:https?|wss?|ftp)://[^\s?#"'<>]*)\?[^\s#"'<>]*)";
    return import_attr("re", "sub")(nb::str(pattern), nb::str(R"(\1)"), text);
}

}  // namespace quarlo
