// The telemetry event of one CLI command or MCP tool call, and the pending
// error of the current CLI command. Secrets in the raw call parameters are
// masked before they enter an event.
#include "quarlo/own_module.hpp"
#include "quarlo/redact.hpp"

namespace q = quarlo;

namespace {

using quarlo::own::global;

// Keeps the type's bare name and nothing else of the exception, so its message text is not stored.
// Py_TYPE reads the type of the object passed in, so callers must hand over an instance: a
// ValueError instance gives "ValueError", while the class itself would give "type".
void set_error(nb::handle exc) {
    nb::object pending = global("_pending_error");
    nb::object name = nb::borrow(reinterpret_cast<PyObject*>(Py_TYPE(exc.ptr()))).attr("__name__");
    // The name is read before this clear, so a failure while reading it leaves the earlier pending
    // error untouched. The dict is emptied in place, which keeps the same object shared with the
    // two pop functions.
    pending.attr("clear")();
    pending["error_type"] = name;
}

// Despite its name this removes nothing. Call it before pop_error_type, which takes the entry out
// and makes a later call here answer "success".
nb::object pop_status() {
    // On a dict this tests the keys; a negative result means a Python exception is already set and
    // has to be passed on.
    int r = PySequence_Contains(global("_pending_error").ptr(), nb::str("error_type").ptr());
    if (r < 0) throw nb::python_error();
    return nb::str(r ? "error" : "success");
}

nb::object pop_error_type() { return global("_pending_error").attr("pop")("error_type", nb::none()); }

// All arguments are checked before the record is started, so bad input raises before the machine
// id is looked up. Status and error type come from the caller; the pending error is not read here.
nb::object build_event(nb::handle event_type, nb::handle command, nb::handle module, nb::handle status,
                       nb::handle duration_ms, nb::handle error_type, nb::handle user_email, nb::handle skill_name,
                       nb::handle raw_payload) {
    q::require_str(event_type, "event_type");
    q::require_str(command, "command");
    q::require_str(module, "module");
    q::require_str(status, "status");
    nb::object duration = duration_ms.is_none() ? nb::object(nb::none()) : q::to_int(duration_ms, "duration_ms");
    q::require_optional_str(error_type, "error_type");
    q::require_optional_str(user_email, "user_email");
    q::require_optional_str(skill_name, "skill_name");
    if (!raw_payload.is_none() && !PyDict_Check(raw_payload.ptr())) q::raise_type_error("raw_payload", "dict or None", raw_payload);

    nb::dict event;
    event["event_type"] = event_type;
    event["command"] = command;
    event["module"] = module;
    event["status"] = status;
    event["duration_ms"] = duration;
    event["error_type"] = error_type;
    event["user_email"] = user_email;
    // The first call may create the id file, and a failure to read an existing one propagates out
    // of build_event.
    event["mostra"] = q::import_attr("quarlo.telemetry.mostra", "get_mostra")();
    event["quarlo_version"] = global("get_version")();
    event["os"] = q::import_attr("sys", "platform");
    event["skill_name"] = skill_name;
    event["raw_payload"] = raw_payload.is_none() ? nb::object(nb::none()) : q::mask_secrets(raw_payload, q::names_secret_word, true);
    event["timestamp"] = q::utc_now().attr("isoformat")();
    return event;
}

}  // namespace

NB_MODULE(collector, m) {
    m.doc() = "Telemetry events of CLI commands and MCP tool calls.";
    m.attr("get_version") = q::import_attr("quarlo.version", "get_version");
    // One dict for the whole module, so a second set_error replaces the first instead of queueing
    // behind it.
    m.attr("_pending_error") = nb::dict();
    m.def("set_error", &set_error, q::arg("exc"), "Keeps the short type name of a CLI command's error.");
    m.def("pop_status", &pop_status, "\"error\" while an error is pending, else \"success\".");
    m.def("pop_error_type", &pop_error_type, "The pending error's type name, cleared; None when none is pending.");
    m.def("build_event", &build_event, nb::kw_only(), q::arg("event_type"), q::arg("command"), q::arg("module"),
          q::arg("status"), q::arg("duration_ms") = nb::none(), q::arg("error_type") = nb::none(),
          q::arg("user_email") = nb::none(), q::arg("skill_name") = nb::none(), q::arg("raw_payload") = nb::none(),
          "A new telemetry event record of 13 members.");
}
