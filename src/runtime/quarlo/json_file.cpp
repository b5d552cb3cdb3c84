/*
 * Streams a Python value as indented JSON into a temporary file and publishes it over the target.
 * write_file creates the temporary file and hands its descriptor to an Encoder, whose value()
 * picks a writer by type; containers call back into value() one level deeper. The text gathers in
 * one buffer that goes to the descriptor in large pieces, so finish() must run after the last
 * value. An encoding failure at any depth travels as a C++ exception up to write_file, which
 * closes and deletes the temporary file before passing it on.
 */
#include "quarlo/json_file.hpp"

#include "quarlo/atomic_file.hpp"

#include <charconv>
#include <cmath>
#include <cstdio>
#include <unistd.h>
#include <unordered_set>

namespace quarlo::json {

namespace {

// Buffer size in bytes, 1 MiB, at which the text is written out. It is tested after a string and
// at a line break, so a single long string can still grow the buffer beyond it.
constexpr size_t kFlushAt = 1 << 20;

class Encoder {
public:
    // The path is kept by reference and must outlive the encoder. The extra 4096 bytes leave room
    // for short pieces added between two size tests.
    Encoder(int fd, int indent, const std::string& path) : fd_(fd), indent_(static_cast<size_t>(indent)), path_(path) {
        buf_.reserve(kFlushAt + 4096);
    }

    void value(PyObject* o, size_t level) {
        // None, True and False are single objects, so identity is enough. The booleans must come
        // before the integer test: bool derives from int, and True would otherwise be written as a
        // number.
        if (o == Py_None) return put("null");
        if (o == Py_True) return put("true");
        if (o == Py_False) return put("false");
        if (PyUnicode_Check(o)) return string(o);
        if (PyLong_Check(o)) return integer(o);
        if (PyFloat_Check(o)) return floating(o);
        if (PyList_Check(o) || PyTuple_Check(o)) return array(o, level);
        if (PyDict_Check(o)) return object(o, level);
        unsupported(o);
    }

    // Writes what is still below the threshold; no destructor does it, so skipping this call loses
    // the end of the text.
    void finish() { flush(); }

private:
    void put(const char* s) { buf_.append(s); }
    void put(char c) { buf_.push_back(c); }

    void flush() {
        if (!atomic::write_all(fd_, buf_)) raise_os_error(path_);
        buf_.clear();
    }

    // Each level adds indent_ spaces: with indent 2, level 3 starts the line with 6. An indent of
    // 0 still breaks the line.
    void newline(size_t level) {
        buf_.push_back('\n');
        buf_.append(level * indent_, ' ');
        if (buf_.size() >= kFlushAt) flush();
    }

    // The text the interpreter's repr gives a value of an exact builtin type.
    void append_repr(PyObject* text) {
        if (!text) throw nb::python_error();
        Py_ssize_t size = 0;
        const char* data = PyUnicode_AsUTF8AndSize(text, &size);
        if (!data) {
            Py_DECREF(text);
            throw nb::python_error();
        }
        buf_.append(data, static_cast<size_t>(size));
        Py_DECREF(text);
    }

    void integer(PyObject* o) {
        int overflow = 0;
        // A value outside 64 bits sets overflow without raising, so 2**63 takes the repr path. A
        // result of -1 is an error only when an exception is pending, since -1 is also a valid
        // number. Calling int's own tp_repr bypasses a __repr__ overridden in a subclass.
        long long v = PyLong_AsLongLongAndOverflow(o, &overflow);
        if (v == -1 && PyErr_Occurred()) throw nb::python_error();
        if (overflow) return append_repr(PyLong_Type.tp_repr(o));
        // The longest value, -9223372036854775808, takes 20 characters.
        char digits[24];
        auto r = std::to_chars(digits, digits + sizeof digits, v);
        buf_.append(digits, static_cast<size_t>(r.ptr - digits));
    }

    void float_text(double v) {
        if (std::isnan(v)) return put("NaN");
        if (std::isinf(v)) return put(v > 0 ? "Infinity" : "-Infinity");
        // Mode 'r' gives the shortest text that reads back as the same double, and the flag keeps
        // whole numbers recognisable as floats: 2.0 is written as 2.0, not 2. The returned text is
        // ours to free.
        char* text = PyOS_double_to_string(v, 'r', 0, Py_DTSF_ADD_DOT_0, nullptr);
        if (!text) throw nb::python_error();
        buf_.append(text);
        PyMem_Free(text);
    }

    void floating(PyObject* o) { float_text(PyFloat_AS_DOUBLE(o)); }

    static bool plain_ascii(unsigned char c) { return c >= 0x20 && c != '"' && c != '\\'; }

