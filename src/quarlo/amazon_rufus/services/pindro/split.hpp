// The shell-like splitter of a copied curl command.
//
// Texts are code points, as the interpreter's str holds them. The two modes
// give what the interpreter's shlex.split gives with whitespace splitting and
// no comments: POSIX (quotes grouped and removed, backslash escapes) and the
// compatibility mode (quotes kept, a quote that opens a token also ends it).
// The POSIX mode also reads Bash's ANSI-C quoting ($'...'), which browsers
// use for bodies that hold an apostrophe, "!" or non-ASCII text.
#pragma once

#include <string>
#include <vector>

namespace pindro {

// The text's quoting is not complete; `what` is shlex's own wording.
struct SplitError {
    const char* what;
};

enum class Mode { Posix, Compat };

// Throws SplitError where shlex.split raises its ValueError.
std::vector<std::u32string> split(const char32_t* text, size_t size, Mode mode);

}  // namespace pindro
