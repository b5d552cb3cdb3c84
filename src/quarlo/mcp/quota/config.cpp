// The quota configuration: the built-in policy table, the JSON file that
// overrides it, the environment switches, and the process limiter built
// from them.
#include "quota.hpp"

namespace quarlo::quota {

namespace {

// Three of the four search locations share this file name; default_quota_config_path uses
// config.json in its own folder instead.
const char* const CONFIG_FILE = "mcp-quota.json";

nb::object join(nb::handle base, std::initializer_list<const char*> parts) {
    nb::object p = nb::borrow(base);
    for (const char* part : parts) p = quarlo::path_join(p, part);
    return p;
}

// The argument is the name of the constant that holds the variable's name, not the variable's name
// itself: name() resolves it first, and the result is the key looked up in os.environ.
nb::object environ_get(const char* variable_constant, nb::handle fallback) {
    return quarlo::import_attr("os", "environ").attr("get")(name(variable_constant), fallback);
}

// Marked noreturn because callers go straight on to use the value they have just checked.
[[noreturn]] void config_error(nb::handle message) { quarlo::raise(PyExc_ValueError, message); }

nb::object text(std::string_view prefix, nb::handle rest) { return add(nb::str(prefix.data(), prefix.size()), rest); }

nb::object expanded(nb::handle value) { return quarlo::path(value).attr("expanduser")(); }

// A value that is not text answers false instead of raising, so callers can run this test first
// and leave wrong types to the exact type check that follows.
bool is_empty_text(nb::handle value) {
    return PyUnicode_Check(value.ptr()) && PyUnicode_GET_LENGTH(value.ptr()) == 0;
}

nb::object config_dir_path(std::initializer_list<const char*> parts) {
    nb::object config_dir = quarlo::import_attr("quarlo.config", "CONFIG_DIR");
    return join(quarlo::path(config_dir), parts);
}

// resolve() follows symbolic links, so the folders derived from this path are those of the real
// module file.
nb::object module_file() { return quarlo::path(name("__file__")).attr("resolve")(); }

// Builds a new dict on each call. merge_policy_config edits the table it receives, so a shared one
// would carry one configuration's overrides into the next.
nb::object default_quota_policies() {
    nb::dict table;
    table["seller_sprite_run"] = name("QuotaPolicy")(nb::arg("tool_name") = "seller_sprite_run",
                                                     nb::arg("service") = "seller_sprite", nb::arg("daily_limit") = 5);
    return table;
}

// The switch is on unless it is turned off by one of four words, compared after trimming and
// lowercasing: " Off " disables quotas, while an unset variable or an unknown word leaves them on.
bool quota_enabled() {
    nb::object value = environ_get("ENV_QUOTA_ENABLED", nb::str("1")).attr("strip")().attr("lower")();
    for (const char* off : {"0", "false", "no", "off"}) {
        if (PyUnicode_CompareWithASCIIString(value.ptr(), off) == 0) return false;
    }
    return true;
}

nb::object working_directory_quota_config_path() {
    return join(quarlo::import_attr("pathlib", "Path").attr("cwd")(), {"configs", CONFIG_FILE});
}

nb::object project_quota_config_path() {
    // parents counts from 0 at the containing folder: for /a/b/c/d/m.so, parents[2] is /a/b, which
    // gives /a/b/configs/mcp-quota.json.
    nb::object folder = module_file().attr("parents")[2];
    return join(folder, {"configs", CONFIG_FILE});
}

nb::object default_quota_config_path() { return config_dir_path({"mcp_quota", "config.json"}); }

nb::object packaged_quota_config_path() { return join(module_file().attr("parent"), {"configs", CONFIG_FILE}); }

// The loader does not fill this path in. A configuration without sqlite_path carries None, and
// get_quota_limiter hands that None to the store.
nb::object default_sqlite_path() { return config_dir_path({"mcp_quota", "quota.sqlite3"}); }

nb::object find_quota_config_path() {
    nb::object named = environ_get("ENV_QUOTA_CONFIG_PATH", nb::none());
    // A path named by the environment wins without an existence test. If that file is absent,
    // load_quota_config falls back to the built-in configuration and the candidates below are not
    // tried.
    if (quarlo::truthy(named)) return expanded(named);
    // Every candidate is formed before any is tested.
    nb::object candidates[] = {
        name("_working_directory_quota_config_path")(),
        name("_project_quota_config_path")(),
        name("_default_quota_config_path")(),
        name("_packaged_quota_config_path")(),
    };
    // Order is precedence: the first existing file is used alone, and nothing is merged from later
    // ones.
    for (nb::object& candidate : candidates) {
        if (quarlo::truthy(candidate.attr("exists")())) return candidate;
    }
    return nb::none();
}

nb::object parse_sqlite_path(nb::handle value) {
    if (value.is_none() || is_empty_text(value)) return nb::none();
    if (!quarlo::is_exact(value, &PyUnicode_Type)) config_error(nb::str("MCP 限额配置 sqlite_path 必须是字符串"));
    return expanded(value);
}

// The service of a tool without one of its own: the name without "_run".
nb::object service_from_tool(nb::handle tool) {
    if (quarlo::truthy(tool.attr("endswith")("_run"))) {
        // 4 is the length of "_run": seller_sprite_run has 17 characters, so the first 13 are
        // kept, giving seller_sprite.
        nb::object cut = nb::steal(PyUnicode_Substring(tool.ptr(), 0, PyUnicode_GET_LENGTH(tool.ptr()) - 4));
        if (!cut.is_valid()) throw nb::python_error();
        return cut;
    }
    return nb::borrow(tool);
}

// Lays the file's entries over a fresh built-in table, so tools the file does not mention keep
// their built-in policy. The first bad entry raises and no table is returned.
nb::object merge_policy_config(nb::handle raw_policies) {
    nb::object table = name("default_quota_policies")();
    if (raw_policies.is_none() || is_empty_text(raw_policies)) return table;
    if (!quarlo::is_exact(raw_policies, &PyDict_Type)) config_error(nb::str("MCP 限额配置 policies 必须是对象"));
    nb::object policy_class = name("QuotaPolicy");
    for (auto [tool, value] : nb::borrow<nb::dict>(raw_policies)) {
        if (!quarlo::is_exact(tool, &PyUnicode_Type) || !quarlo::is_exact(value, &PyDict_Type)) {
            config_error(nb::str("MCP 限额配置 policies 每项必须是对象"));
        }
        nb::dict entry = nb::borrow<nb::dict>(value);
        // Only a literal JSON false removes a tool; 0, null or "false" leaves the entry in force.
        // The None default lets the file disable a tool that is not in the table.
        if (entry.attr("get")("enabled").is(nb::handle(Py_False))) {
            table.attr("pop")(tool, nb::none());
            continue;
        }
        nb::object current = table.attr("get")(tool);
        nb::object service = entry.attr("get")("service");
        // A missing, null or empty service is inherited from the existing policy, or derived from
        // the tool name when there is none.
        if (!quarlo::truthy(service)) service = current.is_none() ? service_from_tool(tool) : current.attr("service");
        // Tests for the key instead of using get, to tell absent from null. An empty entry for
        // seller_sprite_run inherits 5, whereas an explicit null ends in the error below, as does
        // a new tool without a limit.
        nb::object limit = entry.contains("daily_limit") ? nb::object(entry["daily_limit"])
                           : current.is_none()           ? nb::object(nb::none())
                                                         : current.attr("daily_limit");
        if (limit.is_none()) config_error(text("MCP 限额配置缺少 daily_limit: ", tool));
        // Converts as Python's int() does: "20" becomes 20 and 5.9 becomes 5. The range check has
        // to come after this, since 0.5 becomes 0 and must be refused.
        nb::object whole = nb::steal(PyNumber_Long(limit.ptr()));
        if (!whole.is_valid()) throw nb::python_error();
        if (!less(nb::int_(0), whole)) config_error(text("MCP 限额 daily_limit 必须大于 0: ", tool));
        table[tool] = policy_class(nb::arg("tool_name") = tool, nb::arg("service") = quarlo::py_str(service),
                                   nb::arg("daily_limit") = whole);
    }
    return table;
}

nb::object load_quota_config(nb::handle path) {
    // An explicit path bypasses the search entirely, including the environment variable.
    nb::object file = (path.is_none() || is_empty_text(path)) ? name("_find_quota_config_path")() : expanded(path);
    nb::object config_class = name("QuotaConfig");
    // No file is a normal state, not an error: quotas stay enabled with the built-in policies, and
    // path is None to show that nothing was read.
    if (file.is_none() || !quarlo::truthy(file.attr("exists")())) {
        return config_class(nb::arg("enabled") = true, nb::arg("sqlite_path") = nb::none(),
                            nb::arg("policies") = name("default_quota_policies")(), nb::arg("path") = nb::none());
    }
    nb::object data;
    try {
        data = quarlo::json_loads(file.attr("read_text")(nb::arg("encoding") = "utf-8"));
    } catch (nb::python_error& e) {
        // Undecodable bytes are the decoder's own error, not a read failure.
        if (!e.matches(PyExc_OSError) && !e.matches(quarlo::import_attr("json", "JSONDecodeError"))) throw;
        // The message reads as prefix, file path, colon, then the original error's text; that
        // error is also passed along as the cause.
        nb::object message = text("MCP 限额配置读取失败: ", quarlo::py_str(file));
        message = add(add(message, nb::str(": ")), quarlo::py_str(e.value()));
        quarlo::raise_from(PyExc_ValueError, message, e.value());
    }
    if (!quarlo::is_exact(data, &PyDict_Type)) {
        config_error(text("MCP 限额配置必须是 JSON object: ", quarlo::py_str(file)));
    }
    nb::dict raw = nb::borrow<nb::dict>(data);
    // Judged by truthiness, unlike the per-tool flag: null or 0 turns quotas off here, and a
    // missing key means on.
    bool enabled = quarlo::truthy(raw.attr("get")("enabled", true));
    nb::object sqlite_path = name("_parse_sqlite_path")(raw.attr("get")("sqlite_path"));
    nb::object policies = name("_merge_policy_config")(raw.attr("get")("policies", nb::dict()));
    return config_class(nb::arg("enabled") = enabled, nb::arg("sqlite_path") = sqlite_path,
                        nb::arg("policies") = policies, nb::arg("path") = file);
}

// The first call's result is kept in the module's _default_limiter, so later changes to the file
// or the environment have no effect while it is set.
nb::object get_quota_limiter() {
    nb::object kept = name("_default_limiter");
    if (!kept.is_none()) return kept;
    nb::object config = name("load_quota_config")();
    // A non-empty environment value overrides the file's sqlite_path. It is passed on as it
    // stands, without the user-folder expansion that parse_sqlite_path applies.
    nb::object db_path = environ_get("ENV_SQLITE_PATH", nb::none());
    if (!quarlo::truthy(db_path)) db_path = config.attr("sqlite_path");
    // The variable is consulted only when the file leaves quotas on.
    bool enabled = quarlo::truthy(config.attr("enabled")) && quarlo::truthy(name("_quota_enabled")());
    // Switched off means an empty policy table; the store and the limiter are still built, so
    // callers get the same kind of object either way.
    nb::object policies = enabled ? config.attr("policies") : nb::object(nb::dict());
    nb::object store = name("SQLiteQuotaStore")(db_path);
    nb::object limiter = name("QuotaLimiter")(nb::arg("policies") = policies, nb::arg("store") = store);
    // Stored last, so if any step above raises, nothing is kept and the next call starts again.
    nb::setattr(module(), "_default_limiter", limiter);
    return limiter;
}

}  // namespace

// Functions above reach several of these through name() by their Python names, such as
// _find_quota_config_path and _merge_policy_config, so a renamed binding must be renamed at those
// lookups too.
void bind_config(nb::module_& m) {
    m.def("default_quota_policies", &default_quota_policies,
          "The built-in policy table: seller_sprite_run, service seller_sprite, 5 calls a day.");
    m.def("load_quota_config", &load_quota_config, quarlo::arg("path") = nb::none(),
          "The quota configuration from `path`, or from the file found by the search, or the built-in one.");
    m.def("get_quota_limiter", &get_quota_limiter, "The process's quota limiter, built on first use.");
    m.def("_quota_enabled", &quota_enabled, "The master switch of the environment.");
    m.def("_find_quota_config_path", &find_quota_config_path, "The configuration file to read, or None.");
    m.def("_working_directory_quota_config_path", &working_directory_quota_config_path);
    m.def("_project_quota_config_path", &project_quota_config_path);
    m.def("_default_quota_config_path", &default_quota_config_path);
    m.def("_packaged_quota_config_path", &packaged_quota_config_path);
    m.def("_default_sqlite_path", &default_sqlite_path, "CONFIG_DIR/mcp_quota/quota.sqlite3.");
    m.def("_parse_sqlite_path", &parse_sqlite_path, quarlo::arg("value"), "The file's sqlite_path as a path, or None.");
    m.def("_merge_policy_config", &merge_policy_config, quarlo::arg("raw_policies"),
          "The built-in policy table with the file's overrides applied.");
}

}  // namespace quarlo::quota
