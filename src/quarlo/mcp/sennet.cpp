// The catalog of the MCP tools this process offers, posted once to the
// backend on a background thread so new tools appear in the back office.
//
// The sync never raises and never delays the caller: its outcome only
// reaches the log. Every step that touches `_CATALOG` runs with the GIL held,
// so appends, copies and the reading of the request body never interleave.
#include "quarlo/runtime.hpp"

namespace q = quarlo;

namespace {

constexpr const char* kModule = "quarlo.mcp.sennet";
// The limit counts code points, not bytes, because both the length check and the cut in
// `record_tool` work on Python string indexes. A text of 300 Chinese characters keeps its first
// 255.
constexpr Py_ssize_t kDescriptionLimit = 255;
constexpr const char* kVerifySuffix = "/verify-key";

nb::object mod() { return q::module_of(kModule); }

// Takes over the new reference a C API call returned. Null must mean that a Python error is
// pending, since the exception is built from that error.
nb::object checked(PyObject* result) {
    if (!result) throw nb::python_error();
    return nb::steal(result);
}

// `level` is the name of the logger method to call. `format` keeps its `%s`, which Python's
// logging fills in with `value` if the record is emitted.
void log(const char* level, const char* format, nb::handle value) {
    q::global(mod(), "_logger").attr(level)(format, value);
}

// All three arguments are checked before anything is stored, so a bad one leaves the catalog as it
// was. There is no check for duplicates: a tool recorded twice is listed twice.
void record_tool(nb::handle name, nb::handle module, nb::handle description) {
    q::require_str(name, "name");
    q::require_str(module, "module");
    q::require_optional_str(description, "description");
    nb::object text = description.is_none() ? nb::str("") : nb::borrow(description);
    // Stripping comes before the cut so that leading blanks do not use up the limit.
    text = text.attr("strip")();
    if (PyUnicode_GET_LENGTH(text.ptr()) > kDescriptionLimit) {
        text = checked(PyUnicode_Substring(text.ptr(), 0, kDescriptionLimit));
    }
    nb::dict entry;
    entry["name"] = name;
    entry["module"] = module;
    entry["description"] = text;
    q::global(mod(), "_CATALOG").attr("append")(entry);
}

// The list is new but its entries are the catalog's own dictionaries: appending to the result is
// harmless, while editing an entry changes the catalog.
nb::object get_catalog() { return checked(PySequence_List(q::global(mod(), "_CATALOG").ptr())); }

nb::object extract_description(nb::handle fn, nb::handle kwargs) {
    q::require_dict(kwargs, "kwargs");
    PyObject* given = nullptr;
    if (PyDict_GetItemStringRef(kwargs.ptr(), "description", &given) < 0) throw nb::python_error();
    nb::object explicit_text = given ? nb::steal(given) : nb::none();
    // A missing, None or empty description falls through to the doc text. A given one is returned
    // with its blanks, and one of another type is turned into a string.
    if (q::truthy(explicit_text)) return q::py_str(explicit_text);
    nb::object doc = checked(PyObject_GetAttrString(fn.ptr(), "__doc__"));
    if (!q::truthy(doc)) return nb::none();
    // Stripping the whole text first drops leading blank lines, so "\n  Lists tables.\n  More"
    // gives "Lists tables." and not an empty line.
    nb::object lines = q::py_str(doc).attr("strip")().attr("splitlines")();
    // A doc text of blanks alone splits into no lines, and `lines[0]` would then raise.
    if (nb::len(lines) == 0) return nb::none();
    nb::object first = lines[0].attr("strip")();
    if (PyUnicode_GET_LENGTH(first.ptr()) == 0) return nb::none();
    return first;
}

// The verify address of the same backend, else the configured backend base.
nb::object sync_url(nb::handle auth_verify_url) {
    if (q::truthy(auth_verify_url) && q::truthy(auth_verify_url.attr("endswith")(kVerifySuffix))) {
        // Both lengths count characters, as the suffix is plain ASCII. "base/verify-key" has 15
        // and the suffix 11, so 4 are kept and the result is "base/sync-tools".
        Py_ssize_t keep = PyUnicode_GET_LENGTH(auth_verify_url.ptr()) - static_cast<Py_ssize_t>(std::char_traits<char>::length(kVerifySuffix));
        nb::object base = checked(PyUnicode_Substring(auth_verify_url.ptr(), 0, keep));
        return checked(PyUnicode_Concat(base.ptr(), nb::str("/sync-tools").ptr()));
    }
    nb::object base = q::import_attr("quarlo.auth.config", "get_vorn_url")();
    if (!q::is_exact(base, &PyUnicode_Type)) q::raise_type_error("get_vorn_url()", "str", base);
    // Trailing slashes go first, otherwise the joined path would hold a double slash.
    base = base.attr("rstrip")("/");
    return checked(PyUnicode_Concat(base.ptr(), nb::str("/v1/mcp/sync-tools").ptr()));
}

void sync_catalog_async(nb::handle auth_verify_url) {
    q::require_optional_str(auth_verify_url, "auth_verify_url");
    nb::object m = mod();
    // With an empty catalog there is no thread and no request.
    if (!q::truthy(q::global(m, "_CATALOG"))) return;
    nb::object url;
    try {
        url = sync_url(auth_verify_url);
    } catch (nb::python_error& error) {
        if (!q::is_ordinary(error)) throw;
        log("warning", "无法推导工具清单同步地址: %s", error.value());
        return;
    }
    // The address is worked out before this, on the caller's thread; the request itself runs on
    // the new one. As a daemon the thread does not hold up process exit, which can cut a running
    // sync short.
    nb::object thread = q::import_attr("threading", "Thread")(
        nb::arg("target") = q::global(m, "_do_sync"), nb::arg("args") = nb::make_tuple(url),
        nb::arg("name") = "mcp-tool-sync", nb::arg("daemon") = true);
    thread.attr("start")();
}

void post_catalog(nb::handle url) {
    nb::object m = mod();
    nb::object httpx = q::import("httpx");
    nb::object version = q::global(m, "__version__");
    nb::dict body;
    // Copied when the request is built, not when the thread is created, so tools recorded in
    // between are still sent.
    body["tools"] = get_catalog();
    body["quarlo_version"] = version;
    nb::dict headers;
    headers["X-Quarlo-Version"] = version;
    // httpx applies a plain number to connecting, reading, writing and waiting for the pool
    // separately, so the whole exchange can last longer than `_SYNC_TIMEOUT`.
    nb::object response = httpx.attr("post")(url, nb::arg("json") = body, nb::arg("headers") = headers,
                                              nb::arg("timeout") = q::global(m, "_SYNC_TIMEOUT"));
    nb::object status = response.attr("status_code");
    if (status.equal(nb::int_(200))) {
        nb::object counts = response.attr("json")();
        // Valid JSON may also be a list or a number, which has no `get`. The error raised here
        // ends up in the log through `do_sync`.
        if (!PyDict_Check(counts.ptr())) q::raise_type_error("sync answer", "a JSON object", counts);
        nb::int_ zero(0);
        q::global(m, "_logger").attr("info")("MCP 工具清单已同步：新增模块 %s 个，新增工具 %s 个，更新描述 %s 个",
                                             counts.attr("get")("created_modules", zero),
                                             counts.attr("get")("created_tools", zero),
                                             counts.attr("get")("updated_tools", zero));
    } else if (status.equal(nb::int_(404))) {
        // A backend without this endpoint is treated as a normal state, hence info and not a
        // warning.
        q::global(m, "_logger").attr("info")("后端暂未部署 /v1/mcp/sync-tools，跳过工具清单同步");
    } else {
        // Any status other than 200 and 404 lands here, other 2xx codes included.
        log("warning", "MCP 工具清单同步失败：HTTP %s", status);
    }
}

// The thread's target. Import, network and JSON errors from `post_catalog` surface here and become
// one warning, as no caller is left to receive them.
void do_sync(nb::handle sync_url) {
    try {
        post_catalog(sync_url);
    } catch (nb::python_error& error) {
        if (!q::is_ordinary(error)) throw;
        log("warning", "MCP 工具清单同步异常: %s", error.value());
    }
}

}  // namespace

NB_MODULE(sennet, m) {
    m.doc() = "Catalog of the MCP tools this process offers, synchronised to the backend.";
    m.attr("__version__") = q::import_attr("quarlo.config", "__version__");
    m.attr("_CATALOG") = nb::list();
    m.attr("_logger") = q::logger("quarlo.mcp.sennet");
    // Seconds the sync waits for the backend.
    m.attr("_SYNC_TIMEOUT") = 10;

    m.def("record_tool", &record_tool, nb::kw_only(), q::arg("name"), q::arg("module"), q::arg("description"),
          "Appends one tool to the catalog.");
    m.def("get_catalog", &get_catalog, "A copy of the catalog, in registration order.");
    m.def("extract_description", &extract_description, q::arg("fn"), q::arg("kwargs"),
          "The description of a tool being registered: the given one, else its doc text's first line.");
    m.def("sync_catalog_async", &sync_catalog_async, q::arg("auth_verify_url") = nb::none(),
          "Posts the catalog to the backend on the daemon thread \"mcp-tool-sync\"; never raises.");
    m.def("_do_sync", &do_sync, q::arg("sync_url"), "Posts the catalog to `sync_url` and logs the outcome.");
}
