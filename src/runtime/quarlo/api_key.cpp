/*
 * Reduces a presented API key to its bare text and derives a prefixed SHA-256 digest from a key,
 * without normalising it first.
 */
#include "quarlo/api_key.hpp"

namespace quarlo {

nb::object normalize_api_key(nb::handle raw, const char* arg) {
    require_str(raw, arg);
    nb::object text = raw.attr("strip")();
    if (truthy(text.attr("lower")().attr("startswith")("bearer "))) {
        // Seven is the length of "bearer ", so "Bearer  Ab1" leaves " Ab1", then "Ab1" with its
        // case kept.
        nb::object rest = nb::steal(PyUnicode_Substring(text.ptr(), 7, PY_SSIZE_T_MAX));
        if (!rest.is_valid()) throw nb::python_error();
        text = rest.attr("strip")();
    }
    return text;
}

nb::object api_key_hash(nb::handle key, const char* arg) {
    require_str(key, arg);
    nb::object digest = sha256_hex(utf8(key));
    nb::object out = nb::steal(PyUnicode_Concat(nb::str("sha256:").ptr(), digest.ptr()));
    if (!out.is_valid()) throw nb::python_error();
    return out;
}

}  // namespace quarlo
