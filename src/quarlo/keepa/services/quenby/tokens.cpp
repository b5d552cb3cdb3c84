// Keepa token status inside a job: the token fields, the budget test, a
// status read that turns an API failure into a warning, the refill wait.
#include "quenby.hpp"

#include "quarlo/coro.hpp"

#include <cmath>

namespace quarlo::quenby {

namespace {

constexpr const char* kTokenFields[] = {"tokensLeft", "refillIn", "refillRate", "tokensConsumed",
                                        "tokenFlowReduction", "timestamp"};

// Keepa refills an account's tokens every minute: no wait needs longer than
// the next refill and a second of margin.
constexpr double kLongestWait = 61.0;

nb::object extract_quota(nb::handle payload) {
    if (!payload.is_none()) require_exact(payload, &PyDict_Type, "payload", "dict or None");
    nb::dict out;
    if (payload.is_none()) return out;
    for (const char* key : kTokenFields) {
        nb::object value = find(payload, key);
        if (value.is_valid()) out[key] = value;
    }
    return out;
}

// Python's `int(value)`; None when that fails with a type, value or
// overflow error (infinity, a number too large for the conversion).
nb::object int_or_none(nb::handle value) {
    PyObject* r = PyNumber_Long(value.ptr());
    if (r) return nb::steal(r);
    if (PyErr_ExceptionMatches(PyExc_TypeError) || PyErr_ExceptionMatches(PyExc_ValueError) ||
        PyErr_ExceptionMatches(PyExc_OverflowError)) {
        PyErr_Clear();
        return nb::none();
    }
    throw nb::python_error();
}

nb::object number(PyObject* r) {
    if (!r) throw nb::python_error();
    return nb::steal(r);
}

nb::object not_negative(nb::handle value) {
    int negative = PyObject_RichCompareBool(value.ptr(), nb::int_(0).ptr(), Py_LT);
    if (negative < 0) throw nb::python_error();
    return negative ? nb::object(nb::int_(0)) : nb::borrow(value);
}

nb::object build_quota_warning(nb::handle before_quota, nb::handle estimated_tokens, nb::handle reserve_tokens) {
    require_dict(before_quota, "before_quota");
    nb::object estimate = estimated_tokens.is_none() ? nb::none() : to_int(estimated_tokens, "estimated_tokens");
    nb::object reserve = to_int(reserve_tokens, "reserve_tokens");
    nb::object left = get(before_quota, "tokensLeft");
    if (estimate.is_none() || left.is_none()) return nb::none();
    nb::object tokens_left = int_or_none(left);
    if (tokens_left.is_none()) return nb::none();
    nb::object need = number(PyNumber_Add(not_negative(estimate).ptr(), not_negative(reserve).ptr()));
    int enough = PyObject_RichCompareBool(tokens_left.ptr(), need.ptr(), Py_GE);
    if (enough < 0) throw nb::python_error();
    if (enough) return nb::none();
    nb::dict warning;
    warning["stage"] = "quota_precheck";
    warning["message"] = kShortfallMessage;
    warning["tokens_left"] = tokens_left;
    warning["estimated_tokens"] = estimate;
    warning["reserve_tokens"] = reserve;
    warning["refill_in_ms"] = get(before_quota, "refillIn");
    warning["refill_rate"] = get(before_quota, "refillRate");
    return warning;
}

Async<> safe_token_status_body(nb::object client, nb::object warnings) {
    nb::object status;
    nb::object failure;
    try {
        status = co_await client.attr("token_status")();
    } catch (nb::python_error& e) {
        if (!e.matches(name("KeepaApiError"))) throw;
        failure = nb::borrow(e.value());
    }
    if (failure.is_valid()) {
        nb::dict warning;
        warning["stage"] = "token_status";
        warning["message"] = "读取 Keepa 可用额度状态失败，继续执行主请求";
        warning["error"] = failure.attr("to_dict")();
        warnings.attr("append")(warning);
        co_return nb::dict();
    }
    if (!status.is_none() && !PyDict_Check(status.ptr())) raise_type_error("token status", "dict or None", status);
    co_return status;
}

nb::object safe_token_status(nb::handle client, nb::handle warnings) {
    require_list(warnings, "warnings");
    return coroutine(safe_token_status_body(nb::borrow(client), nb::borrow(warnings)), "_safe_token_status");
}

// The wait before the refill in seconds: refillIn milliseconds plus one
// second, 0 when it cannot be read or is not finite, at most kLongestWait.
double refill_wait(nb::handle refill_in) {
    PyObject* f = PyNumber_Float(refill_in.ptr());
    if (!f) {
        if (PyErr_ExceptionMatches(PyExc_TypeError) || PyErr_ExceptionMatches(PyExc_ValueError) ||
            PyErr_ExceptionMatches(PyExc_OverflowError)) {
            PyErr_Clear();
            return 0.0;
        }
        throw nb::python_error();
    }
    double ms = PyFloat_AS_DOUBLE(f);
    Py_DECREF(f);
    double wait = ms / 1000.0 + 1.0;
    if (!std::isfinite(wait) || wait < 0.0) return 0.0;
    return wait > kLongestWait ? kLongestWait : wait;
}

Async<> wait_for_refill_body(nb::object client, nb::object before_quota, nb::object warnings) {
    double wait = refill_wait(get(before_quota, "refillIn"));
    if (!(wait > 0.0)) co_return nb::none();
    nb::dict warning;
    warning["stage"] = "quota_wait";
    warning["message"] = "等待 Keepa 可用额度恢复后继续请求";
    warning["wait_seconds"] = nb::float_(wait);
    warnings.attr("append")(warning);
    co_await name("asyncio").attr("sleep")(nb::float_(wait));
    // The answer is not needed, and a failed read must not end the job: the
    // run reads the status again right after and reports a failure there.
    try {
        co_await client.attr("token_status")();
    } catch (nb::python_error& e) {
        if (!e.matches(name("KeepaApiError"))) throw;
    }
    co_return nb::none();
}

nb::object wait_for_refill(nb::handle client, nb::handle before_quota, nb::handle warnings) {
    require_dict(before_quota, "before_quota");
    require_list(warnings, "warnings");
    return coroutine(wait_for_refill_body(nb::borrow(client), nb::borrow(before_quota), nb::borrow(warnings)),
                     "_wait_for_refill");
}

}  // namespace

void bind_tokens(nb::module_& m) {
    m.def("extract_quota", &extract_quota, arg("payload"), "The Keepa token fields of a status or a response.");
    m.def("_build_quota_warning", &build_quota_warning, nb::kw_only(), arg("before_quota"), arg("estimated_tokens"),
          arg("reserve_tokens"),
          "The budget warning when the tokens left do not cover the estimate and the reserve, else None.");
    m.def("_safe_token_status", &safe_token_status, arg("client"), arg("warnings"),
          "Awaitable: the token status, or an empty dictionary and a warning when the Keepa API fails.");
    m.def("_wait_for_refill", &wait_for_refill, arg("client"), arg("before_quota"), arg("warnings"),
          "Awaitable: one wait for the token refill, recorded as a warning.");
}

}  // namespace quarlo::quenby
