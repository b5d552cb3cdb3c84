// Internal interface between the sources of quarlo.keepa.services.quenby.
#pragma once

#include "quarlo/own_module.hpp"

namespace quarlo::quenby {

// The refusal of a job whose token budget falls short, and its warning.
inline constexpr const char* kShortfallMessage =
    "Keepa 当前可用额度不足，请稍后重试；如果持续卡住，请联系运营人员处理。";

// A module-level name looked up when it is used, so a host or a test can
// replace it (host components, the module's own steps, asyncio, uuid ...).
inline nb::object name(const char* attr) { return quarlo::own::global(attr); }

// dict.get(key) for an exact or derived dict, held: comparing keys can run
// code that changes the dict. An empty object (is_valid() false) when absent.
nb::object find(nb::handle dict, const char* key);
// dict.get(key), None when absent.
nb::object get(nb::handle dict, const char* key);
// The text `value` equals `literal` (value known to be a str).
bool equals(nb::handle value, const char* literal);
// `KeepaConfigError(message)` raised.
[[noreturn]] void config_error(nb::handle message);

// KeepaApiManager._build_root_dir and KeepaApiManager.job_status.
nb::object build_root_dir(nb::handle self, nb::handle request, nb::handle job_id);
nb::object job_status(nb::handle self, nb::handle job_id);

void bind_rows(nb::module_& m);
void bind_jobs(nb::module_& m);
void bind_sheets(nb::module_& m);
void bind_tokens(nb::module_& m);
void bind_manager(nb::module_& m);

}  // namespace quarlo::quenby
