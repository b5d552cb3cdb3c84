// Internal interface between the sources of quarlo.mcp.quota.
#pragma once

#include "quarlo/runtime.hpp"

#include <array>

namespace quarlo::quota {

// The module object, kept from initialisation on.
nb::handle module();
// A module-level name looked up when it is used, so a host or a test can
// replace it (`_utc_now`, `_snapshot`, `QuotaUnavailableError`, ...).
nb::object name(const char* attr);

// The moment of an operation, from the module's clock `_utc_now`.
nb::object now();

// Python `a + b`, `a - b` and `a < b`, for values that may be any number.
nb::object add(nb::handle a, nb::handle b);
nb::object subtract(nb::handle a, nb::handle b);
bool less(nb::handle a, nb::handle b);
// Python's rich comparison `a <op> b` (Py_GE, ...) as a truth value.
bool compare(nb::handle a, nb::handle b, int op);

// Python's `a, b = value`: exactly N items, else the interpreter's ValueError.
template <size_t N>
std::array<nb::object, N> unpack(nb::handle value) {
    nb::object iterator = nb::steal(PyObject_GetIter(value.ptr()));
    if (!iterator.is_valid()) throw nb::python_error();
    std::array<nb::object, N> items;
    for (size_t i = 0; i < N; ++i) {
        items[i] = nb::steal(PyIter_Next(iterator.ptr()));
        if (!items[i].is_valid()) {
            if (PyErr_Occurred()) throw nb::python_error();
            PyErr_Format(PyExc_ValueError, "not enough values to unpack (expected %zu, got %zu)", N, i);
            throw nb::python_error();
        }
    }
    nb::object extra = nb::steal(PyIter_Next(iterator.ptr()));
    if (extra.is_valid()) {
        PyErr_Format(PyExc_ValueError, "too many values to unpack (expected %zu)", N);
        throw nb::python_error();
    }
    if (PyErr_Occurred()) throw nb::python_error();
    return items;
}

// Raises the error again as QuotaUnavailableError carrying its text, with
// the error as its cause.
[[noreturn]] void raise_unavailable(const nb::python_error& error);

void bind_records(nb::module_& m);
void bind_clock(nb::module_& m);
void bind_identity(nb::module_& m);
void bind_snapshots(nb::module_& m);
void bind_store(nb::module_& m);
void bind_limiter(nb::module_& m);
void bind_config(nb::module_& m);

}  // namespace quarlo::quota
