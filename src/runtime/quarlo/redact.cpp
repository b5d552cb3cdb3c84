#include "quarlo/redact.hpp"

#include <string_view>
#include <unordered_set>
#include <vector>

namespace quarlo {

namespace {

constexpr std::string_view kSecretKeys[] = {"password", "sif_password", "passwd",        "secret",
                                            "token",    "cookie",       "authorization", "api_key"};

constexpr std::string_view kSecretWords[] = {"password", "passwd", "secret",        "token", "api_key",
                                             "apikey",   "cookie", "authorization", "jwt",   "curl"};

constexpr const char* kMask = "***";

// The name lower-cased with "-" read as "_", as UTF-8; false when it is no
// text or has no UTF-8 form (a lone surrogate names no secret of ours).
bool folded(nb::handle name, nb::object& holder, std::string_view& text) {
    if (!PyUnicode_Check(name.ptr())) return false;
    holder = nb::borrow(name).attr("lower")().attr("replace")("-", "_");
    Py_ssize_t size = 0;
    const char* data = PyUnicode_AsUTF8AndSize(holder.ptr(), &size);
    if (!data) {
        PyErr_Clear();
        return false;
    }
    text = std::string_view(data, static_cast<size_t>(size));
    return true;
}

// A flag word: "-" and a name.
bool is_flag(nb::handle word) {
    return PyUnicode_Check(word.ptr()) && PyUnicode_GET_LENGTH(word.ptr()) > 1 &&
           PyUnicode_READ_CHAR(word.ptr(), 0) == '-';
}

// Command-line words of a copied list masked in place: "--token x" and
// "--token=x" keep the flag and lose the value.
void mask_words(nb::handle words, SecretRule rule) {
    Py_ssize_t n = PyList_GET_SIZE(words.ptr());
    for (Py_ssize_t i = 0; i < n; ++i) {
        nb::handle word = PyList_GET_ITEM(words.ptr(), i);
        if (!is_flag(word)) continue;
        Py_ssize_t eq = PyUnicode_FindChar(word.ptr(), '=', 0, PY_SSIZE_T_MAX, 1);
        if (eq == -2) throw nb::python_error();
        if (eq > 0) {
            nb::object name = checked(PyUnicode_Substring(word.ptr(), 0, eq));
            if (rule(name)) {
                nb::object head = checked(PyUnicode_Substring(word.ptr(), 0, eq + 1));
                if (PyList_SetItem(words.ptr(), i, concat(head, nb::str(kMask)).release().ptr()) < 0)
                    throw nb::python_error();
            }
        } else if (rule(word) && i + 1 < n) {
            if (PyList_SetItem(words.ptr(), i + 1, nb::str(kMask).release().ptr()) < 0) throw nb::python_error();
            ++i;
        }
    }
}

// One container being copied: its items (key-value pairs of a dict), the
// copy made so far, and the key under which a nested copy goes.
struct Frame {
    PyObject* source = nullptr;  // kept alive by the caller's structure
    nb::object items;
    nb::object out;
    nb::object pending_key;
    Py_ssize_t next = 0;
    bool is_dict = false;
    bool is_tuple = false;
};

bool is_container(PyObject* v) { return PyDict_Check(v) || PyList_Check(v) || PyTuple_Check(v); }

Frame open_frame(PyObject* v) {
    Frame f;
    f.source = v;
    f.is_dict = PyDict_Check(v);
    f.is_tuple = PyTuple_Check(v);
    // A snapshot of the items: masking calls back into the interpreter.
    f.items = nb::steal(f.is_dict ? PyDict_Items(v) : PySequence_List(v));
    if (!f.items.is_valid()) throw nb::python_error();
    f.out = f.is_dict ? nb::object(nb::dict()) : nb::object(nb::list());
    return f;
}

void put(Frame& f, nb::handle key, nb::handle value) {
    int r = f.is_dict ? PyDict_SetItem(f.out.ptr(), key.ptr(), value.ptr()) : PyList_Append(f.out.ptr(), value.ptr());
    if (r < 0) throw nb::python_error();
}

}  // namespace

bool is_secret_key(nb::handle key) {
    nb::object holder;
    std::string_view text;
    if (!folded(key, holder, text)) return false;
    for (std::string_view name : kSecretKeys) {
        if (text == name) return true;
        // access_token, client_secret, x_api_key, session_cookie, ...
        if (text.size() > name.size() && text.ends_with(name) && text[text.size() - name.size() - 1] == '_')
            return true;
    }
    return false;
}

bool names_secret_word(nb::handle name) {
    nb::object holder;
    std::string_view text;
    if (!folded(name, holder, text)) return false;
    for (std::string_view word : kSecretWords)
        if (text.find(word) != std::string_view::npos) return true;
    return false;
}

nb::object strip_url_queries(nb::handle text) {
    if (!PyUnicode_Check(text.ptr())) return nb::borrow(text);
    if (PyUnicode_FindChar(text.ptr(), '?', 0, PY_SSIZE_T_MAX, 1) == -1) return nb::borrow(text);
    static const char* pattern = R"((?i)\b((?:https?|wss?|ftp)://[^\s?#"'<>]*)\?[^\s#"'<>]*)";
    return import_attr("re", "sub")(nb::str(pattern), nb::str(R"(\1)"), text);
}

nb::object mask_secrets(nb::handle value, SecretRule rule, bool command_words) {
    if (!is_container(value.ptr())) return nb::borrow(value);
    // Iterative, so no nesting depth can exhaust the C stack.
    std::vector<Frame> stack;
    std::unordered_set<PyObject*> open;  // the containers being copied
    stack.push_back(open_frame(value.ptr()));
    open.insert(value.ptr());
    for (;;) {
        Frame& f = stack.back();
        if (f.next == PyList_GET_SIZE(f.items.ptr())) {
            if (command_words && !f.is_dict) mask_words(f.out, rule);
            nb::object done = f.is_tuple ? nb::object(nb::tuple(f.out)) : f.out;
            open.erase(f.source);
            stack.pop_back();
            if (stack.empty()) return done;
            Frame& parent = stack.back();
            put(parent, parent.pending_key, done);
            continue;
        }
        nb::handle item = PyList_GET_ITEM(f.items.ptr(), f.next++);
        nb::handle key, member = item;
        if (f.is_dict) {
            key = PyTuple_GET_ITEM(item.ptr(), 0);
            member = PyTuple_GET_ITEM(item.ptr(), 1);
            if (rule(key)) {
                put(f, key, nb::str(kMask));
                continue;
            }
        }
        if (is_container(member.ptr())) {
            if (!open.insert(member.ptr()).second) raise(PyExc_ValueError, "Circular reference detected");
            f.pending_key = nb::borrow(key);
            Frame child = open_frame(member.ptr());
            stack.push_back(std::move(child));  // `f` is not used after this
        } else {
            put(f, key, member);
        }
    }
}

}  // namespace quarlo
