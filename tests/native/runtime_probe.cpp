// Exposes runtime helpers to the tests of the runtime itself.
#include "quarlo/redact.hpp"
#include "quarlo/runtime.hpp"

namespace q = quarlo;

NB_MODULE(runtime_probe, m) {
    // hidden() takes no name and so belongs right after the field it applies to. "tags" comes last
    // because a dataclass refuses a field without default after one that has a default.
    q::Record(m, "Login")
        .doc("A login.")
        .field("user", "str")
        .field("password", "str").hidden()
        .field("tags", "list", nb::none())
        .frozen()
        .method("label", nb::cpp_function([](nb::handle self) { return nb::str("login of ") + nb::str(self.attr("user")); },
                                          nb::is_method(), nb::name("label")))
        .build();
    nb::object base = q::new_exception(m, "ProbeError", PyExc_RuntimeError, "A probe error.", "PROBE_ERROR");
    // Captures the class by value, since the local goes away when module initialisation ends.
    m.def("raise_from", [base](nb::handle message, nb::handle cause) { q::raise_from(base, message, cause); });
    m.def("to_int", [](nb::handle v) { return q::to_int(v, "value"); }, q::arg("value"));
    m.def("require_str", [](nb::handle v) { q::require_str(v, "name"); }, q::arg("name"));
    m.def("write_atomic", [](nb::handle path, nb::bytes data) {
        // The size is passed explicitly, so data containing zero bytes is written in full.
        q::write_file_atomic(q::fspath(path), std::string_view(data.c_str(), data.size()), 0600);
    });
    m.def("mask_secrets", [](nb::handle v) { return q::mask_secrets(v); }, q::arg("value"));
}
