// QuotaLimiter: the check before a guarded MCP tool runs and the settling
// after it, over a policy table, a quota store and an identity resolver.
#include "quota.hpp"

namespace quarlo::quota {

namespace {

struct QuotaLimiter {};

void init_limiter(nb::pointer_and_handle<QuotaLimiter> self, nb::handle policies, nb::handle store,
                  nb::handle identity_resolver) {
    quarlo::require_dict(policies, "policies");
    new (self.p) QuotaLimiter();
    nb::setattr(self.h, "policies", policies);
    nb::setattr(self.h, "store", store);
    nb::setattr(self.h, "identity_resolver",
                quarlo::truthy(identity_resolver) ? nb::borrow(identity_resolver) : name("QuotaIdentityResolver")());
}

nb::object resolve_identity(nb::handle self) {
    nb::object resolver = self.attr("identity_resolver");
    bool plain_function = PyCallable_Check(resolver.ptr()) && !nb::hasattr(resolver, "resolve");
    nb::object identity = plain_function ? resolver() : resolver.attr("resolve")();
    quarlo::require_optional_str(identity, "identity");
    return identity;
}

}  // namespace

void bind_limiter(nb::module_& m) {
    nb::class_<QuotaLimiter>(m, "QuotaLimiter", nb::dynamic_attr(),
                             "Reserves a call of a guarded tool before it runs and settles it afterwards.")
        .def("__init__", &init_limiter, nb::kw_only(), quarlo::arg("policies"), quarlo::arg("store"),
             quarlo::arg("identity_resolver") = nb::none())
        .def("_resolve_identity", &resolve_identity, "The quota identity of the current call, or None.");
}

}  // namespace quarlo::quota