    void escape(Py_UCS4 c) {
        switch (c) {
            case '"': return put("\\\"");
            case '\\': return put("\\\\");
            case '\b': return put("\\b");
            case '\f': return put("\\f");
            case '\n': return put("\\n");
            case '\r': return put("\\r");
            case '\t': return put("\\t");
            default: {
                char u[7];
                std::snprintf(u, sizeof u, "\\u%04x", static_cast<unsigned>(c));
                buf_.append(u, 6);
            }
        }
    }

    void string(PyObject* s) {
        buf_.push_back('"');
        Py_ssize_t n = PyUnicode_GET_LENGTH(s);
        int kind = PyUnicode_KIND(s);
        const void* data = PyUnicode_DATA(s);
        if (PyUnicode_IS_ASCII(s)) {
            const unsigned char* p = static_cast<const unsigned char*>(data);
            // Copies unescaped runs in one piece: start marks the first character not yet written.
            // For a"b the quote at index 1 appends a, then the escape, and sets start to 2; the
            // append after the loop adds b.
            Py_ssize_t start = 0;
            for (Py_ssize_t i = 0; i < n; ++i) {
                if (plain_ascii(p[i])) continue;
                buf_.append(reinterpret_cast<const char*>(p + start), static_cast<size_t>(i - start));
                escape(p[i]);
                start = i + 1;
            }
            buf_.append(reinterpret_cast<const char*>(p + start), static_cast<size_t>(n - start));
        } else {
            for (Py_ssize_t i = 0; i < n; ++i) {
                Py_UCS4 c = PyUnicode_READ(kind, data, i);
                if (c < 0x80) {
                    if (plain_ascii(static_cast<unsigned char>(c))) buf_.push_back(static_cast<char>(c));
                    else escape(c);
                } else if (c < 0x800) {
                    // Two-byte form, 5 bits then 6: U+00E9 gives C3 A9.
                    buf_.push_back(static_cast<char>(0xC0 | (c >> 6)));
                    buf_.push_back(static_cast<char>(0x80 | (c & 0x3F)));
                } else if (c < 0x10000) {
                    if (c >= 0xD800 && c <= 0xDFFF) {
                        // UTF-8 has no form for it: the interpreter's own
                        // UnicodeEncodeError, from encoding this text.
                        PyObject* failed = PyUnicode_AsUTF8String(s);
                        Py_XDECREF(failed);
                        throw nb::python_error();
                    }
                    // Three-byte form, 4 bits then 6 and 6: U+20AC gives E2 82 AC.
                    buf_.push_back(static_cast<char>(0xE0 | (c >> 12)));
                    buf_.push_back(static_cast<char>(0x80 | ((c >> 6) & 0x3F)));
                    buf_.push_back(static_cast<char>(0x80 | (c & 0x3F)));
                } else {
                    buf_.push_back(static_cast<char>(0xF0 | (c >> 18)));
                    buf_.push_back(static_cast<char>(0x80 | ((c >> 12) & 0x3F)));
                    buf_.push_back(static_cast<char>(0x80 | ((c >> 6) & 0x3F)));
                    buf_.push_back(static_cast<char>(0x80 | (c & 0x3F)));
                }
            }
        }
        buf_.push_back('"');
        if (buf_.size() >= kFlushAt) flush();
    }

    void key(PyObject* k) {
        // string() writes its own quotes, so this case returns before the shared ones. Other keys
        // become quoted text: 1.5 gives "1.5". Keys are not compared afterwards, so 1 and "1" in
        // one dict give two members with the same name.
        if (PyUnicode_Check(k)) return string(k);
        buf_.push_back('"');
        if (PyFloat_Check(k)) {
            float_text(PyFloat_AS_DOUBLE(k));
        } else if (k == Py_True || k == Py_False || k == Py_None) {
            put(k == Py_True ? "true" : k == Py_False ? "false" : "null");
        } else if (PyLong_Check(k)) {
            integer(k);
        } else {
            PyErr_Format(PyExc_TypeError, "keys must be str, int, float, bool or None, not %.100s",
                         Py_TYPE(k)->tp_name);
            throw nb::python_error();
        }
        buf_.push_back('"');
    }

    // Marks a container as being written, as the interpreter's encoder
    // does, to refuse a circular reference; bounds the nesting depth.
    class Enter {
    public:
        Enter(Encoder& e, PyObject* o) : e_(e), o_(o) {
            // When the insert fails, the entry belongs to an outer Enter and must stay. When the
            // depth check fails, the destructor will not run for the half-built object, so the
            // entry is erased by hand.
            if (!e_.active_.insert(o_).second) {
                PyErr_SetString(PyExc_ValueError, "Circular reference detected");
                throw nb::python_error();
            }
            if (Py_EnterRecursiveCall(" while encoding a JSON object")) {
                e_.active_.erase(o_);
                throw nb::python_error();
            }
        }
        ~Enter() {
            Py_LeaveRecursiveCall();
            e_.active_.erase(o_);
        }

