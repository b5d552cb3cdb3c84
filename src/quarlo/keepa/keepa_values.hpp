// Readings of Keepa values shared by the two Keepa formatter modules.
//
// Header-only on purpose: each formatter compiles its own copy, so neither
// module imports the other. Numbers are read the way the interpreter's
// float() and int() read them; nothing here depends on the module it is
// compiled into.
#pragma once

#include "quarlo/runtime.hpp"

#include <optional>
#include <string>
#include <unordered_map>

namespace keepa {

using quarlo::checked;

// An interned text, made once and kept for the life of the process.
inline PyObject* interned(const char* text) {
    PyObject* s = PyUnicode_InternFromString(text);
    if (!s) throw nb::python_error();
    return s;
}

// A member holding the interned text of its own name.
#define KEEPA_INTERNED(name) PyObject* name = keepa::interned(#name);

// dict.get(key) on a dict or a dict subclass; None when absent.
inline nb::object get(nb::handle dict, PyObject* key) {
    PyObject* value = nullptr;
    if (PyDict_GetItemRef(dict.ptr(), key, &value) < 0) throw nb::python_error();
    return value ? nb::steal(value) : nb::none();
}

inline bool contains(nb::handle dict, PyObject* key) {
    int r = PyDict_Contains(dict.ptr(), key);
    if (r < 0) throw nb::python_error();
    return r == 1;
}

// dict[key] = value, the value borrowed.
inline void set(nb::handle dict, PyObject* key, nb::handle value) {
    if (PyDict_SetItem(dict.ptr(), key, value.ptr()) < 0) throw nb::python_error();
}

// dict[key] = value for a new reference that the dict takes over.
inline void set_new(PyObject* dict, PyObject* key, PyObject* value) {
    if (!value) throw nb::python_error();
    int r = PyDict_SetItem(dict, key, value);
    Py_DECREF(value);
    if (r < 0) throw nb::python_error();
}

// The float a value reads as, or nothing: None and booleans do not read,
// ints and floats read as float() gives them (an int beyond the float range
// raises OverflowError), text reads when float() accepts it once stripped.
inline std::optional<double> parse_number(PyObject* value) {
    if (PyLong_CheckExact(value)) {
        int overflow = 0;
        long long whole = PyLong_AsLongLongAndOverflow(value, &overflow);
        if (!overflow) return static_cast<double>(whole);
        double d = PyLong_AsDouble(value);
        if (d == -1.0 && PyErr_Occurred()) throw nb::python_error();
        return d;
    }
    if (PyFloat_CheckExact(value)) return PyFloat_AS_DOUBLE(value);
    if (value == Py_None || PyBool_Check(value)) return std::nullopt;
    if (PyLong_Check(value) || PyFloat_Check(value)) {
        nb::object f = checked(PyNumber_Float(value));
        return PyFloat_AS_DOUBLE(f.ptr());
    }
    if (!PyUnicode_Check(value)) return std::nullopt;
    static PyObject* strip = interned("strip");
    nb::object text = checked(PyObject_CallMethodNoArgs(value, strip));
    int nonblank = PyObject_IsTrue(text.ptr());
    if (nonblank < 0) throw nb::python_error();
    if (!nonblank) return std::nullopt;
    PyObject* f = PyNumber_Float(text.ptr());
    if (!f) {
        if (!PyErr_ExceptionMatches(PyExc_ValueError)) throw nb::python_error();
        PyErr_Clear();
        return std::nullopt;
    }
    double d = PyFloat_AS_DOUBLE(f);
    Py_DECREF(f);
    return d;
}

inline nb::object number_or_none(PyObject* value) {
    std::optional<double> n = parse_number(value);
    return n ? checked(PyFloat_FromDouble(*n)) : nb::none();
}

// int() of the number a value reads as: NaN raises ValueError, an infinity
// OverflowError, as int() does.
inline nb::object parse_int(PyObject* value) {
    std::optional<double> n = parse_number(value);
    return n ? checked(PyLong_FromDouble(*n)) : nb::none();
}

// A valid Keepa time reads as a number above 0 (NaN is not, infinity is).
inline bool is_valid_keepa_time(PyObject* value) {
    if (PyLong_CheckExact(value)) {
        int overflow = 0;
        long long whole = PyLong_AsLongLongAndOverflow(value, &overflow);
        if (!overflow) return whole > 0;
    }
    std::optional<double> n = parse_number(value);
    return n && *n > 0;
}

// The host's three conversions of a Keepa time, in the order they are called.
struct TimeConversions {
    nb::object seconds, milliseconds, utc;

