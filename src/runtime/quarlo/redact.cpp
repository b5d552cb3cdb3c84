#include "quarlo/redact.hpp"

#include <string_view>
#include <unordered_set>
#include <vector>

namespace quarlo {

namespace {

constexpr std::string_view kSecretKeys[] = {"password", "sif_password", "passwd",        "secret",
                                            "token",    "cookie",       "authorization", "api_key"};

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
    if (!PyUnicode_Check(key.ptr())) return false;
    nb::object folded = nb::borrow(key).attr("lower")().attr("replace")("-", "_");
    Py_ssize_t size = 0;
    const char* data = PyUnicode_AsUTF8AndSize(folded.ptr(), &size);
    if (!data) {
        // A lone surrogate names no secret of ours.
        PyErr_Clear();
        return false;
    }
    std::string_view text(data, static_cast<size_t>(size));
    for (std::string_view name : kSecretKeys) {
        if (text == name) return true;
        // access_token, client_secret, x_api_key, session_cookie, ...
        if (text.size() > name.size() && text.ends_with(name) && text[text.size() - name.size() - 1] == '_')
            return true;
    }
    return false;
}

nb::object mask_secrets(nb::handle value) {
    if (!is_container(value.ptr())) return nb::borrow(value);
    // Iterative, so no nesting depth can exhaust the C stack.
    std::vector<Frame> stack;
    std::unordered_set<PyObject*> open;  // the containers being copied
    stack.push_back(open_frame(value.ptr()));
    open.insert(value.ptr());
    for (;;) {
        Frame& f = stack.back();
        if (f.next == PyList_GET_SIZE(f.items.ptr())) {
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
            if (is_secret_key(key)) {
                put(f, key, nb::str("***"));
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
