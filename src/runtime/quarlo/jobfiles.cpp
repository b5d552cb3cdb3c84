#include "quarlo/jobfiles.hpp"

namespace quarlo {

bool on_windows() {
    nb::object platform = import_attr("sys", "platform");
    return truthy(platform.attr("startswith")("win"));
}

bool holds_separator(nb::handle text) {
    auto holds = [&](const char* part) {
        int r = PySequence_Contains(text.ptr(), nb::str(part).ptr());
        if (r < 0) throw nb::python_error();
        return r == 1;
    };
    if (holds("/")) return true;
    return on_windows() && (holds("\\") || holds(":"));
}

}  // namespace quarlo