    // Looked up in the module's dict when a formatting call starts, so a
    // host or a test can replace them.
    explicit TimeConversions(nb::handle module)
        : seconds(quarlo::global(module, "keepa_minutes_to_unix_seconds")),
          milliseconds(quarlo::global(module, "keepa_minutes_to_unix_milliseconds")),
          utc(quarlo::global(module, "keepa_minutes_to_utc_iso")) {}

    // Writes the three conversions of `time` under the three keys, each
    // stored before the next conversion is called.
    void write(PyObject* row, PyObject* time, PyObject* const keys[3]) const {
        set_new(row, keys[0], PyObject_CallOneArg(seconds.ptr(), time));
        set_new(row, keys[1], PyObject_CallOneArg(milliseconds.ptr(), time));
        set_new(row, keys[2], PyObject_CallOneArg(utc.ptr(), time));
    }
};

inline nb::object concat(nb::handle a, const char* b) {
    nb::object suffix = checked(PyUnicode_FromString(b));
    return checked(PyUnicode_Concat(a.ptr(), suffix.ptr()));
}

// Adds the field's "UnixSeconds", "UnixMilliseconds" and "Utc" keys when its
// value is a valid Keepa time; the value goes to the conversions as found.
inline void add_keepa_time_fields(nb::handle module, nb::handle row, nb::handle field) {
    quarlo::require_dict(row, "row");
    quarlo::require_str(field, "field");
    nb::object value = get(row, field.ptr());
    if (!is_valid_keepa_time(value.ptr())) return;
    nb::object names[3] = {concat(field, "UnixSeconds"), concat(field, "UnixMilliseconds"), concat(field, "Utc")};
    PyObject* const keys[3] = {names[0].ptr(), names[1].ptr(), names[2].ptr()};
    TimeConversions(module).write(row.ptr(), value.ptr(), keys);
}

// A dict with the keys and values of `plain` whose key table is shared: it
// is the instance dict of a private class made for that key sequence, as
// the interpreter shares one key table among the instances of a class. Its
// copies share the table too, so a row made as a copy holds only its values;
// in every other respect it is an ordinary dict.
inline nb::object sharing_keys(nb::handle plain) {
    static auto* classes = new std::unordered_map<std::string, PyObject*>();
    std::string signature;
    PyObject *key, *value;
    Py_ssize_t pos = 0;
    while (PyDict_Next(plain.ptr(), &pos, &key, &value)) signature += quarlo::utf8(key) + '\n';
    PyObject*& cls = (*classes)[signature];
    if (!cls) {
        cls = PyObject_CallFunction(reinterpret_cast<PyObject*>(&PyType_Type), "s(O){}", "_KeepaRow",
                                    reinterpret_cast<PyObject*>(&PyBaseObject_Type));
        if (!cls) {
            classes->erase(signature);
            throw nb::python_error();
        }
    }
    nb::object instance = checked(PyObject_CallNoArgs(cls));
    pos = 0;
    while (PyDict_Next(plain.ptr(), &pos, &key, &value))
        if (PyObject_SetAttr(instance.ptr(), key, value) < 0) throw nb::python_error();
    return checked(PyObject_GenericGetDict(instance.ptr(), nullptr));
}

// Upper-case site code to Keepa domain id; there is no domain 7.
struct SiteDomain {
    const char* site;
    int domain;
};
inline constexpr SiteDomain SITE_DOMAINS[] = {
    {"US", 1}, {"GB", 2}, {"UK", 2}, {"DE", 3}, {"FR", 4},  {"JP", 5},
    {"CA", 6}, {"IT", 8}, {"ES", 9}, {"IN", 10}, {"MX", 11}, {"BR", 12},
};

inline nb::dict site_domain_table() {
    nb::dict table;
    for (const SiteDomain& entry : SITE_DOMAINS) table[entry.site] = entry.domain;
    return table;
}

// The SITE_DOMAIN entry of the upper-cased site, or 1 when it has none.
inline nb::object site_domain(nb::handle module, nb::handle site) {
    static PyObject* upper = interned("upper");
    nb::object code = checked(PyObject_CallMethodNoArgs(site.ptr(), upper));
    nb::object table = quarlo::global(module, "SITE_DOMAIN");
    nb::object domain = checked(PyObject_CallMethod(table.ptr(), "get", "O", code.ptr()));
    return domain.is_none() ? nb::object(nb::int_(1)) : domain;
}

}  // namespace keepa
