// Secrets kept out of what the modules write down or show.
#pragma once

#include "quarlo/runtime.hpp"

namespace quarlo {

// Whether a mapping key names a secret: password, sif_password, passwd,
// secret, token, cookie, authorization or api_key, alone or as the last
// "_" part (access_token, X-Api-Key), in any letter case, with "-" read as
// "_". Keys that are not text name none.
bool is_secret_key(nb::handle key);

// A copy of `value` in which every dictionary member whose key names a
// secret, at any depth of dictionaries, lists and tuples, holds "***".
// Dictionaries become dicts and lists stay lists, tuples stay tuples; every
// other value is shared, not copied. Any depth of nesting is copied.
nb::object mask_secrets(nb::handle value);

}  // namespace quarlo
