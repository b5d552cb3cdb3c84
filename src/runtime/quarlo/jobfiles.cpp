/*
 * Finds path separators in a text, asking the interpreter for its platform only when the text
 * holds no "/".
 */
#include "quarlo/jobfiles.hpp"

namespace quarlo {

bool on_windows() {
    nb::object platform = import_attr("sys", "platform");
    return truthy(platform.attr("startswith")("win"));
}

bool holds_separator(nb::handle text) {
    auto holds = [&](const char* part) { return contains(text, nb::str(part)); };
    if (holds("/")) return true;
    return on_windows() && (holds("\\") || holds(":"));
}

}  // namespace quarlo
