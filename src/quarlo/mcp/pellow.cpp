// One private credential folder per MCP API key (and agent) under a root.
#include "quarlo/runtime.hpp"

namespace q = quarlo;

namespace {

nb::object get_credential_dir_for_key(nb::handle api_key, nb::handle base_root, nb::handle agent_name) {
    q::require_str(api_key, "api_key");
    q::require_optional_str(agent_name, "agent_name");
    std::string input = q::utf8(api_key);
    // The plain-key form predates agent names; folders made then stay found.
    if (!agent_name.is_none() && PyUnicode_GET_LENGTH(agent_name.ptr()) > 0) input += "::" + q::utf8(agent_name);
    nb::object digest = q::sha256_hex(input);
    nb::object name = digest[nb::slice(nb::none(), nb::int_(16), nb::none())];
    nb::object folder = nb::steal(PyNumber_TrueDivide(q::path(base_root).ptr(), name.ptr()));
    if (!folder.is_valid()) throw nb::python_error();
    // Every call, so a folder that was opened up is closed again.
    q::ensure_dir(folder, 0700);
    return folder;
}

}  // namespace

NB_MODULE(pellow, m) {
    m.doc() = "Per-API-key credential folders.";
    m.def("get_credential_dir_for_key", &get_credential_dir_for_key, q::arg("api_key"), q::arg("base_root"),
          q::arg("agent_name") = nb::none(),
          "The private folder of this API key (and agent) under base_root, created if needed.");
}
