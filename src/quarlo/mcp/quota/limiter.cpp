// QuotaLimiter: the check before a guarded MCP tool runs and the settling
// after it, over a policy table, a quota store and an identity resolver.
#include "quota.hpp"

#include "quarlo/coro.hpp"

namespace quarlo::quota {

namespace {

// Brackets a tool call with a reservation and its settlement. before_call() takes one call from
// the store and hands out a ticket; the caller then passes that ticket to after_call() when the
// tool returned, or to after_exception() when it raised, and a failed call is refunded there. The
// ticket carries the policy and identity of the reservation, so the refund reaches the same caller
// without resolving again. The C++ struct is empty: policies, store and resolver live as Python
// attributes on the instance and are read at each use.
struct QuotaLimiter {};

void init_limiter(nb::pointer_and_handle<QuotaLimiter> self, nb::handle policies, nb::handle store,
                  nb::handle identity_resolver) {
    // Checked before the object is constructed, so a wrong table leaves no half-built limiter
    // behind.
    quarlo::require_dict(policies, "policies");
    new (self.p) QuotaLimiter();
    nb::setattr(self.h, "policies", policies);
    nb::setattr(self.h, "store", store);
    nb::setattr(self.h, "identity_resolver",
                quarlo::truthy(identity_resolver) ? nb::borrow(identity_resolver) : name("QuotaIdentityResolver")());
}

nb::object resolve_identity(nb::handle self) {
    nb::object resolver = self.attr("identity_resolver");
    // A callable without a resolve attribute is called directly; an object that has both is used
    // through resolve(). A class instance with __call__ but no resolve() therefore also counts as
    // a plain function.
    bool plain_function = PyCallable_Check(resolver.ptr()) && !nb::hasattr(resolver, "resolve");
    nb::object identity = plain_function ? resolver() : resolver.attr("resolve")();
    quarlo::require_optional_str(identity, "identity");
    return identity;
}

nb::object refusal(const char* code, nb::handle message, nb::handle snapshot) {
    nb::object response = name("_error_response")(code, message, snapshot);
    return name("QuotaDecision")(nb::arg("allowed") = false, nb::arg("error_response") = response);
}

bool unavailable(const nb::python_error& error) { return error.matches(name("QuotaUnavailableError")); }

// The steps go from cheap to costly: a tool without a policy passes before an identity is looked
// up, and a call without an identity is refused before the store is touched. Only a granted
// reservation yields a ticket.
quarlo::Async<> before_call_body(nb::object self, nb::object tool_name) {
    nb::object policy = self.attr("policies").attr("get")(tool_name);
    if (!quarlo::truthy(policy)) co_return name("QuotaDecision")(nb::arg("allowed") = true);

    nb::object identity = self.attr("_resolve_identity")();
    // Without an identity there is no count to charge, so the guarded call is refused; the
    // snapshot shows the plain policy limit with nothing used.
    if (!quarlo::truthy(identity)) {
        co_return refusal("MCP_QUOTA_IDENTITY_MISSING", nb::str("无法识别当前 MCP 调用用户，已阻断受限服务调用"),
                          name("_empty_snapshot")(policy));
    }

    nb::object reservation;
    nb::object failure;
    try {
        reservation = co_await self.attr("store").attr("reserve")(policy, identity);
    } catch (nb::python_error& e) {
        // Only QuotaUnavailableError becomes a refusal; other errors from the store reach the
        // awaiting caller.
        if (!unavailable(e)) throw;
        failure = nb::borrow(e.value());
    }
    // A broken store never lets a guarded call through.
    if (failure.is_valid()) {
        nb::object message = add(nb::str("限额服务不可用："), quarlo::py_str(failure));
        co_return refusal("MCP_QUOTA_UNAVAILABLE", message, name("_empty_snapshot")(policy));
    }

    // The store's answer must unpack to exactly two items, otherwise a ValueError ends the call
    // before a decision is made.
    auto [allowed, snapshot] = unpack<2>(reservation);
    if (!quarlo::truthy(allowed)) {
        co_return refusal("MCP_QUOTA_EXCEEDED", nb::str("已超出当前服务的每日调用限额"), snapshot);
    }
    nb::object ticket = name("QuotaTicket")(nb::arg("policy") = policy, nb::arg("identity") = identity,
                                            nb::arg("snapshot") = snapshot);
    co_return name("QuotaDecision")(nb::arg("allowed") = true, nb::arg("ticket") = ticket);
}

nb::object before_call(nb::handle self, nb::handle tool_name) {
    // The argument is checked when the method is called, not when the coroutine is awaited. The
    // coroutine owns references to its arguments, because it can outlive the borrowed handles.
    quarlo::require_str(tool_name, "tool_name");
    return quarlo::coroutine(before_call_body(nb::borrow(self), nb::borrow(tool_name)), "QuotaLimiter.before_call");
}

// The refund of a settled ticket; a store that cannot be used keeps the
// call counted and gives `kept` back.
quarlo::Async<> refund(nb::object self, nb::object ticket, nb::object kept) {
    try {
        // The await stays inside the try, so an error raised while the refund runs is caught here
        // as well as one raised when the coroutine is created.
        co_return co_await self.attr("store").attr("refund_failure")(ticket.attr("policy"), ticket.attr("identity"));
    } catch (nb::python_error& e) {
        if (!unavailable(e)) throw;
    }
    co_return kept;
}

quarlo::Async<> after_call_body(nb::object self, nb::object ticket, nb::object response) {
    // An unguarded call has no ticket, so its response goes back without a "quota" entry.
    if (!quarlo::truthy(ticket)) co_return response;
    nb::object snapshot = ticket.attr("snapshot");
    // Only the value False itself marks a failed call.
    if (response.attr("get")("success").is(nb::handle(Py_False))) {
        snapshot = co_await refund(self, ticket, snapshot);
    }
    // Writes into the caller's own dict and returns that same object, replacing an existing
    // "quota" entry.
    response["quota"] = snapshot;
    co_return response;
}

nb::object after_call(nb::handle self, nb::handle ticket, nb::handle response) {
    quarlo::require_dict(response, "response");
    return quarlo::coroutine(after_call_body(nb::borrow(self), nb::borrow(ticket), nb::borrow(response)),
                             "QuotaLimiter.after_call");
}

quarlo::Async<> after_exception_body(nb::object self, nb::object ticket) {
    // There is no response to put a snapshot in, so the result of the refund is dropped and the
    // coroutine gives None with or without a ticket.
    if (quarlo::truthy(ticket)) co_await refund(self, ticket, nb::none());
    co_return nb::none();
}

nb::object after_exception(nb::handle self, nb::handle ticket) {
    return quarlo::coroutine(after_exception_body(nb::borrow(self), nb::borrow(ticket)),
                             "QuotaLimiter.after_exception");
}

quarlo::Async<> quota_snapshot_body(nb::object self, nb::object tool_name, nb::object identity) {
    nb::object policy = self.attr("policies").attr("get")(tool_name);
    // A tool without a policy is an error here, while before_call() lets it run unguarded.
    if (policy.is_none()) quarlo::raise(PyExc_ValueError, add(nb::str("未配置限额策略："), tool_name));
    // An identity passed in is used as given; None and an empty string both fall back to the
    // current caller.
    if (!quarlo::truthy(identity)) identity = self.attr("_resolve_identity")();
    if (!quarlo::truthy(identity)) quarlo::raise(PyExc_ValueError, "无法识别当前 MCP 调用用户，无法读取额度");
    nb::object snapshot = co_await self.attr("store").attr("snapshot")(policy, identity);
    if (!snapshot.is_none() && !quarlo::is_exact(snapshot, &PyDict_Type)) {
        quarlo::raise_type_error("snapshot", "dict or None", snapshot);
    }
    co_return snapshot;
}

nb::object quota_snapshot(nb::handle self, nb::handle tool_name, nb::handle identity) {
    quarlo::require_str(tool_name, "tool_name");
    quarlo::require_optional_str(identity, "identity");
    return quarlo::coroutine(quota_snapshot_body(nb::borrow(self), nb::borrow(tool_name), nb::borrow(identity)),
                             "QuotaLimiter.quota_snapshot");
}

}  // namespace

void bind_limiter(nb::module_& m) {
    nb::class_<QuotaLimiter>(m, "QuotaLimiter", nb::dynamic_attr(),
                             "Reserves a call of a guarded tool before it runs and settles it afterwards.")
        .def("__init__", &init_limiter, nb::kw_only(), quarlo::arg("policies"), quarlo::arg("store"),
             quarlo::arg("identity_resolver") = nb::none())
        .def("before_call", &before_call, quarlo::arg("tool_name"),
             "The decision before a tool runs: allowed with a ticket, allowed unguarded, or a refusal.")
        .def("after_call", &after_call, quarlo::arg("ticket"), quarlo::arg("response"),
             "Settles a call that returned: refunds it when `success` is False; adds the snapshot as \"quota\".")
        .def("after_exception", &after_exception, quarlo::arg("ticket"), "Refunds a call whose tool raised.")
        .def("quota_snapshot", &quota_snapshot, quarlo::arg("tool_name"), quarlo::arg("identity") = nb::none(),
             "Today's quota of a caller for a guarded tool, without taking a call.")
        .def("_resolve_identity", &resolve_identity, "The quota identity of the current call, or None.");
}

}  // namespace quarlo::quota
