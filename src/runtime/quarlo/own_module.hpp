// The module being compiled, found by the import path the build gives it,
// and its module-level names looked up at the moment of use. Include only
// from a module's own sources.
#pragma once

#include "quarlo/runtime.hpp"

#ifndef QUARLO_MODULE_PATH
#error "own_module.hpp belongs to a module's sources (the build defines QUARLO_MODULE_PATH)"
#endif

namespace quarlo::own {

inline nb::object module() { return module_of(QUARLO_MODULE_PATH); }

inline nb::object global(const char* name) { return quarlo::global(module(), name); }

}  // namespace quarlo::own
