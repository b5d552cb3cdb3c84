// Secrets kept out of what the modules write down or show.
#pragma once

#include "quarlo/runtime.hpp"

namespace quarlo {

// Whether a mapping key names a secret: password, sif_password, passwd,
// secret, token, cookie, authorization or api_key, alone or as the last
// "_" part (access_token, X-Api-Key), in any letter case, with "-" read as
// "_". Keys that are not text name none.
bool is_secret_key(nb::handle key);

// The wider rule of telemetry: the name, lower-cased with "-" read as "_",
// contains password, passwd, secret, token, api_key, apikey, cookie,
// authorization, jwt or curl anywhere.
bool names_secret_word(nb::handle name);

// Which names are secret, for mask_secrets.
using SecretRule = bool (*)(nb::handle name);

// A copy of `value` in which every dictionary member whose key names a
// secret (by `rule`), at any depth of dictionaries, lists and tuples, holds
// "***". With `command_words`, a list or tuple is also read as command-line
// words: the word after a flag whose name is secret ("--token x") and the
// value of "--token=x" become "***". Dictionaries become dicts and lists
// stay lists, tuples stay tuples; every other value is shared, not copied.
// Any depth of nesting is copied.
nb::object mask_secrets(nb::handle value, SecretRule rule = is_secret_key, bool command_words = false);

// The text with the query string of every web address in it removed
// ("https://h/p?sig=x" -> "https://h/p"); a text without one comes back as
// it is. Values that are no text come back unchanged.
nb::object strip_url_queries(nb::handle text);

}  // namespace quarlo
