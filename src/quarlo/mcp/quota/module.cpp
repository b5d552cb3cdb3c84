// quarlo.mcp.quota: daily call quotas of guarded MCP tools, counted per
// service, caller identity and Beijing calendar day in a SQLite database.
#include "quota.hpp"

namespace quarlo::quota {

namespace {
// Ties the quota sources into one Python module and gives them shared helpers for lookup,
// arithmetic and comparison. NB_MODULE stores the module pointer first, then sets the constants
// and runs the bind functions; after that, name() resolves helpers and record classes through the
// pointer at each use. State such as _default_limiter sits on the module object, where Python code
// can replace it.
PyObject* the_module = nullptr;  // a strong reference, kept for the process
}

nb::handle module() { return the_module; }

// Looks the name up anew at each call; keeping the result in a static would make later
// replacements invisible.
nb::object name(const char* attr) { return quarlo::global(the_module, attr); }

nb::object now() { return name("_utc_now")(); }

// Goes through Python's number protocol, so large integers do not overflow as a C++ sum could.
nb::object add(nb::handle a, nb::handle b) {
    nb::object r = nb::steal(PyNumber_Add(a.ptr(), b.ptr()));
    if (!r.is_valid()) throw nb::python_error();
    return r;
}

nb::object subtract(nb::handle a, nb::handle b) {
    nb::object r = nb::steal(PyNumber_Subtract(a.ptr(), b.ptr()));
    if (!r.is_valid()) throw nb::python_error();
    return r;
}

bool compare(nb::handle a, nb::handle b, int op) {
    // A negative result means the comparison itself raised, so it must not be read as false.
    int r = PyObject_RichCompareBool(a.ptr(), b.ptr(), op);
    if (r < 0) throw nb::python_error();
    return r == 1;
}

bool less(nb::handle a, nb::handle b) { return compare(a, b, Py_LT); }

void raise_unavailable(const nb::python_error& error) {
    // The exception class is looked up here too, so a replaced QuotaUnavailableError is the one
    // raised and the one the limiter matches.
    quarlo::raise_from(name("QuotaUnavailableError"), quarlo::py_str(error.value()), error.value());
}

// The records are frozen, so a ticket keeps pointing at the policy, identity and snapshot it was
// made with; the snapshot dict inside it can still change.
void bind_records(nb::module_& m) {
    nb::str beijing("Asia/Shanghai");
    Record(m, "QuotaPolicy")
        .field("tool_name", "str")
        .field("service", "str")
        .field("daily_limit", "int")
        .field("timezone", "str", beijing)
        .frozen()
        .doc("The daily quota of one MCP tool: calls per Beijing day and caller, counted under `service`.")
        .build();
    Record(m, "QuotaConfig")
        .field("enabled", "bool")
        .field("sqlite_path", "pathlib.Path | None")
        .field("policies", "dict[str, QuotaPolicy]")
        .field("path", "pathlib.Path | None", nb::none())
        .frozen()
        .doc("The quota configuration in force; `path` is the file read, None for the built-in one.")
        .build();
    Record(m, "QuotaTicket")
        .field("policy", "QuotaPolicy")
        .field("identity", "str")
        .field("snapshot", "dict")
        .frozen()
        .doc("One reserved call, settled after the tool ran.")
        .build();
    Record(m, "QuotaDecision")
        .field("allowed", "bool")
        .field("ticket", "QuotaTicket | None", nb::none())
        .field("error_response", "dict | None", nb::none())
        .frozen()
        .doc("Whether a guarded tool may run; when not, the response to return in its place.")
        .build();
    quarlo::new_exception(m, "QuotaUnavailableError", PyExc_Exception,
                          "The quota store cannot be used; guarded calls are refused while it lasts.");
}

}  // namespace quarlo::quota

NB_MODULE(quota, m) {
    namespace qq = quarlo::quota;
    // Set before anything else, because name() reads through this pointer. release() gives up
    // ownership without dropping the reference, so the module object stays alive.
    qq::the_module = nb::borrow(m).release().ptr();
    m.doc() = "Daily call quotas of guarded MCP tools, counted per caller and Beijing day in SQLite.";
    m.attr("ENV_QUOTA_ENABLED") = "QUARLO_MCP_QUOTA_ENABLED";
    m.attr("ENV_QUOTA_CONFIG_PATH") = "QUARLO_MCP_QUOTA_CONFIG_PATH";
    m.attr("ENV_SQLITE_PATH") = "QUARLO_MCP_QUOTA_SQLITE_PATH";
    m.attr("BEIJING_TZ") = quarlo::import_attr("zoneinfo", "ZoneInfo")("Asia/Shanghai");
    // The process-wide limiter, filled by get_quota_limiter().
    m.attr("_default_limiter") = nb::none();
    qq::bind_records(m);
    qq::bind_clock(m);
    qq::bind_identity(m);
    qq::bind_snapshots(m);
    qq::bind_store(m);
    qq::bind_limiter(m);
    qq::bind_config(m);
}
