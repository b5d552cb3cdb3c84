// MCP API keys as the MCP user store and the quota identity both see them.
#pragma once

#include "quarlo/runtime.hpp"

namespace quarlo {

// The key a presented value carries: white space stripped at both ends, one
// leading "bearer " (any case, exactly one blank) dropped, stripped again.
// `raw` must be exactly str, else TypeError naming `arg`.
nb::object normalize_api_key(nb::handle raw, const char* arg = "raw");

// "sha256:" and the 64 lower-case hex digits of the SHA-256 of the key's
// UTF-8 bytes, exactly as given; `key` must be exactly str, else TypeError
// naming `arg`. A lone surrogate raises UnicodeEncodeError.
nb::object api_key_hash(nb::handle key, const char* arg = "api_key");

}  // namespace quarlo
