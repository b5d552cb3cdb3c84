// JSON files written as the interpreter writes them, without the text in
// memory: the bytes of `json.dumps(value, indent=indent, ensure_ascii=False)`
// encoded as UTF-8, streamed into a temporary file in the target's folder
// that is flushed to disk and renamed over the target, as
// write_file_atomic writes.
#pragma once

#include "quarlo/runtime.hpp"

#include <string>

namespace quarlo::json {

// The same bytes as json.dumps with that indent (separators "," and ": ",
// keys in the dicts' own order, floats in repr form, NaN/Infinity), and the
// same errors for what it cannot write: TypeError for other objects and
// keys, ValueError for a circular reference, RecursionError, and
// UnicodeEncodeError for a lone surrogate (UTF-8 cannot hold it). On any
// error the target is left as it was and the temporary file is removed.
// `mode` as for write_file_atomic: by default the file keeps the mode of
// the one it replaces, and a new one gets 0666 less the umask.
void write_file(const std::string& path, nb::handle value, int indent, mode_t mode = kKeepFileMode);

}  // namespace quarlo::json
