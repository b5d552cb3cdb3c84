// Internal interface between the sources of quarlo.mcp.quota.
#pragma once

#include "quarlo/runtime.hpp"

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