    private:
        Encoder& e_;
        PyObject* o_;
    };

    void array(PyObject* o, size_t level) {
        // A derived list or tuple answers with its own iteration, as it
        // does to json.dumps; an exact one is read in place.
        nb::object items = nb::steal(PySequence_Fast(o, "_iterencode_list needs a sequence"));
        if (!items.is_valid()) throw nb::python_error();
        PyObject* seq = items.ptr();
        if (PySequence_Fast_GET_SIZE(seq) == 0) return put("[]");
        Enter enter(*this, o);
        put('[');
        // Read by index each time, as the list may not be what it was.
        for (Py_ssize_t i = 0; i < PySequence_Fast_GET_SIZE(seq); ++i) {
            if (i) put(',');
            newline(level + 1);
            PyObject* item = PySequence_Fast_GET_ITEM(seq, i);
            // The sequence lends its items; an own reference keeps this one alive if the list
            // drops it while it is being written.
            Py_INCREF(item);
            nb::object keep = nb::steal(item);
            value(item, level + 1);
        }
        newline(level);
        put(']');
    }

    void member(bool first, PyObject* k, PyObject* v, size_t level) {
        if (!first) put(',');
        newline(level + 1);
        key(k);
        put(": ");
        value(v, level + 1);
    }

    void object(PyObject* o, size_t level) {
        if (PyDict_GET_SIZE(o) == 0) return put("{}");
        Enter enter(*this, o);
        put('{');
        if (PyDict_CheckExact(o)) {
            PyObject *k, *v;
            Py_ssize_t pos = 0;
            bool first = true;
            while (PyDict_Next(o, &pos, &k, &v)) {
                nb::object keep_k = nb::borrow(k), keep_v = nb::borrow(v);
                member(first, k, v, level);
                first = false;
            }
        } else {
            // A derived dict answers with its own items(), as it does to json.dumps.
            nb::object items = nb::steal(PyMapping_Items(o));
            if (!items.is_valid()) throw nb::python_error();
            Py_ssize_t n = PyList_GET_SIZE(items.ptr());
            for (Py_ssize_t i = 0; i < n; ++i) {
                PyObject* pair = PyList_GET_ITEM(items.ptr(), i);
                if (!PyTuple_Check(pair) || PyTuple_GET_SIZE(pair) != 2) {
                    PyErr_SetString(PyExc_ValueError, "items must return 2-tuples");
                    throw nb::python_error();
                }
                member(i == 0, PyTuple_GET_ITEM(pair, 0), PyTuple_GET_ITEM(pair, 1), level);
            }
        }
        newline(level);
        put('}');
    }

    [[noreturn]] void unsupported(PyObject* o) {
        nb::object type_name = nb::steal(PyObject_GetAttrString(reinterpret_cast<PyObject*>(Py_TYPE(o)), "__name__"));
        if (!type_name.is_valid()) throw nb::python_error();
        PyErr_Format(PyExc_TypeError, "Object of type %U is not JSON serializable", type_name.ptr());
        throw nb::python_error();
    }

    int fd_;
    size_t indent_;
    const std::string& path_;
    std::string buf_;
    // Only the containers open on the current path, by address. Each leaves when it is finished,
    // so the same list may appear twice side by side, but not inside itself.
    std::unordered_set<PyObject*> active_;
};

}  // namespace

void write_file(const std::string& path, nb::handle value, int indent, mode_t mode) {
    std::string tmp = atomic::temp_name(path);
    int fd = atomic::create_temp(tmp, atomic::resolve_mode(path, mode));
    if (fd < 0) raise_os_error(path);
    try {
        Encoder encoder(fd, indent, path);
        encoder.value(value.ptr(), 0);
        encoder.finish();
    } catch (...) {
        ::close(fd);
        ::unlink(tmp.c_str());
        throw;
    }
    bool ok;
    {
        // Closing and renaming work on the descriptor and C++ strings alone, so other Python
        // threads may run meanwhile. The lock is held again before the error is raised below. A
        // failed close stops the rename.
        nb::gil_scoped_release release;
        ok = atomic::close_temp(fd, tmp) && atomic::publish(tmp, path);
    }
    if (!ok) raise_os_error(path);
}

}  // namespace quarlo::json
