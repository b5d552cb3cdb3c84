// Quota snapshots and the refusal responses that carry them.
#include "quota.hpp"

namespace quarlo::quota {

namespace {

// Builds the plain dicts that report a quota to the tool's caller, either as a snapshot of counts
// or inside a refusal response. The store and empty_snapshot() both reach snapshot() through the
// module name _snapshot, so granted, refused and undecided calls share one shape. No state is
// kept; the moment passed in decides reset_at.
nb::object snapshot(nb::handle service, nb::handle limit, nb::handle calls, nb::handle failures, nb::handle moment) {
    quarlo::require_str(service, "service");
    nb::object limit_i = quarlo::to_int(limit, "limit");
    nb::object calls_i = quarlo::to_int(calls, "calls");
    nb::object failures_i = quarlo::to_int(failures, "failures");
    nb::object remaining = subtract(limit_i, calls_i);
    nb::int_ zero(0);
    // The count can exceed a limit lowered during the day: limit 5 with 7 calls gives 5 - 7 = -2,
    // reported as remaining 0 while used stays 7.
    if (less(remaining, zero)) remaining = zero;
    nb::dict out;
    out["service"] = service;
    out["limit"] = limit_i;
    out["used"] = calls_i;
    out["remaining"] = remaining;
    out["failures"] = failures_i;
    out["reset_at"] = name("_reset_at_iso")(moment);
    return out;
}

nb::object empty_snapshot(nb::handle policy) {
    nb::int_ zero(0);
    // Uses the policy's own limit, because an e-mail bonus is known only to the store, which is
    // not asked here.
    return name("_snapshot")(policy.attr("service"), policy.attr("daily_limit"), zero, zero, now());
}

nb::object error_response(nb::handle code, nb::handle message, nb::handle snapshot) {
    quarlo::require_str(code, "code");
    quarlo::require_str(message, "message");
    quarlo::require_dict(snapshot, "snapshot");
    nb::dict error;
    error["code"] = code;
    error["message"] = message;
    nb::dict out;
    out["success"] = false;
    out["data"] = nb::none();
    out["error"] = error;
    // The snapshot is stored by reference, under the same "quota" key after_call() fills, so
    // callers read it in one place for refused and completed calls.
    out["quota"] = snapshot;
    return out;
}

}  // namespace

void bind_snapshots(nb::module_& m) {
    m.def("_snapshot", &snapshot, quarlo::arg("service"), quarlo::arg("limit"), quarlo::arg("calls"),
          quarlo::arg("failures"), quarlo::arg("moment"),
          "A quota snapshot: service, limit, used, remaining, failures and reset_at.");
    m.def("_empty_snapshot", &empty_snapshot, quarlo::arg("policy"),
          "The snapshot of a policy with nothing counted, for refusals the store did not decide.");
    m.def("_error_response", &error_response, quarlo::arg("code"), quarlo::arg("message"), quarlo::arg("snapshot"),
          "The tool response of a refused call, carrying `snapshot` under \"quota\".");
}

}  // namespace quarlo::quota
