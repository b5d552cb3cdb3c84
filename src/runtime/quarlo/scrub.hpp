// Secrets kept out of what leaves the process: reports, records and logs.
#pragma once

#include "quarlo/runtime.hpp"

namespace quarlo {

// True when a key or flag name names a secret: lower-cased, with "-" read
// as "_", it contains password, passwd, secret, token, api_key, apikey,
// cookie, authorization, jwt or curl. Names that are no text are not.
bool is_secret_name(nb::handle name);

// A copy of a JSON-like value with its secrets replaced by "***": values
// under secret keys of dicts at any depth, and in lists (or tuples) of
// command-line words the word after a secret flag ("--token x") and the
// value of "--token=x". Everything else is kept as it is, in its order;
// the value given is never changed.
nb::object mask_secrets(nb::handle value);

// The text with the query string of every web address in it removed
// ("https://h/p?sig=x" -> "https://h/p"); a text without one comes back
// as it is. Values that are no text come back unchanged.
nb::object strip_url_queries(nb::handle text);

}  // namespace quarlo
