// Small helpers over the interpreter's C API results.
#pragma once

#include "quarlo/runtime.hpp"

#include <initializer_list>

namespace quarlo {

// A new reference from the C API, or the pending Python error thrown.
inline nb::object checked(PyObject* result) {
    if (!result) throw nb::python_error();
    return nb::steal(result);
}

// The texts joined, in order.
inline nb::object concat(std::initializer_list<nb::handle> texts) {
    nb::object out = nb::str("");
    for (nb::handle text : texts) out = checked(PyUnicode_Concat(out.ptr(), text.ptr()));
    return out;
}

}  // namespace quarlo
