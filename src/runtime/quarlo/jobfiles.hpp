// What the export runs share about job folders and their files.
#pragma once

#include "quarlo/runtime.hpp"

namespace quarlo {

// Whether the interpreter runs on Windows, read at each call (sys.platform),
// so the Windows rules can be tested on any platform.
bool on_windows();

// Whether `text` (a str) holds a path separator: "/", and on Windows also
// "\" or ":" (a drive).
bool holds_separator(nb::handle text);

}  // namespace quarlo
