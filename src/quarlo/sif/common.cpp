// quarlo.sif.common: job ids, the job folder, JSON files and the section and
// ASIN lists of a SIF run. The clock and the UUIDs come from the modules
// `datetime` and `uuid` bound here, looked up at each use.
#include "quarlo/jobfiles.hpp"
#include "quarlo/json_file.hpp"
#include "quarlo/own_module.hpp"

namespace q = quarlo;
using q::checked;
using q::concat;
using q::own::global;

namespace {

bool empty(nb::handle text) { return PyUnicode_GET_LENGTH(text.ptr()) == 0; }

bool equals(nb::handle text, const char* ascii) { return PyUnicode_CompareWithASCIIString(text.ptr(), ascii) == 0; }

nb::object now() { return global("datetime").attr("now")(); }

// The result reads prefix-key-YYYYMMDD-HHMMSS-xxxxxx, in local time.
nb::object build_job_id(nb::handle prefix, nb::handle key) {
    q::require_str(prefix, "prefix");
    q::require_str(key, "key");
    nb::object stamp = now().attr("strftime")("%Y%m%d-%H%M%S");
    nb::object hex = global("uuid").attr("uuid4")().attr("hex");
    // Six hex digits give 16,777,216 values, which tell apart jobs started for one key within the
    // same second.
    nb::object suffix = checked(PySequence_GetSlice(hex.ptr(), 0, 6));
    nb::object dash = nb::str("-");
    return concat(concat(concat(concat(concat(concat(prefix, dash), key), dash), stamp), dash), suffix);
}

// The float seconds are multiplied and then cut toward zero: 12.3456 becomes 12345.6 and then
// 12345.
nb::object timestamp_ms() {
    nb::object seconds = now().attr("timestamp")();
    nb::object ms = checked(PyNumber_Multiply(seconds.ptr(), nb::int_(1000).ptr()));
    return checked(PyNumber_Long(ms.ptr()));
}

nb::object resolve_root_dir(nb::handle output_dir, nb::handle default_output_dir, nb::handle job_id) {
    q::require_optional_str(output_dir, "output_dir");
    q::require_str(job_id, "job_id");
    nb::str id = nb::borrow<nb::str>(job_id);
    // The job folder must be a direct child of the base: "." would name the base itself, ".." its
    // parent, and a separator could lead elsewhere.
    if (empty(id) || equals(id, ".") || equals(id, "..") || q::holds_separator(id)) {
        nb::object text = concat(nb::str("job_id 必须是单个文件夹名："), checked(PyObject_Repr(id.ptr())));
        q::raise(PyExc_ValueError, text);
    }
    // An empty output_dir counts as none given. The default is used without expanduser and must
    // already be a Path, since resolve() is called on it.
    nb::object base = (!output_dir.is_none() && !empty(output_dir))
                          ? global("Path")(output_dir).attr("expanduser")()
                          : nb::borrow(default_output_dir);
    // resolve() places a relative folder under the current one and follows
    // links; folders that do not exist yet are fine.
    return checked(PyNumber_TrueDivide(base.attr("resolve")().ptr(), id.ptr()));
}

void write_json(nb::handle path, nb::handle payload) {
    path.attr("parent").attr("mkdir")(nb::arg("parents") = true, nb::arg("exist_ok") = true);
    // A crash or a full disk must never leave a job's file half written. A
    // replaced file gets the default mode, as a new one does.
    q::json::write_file(q::fspath(path), payload, 2, q::kDefaultFileMode);
}

// aliases.get(text) when that value counts as true.
nb::object alias_of(nb::handle aliases, nb::handle text) {
    // Null means either no such key or a failed lookup; the error indicator tells them apart.
    PyObject* value = PyDict_GetItemWithError(aliases.ptr(), text.ptr());  // borrowed
    if (!value) {
        if (PyErr_Occurred()) throw nb::python_error();
        return nb::object();
    }
    return q::truthy(value) ? nb::borrow(value) : nb::object();
}

// Each element may itself hold several names split by commas: ["a, b", "a"] gives ["a", "b"] when
// no alias applies. An empty list returns the defaults object itself, not a copy.
nb::object parse_sections(nb::handle value, nb::handle defaults, nb::handle aliases) {
    q::require_list(value, "value");
    q::require_list(defaults, "defaults");
    if (!aliases.is_none()) q::require_exact(aliases, &PyDict_Type, "aliases", "dict or None");
    if (PyList_GET_SIZE(value.ptr()) == 0) return nb::borrow(defaults);
    nb::dict table = (!aliases.is_none() && PyDict_GET_SIZE(aliases.ptr()) > 0) ? nb::borrow<nb::dict>(aliases)
                                                                                 : nb::dict();
    nb::list result;
    // The loop walks a copy, because turning an element into text can run Python code that changes
    // the list.
    nb::object items = checked(PySequence_List(value.ptr()));
    for (nb::handle element : items) {
        nb::object text = PyUnicode_Check(element.ptr()) ? nb::borrow(element) : q::py_str(element);
        for (nb::handle piece : text.attr("split")(",")) {
            nb::object trimmed = piece.attr("strip")();
            // One blank piece, as after the trailing comma in "a,", gives up what was gathered and
            // selects the defaults, just as "all" does.
            if (empty(trimmed)) return nb::borrow(defaults);
            nb::object lowered = trimmed.attr("lower")();
            if (equals(lowered, "all")) return nb::borrow(defaults);
            // The exact spelling is looked up before the lower-case one. A name without an alias
            // is kept as typed, so unknown names are passed on rather than refused.
            nb::object name = alias_of(table, trimmed);
            if (!name.is_valid()) name = alias_of(table, lowered);
            if (!name.is_valid()) name = trimmed;
            // Tested after the alias lookup, so two aliases of one section give one entry, in the
            // place of the first.
            int seen = PySequence_Contains(result.ptr(), name.ptr());
            if (seen < 0) throw nb::python_error();
            if (!seen) result.append(name);
        }
    }
    return result;
}

// Blank pieces are skipped and duplicates stay: "b01, ,b01" gives ["B01", "B01"].
nb::object parse_asins(nb::handle value) {
    q::require_optional_str(value, "value");
    nb::list asins;
    if (value.is_none()) return asins;
    for (nb::handle piece : nb::borrow(value).attr("split")(",")) {
        nb::object trimmed = piece.attr("strip")();
        if (!empty(trimmed)) asins.append(trimmed.attr("upper")());
    }
    return asins;
}

}  // namespace

NB_MODULE(common, m) {
    m.doc() = "Shared Sif run helpers.";
    m.attr("json") = q::import("json");
    m.attr("uuid") = q::import("uuid");
    // This is the class datetime.datetime, not the module of that name, because now() calls the
    // class method.
    m.attr("datetime") = q::import_attr("datetime", "datetime");
    m.attr("Path") = q::import_attr("pathlib", "Path");

    m.def("build_job_id", &build_job_id, q::arg("prefix"), q::arg("key"));
    m.def("timestamp_ms", &timestamp_ms);
    m.def("resolve_root_dir", &resolve_root_dir, q::arg("output_dir"), q::arg("default_output_dir"), q::arg("job_id"));
    m.def("write_json", &write_json, q::arg("path"), q::arg("payload"));
    m.def("parse_sections", &parse_sections, q::arg("value"), q::arg("defaults"), q::arg("aliases") = nb::none());
    m.def("parse_asins", &parse_asins, q::arg("value"));
}
