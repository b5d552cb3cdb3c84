// Job ids, job folders, the parameters file and the one writer of every
// JSON file of a job.
#include "quenby.hpp"

#include "quarlo/json_file.hpp"

#include <string>
#include <utility>
#include <vector>

namespace quarlo::quenby {

namespace {

// Takes the full code point, so a character that passes this test is below 128 and the later casts
// to char lose nothing.
bool ascii_alnum(Py_UCS4 c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9'); }

// Works on ASCII alone and ignores the locale; digits and other characters come back unchanged.
char ascii_upper(char c) { return (c >= 'a' && c <= 'z') ? static_cast<char>(c - 'a' + 'A') : c; }
char ascii_lower(char c) { return (c >= 'A' && c <= 'Z') ? static_cast<char>(c - 'A' + 'a') : c; }

// Passes the length along with the pointer, so the string is not measured by a terminating zero.
nb::str text(const std::string& s) { return nb::str(s.data(), s.size()); }

// One pass over the code points: whatever is not an ASCII letter or digit is dropped and marks the
// start of a new word. "top-seller" gives "TopSeller" and "FBA_report2x" gives "FbaReport2x". An
// accented letter also splits, so "café au" gives "CafAu". Text without ASCII letters or digits
// gives the empty string.
nb::object camel_case(nb::handle value) {
    require_str(value, "value");
    PyObject* s = value.ptr();
    int kind = PyUnicode_KIND(s);
    const void* data = PyUnicode_DATA(s);
    Py_ssize_t n = PyUnicode_GET_LENGTH(s);
    std::string out;
    bool first = true;
    for (Py_ssize_t i = 0; i < n; ++i) {
        Py_UCS4 c = PyUnicode_READ(kind, data, i);
        if (!ascii_alnum(c)) {
            first = true;
            continue;
        }
        char ch = static_cast<char>(c);
        // A leading digit uses up the word start: "3d" stays "3d", because the d is already the
        // second character.
        out.push_back(first ? ascii_upper(ch) : ascii_lower(ch));
        first = false;
    }
    return text(out);
}

// None gives the empty text; other values go through their Python string form, so a number works
// too. "  B0 / x_1 " becomes "B0-x-1".
nb::object sanitize_filename_part(nb::handle value) {
    if (value.is_none()) return nb::str("");
    nb::object s = py_str(value).attr("strip")();
    PyObject* p = s.ptr();
    int kind = PyUnicode_KIND(p);
    const void* data = PyUnicode_DATA(p);
    Py_ssize_t n = PyUnicode_GET_LENGTH(p);
    // Every run of characters other than ASCII letters and digits (blanks
    // and hyphens included) becomes one hyphen.
    std::string out;
    for (Py_ssize_t i = 0; i < n; ++i) {
        Py_UCS4 c = PyUnicode_READ(kind, data, i);
        if (ascii_alnum(c)) {
            out.push_back(static_cast<char>(c));
        } else if (out.empty() || out.back() != '-') {
            out.push_back('-');
        }
    }
    // Runs are already collapsed, so at most one hyphen is removed at either end. Text made of
    // separators alone is just "-" here and comes out empty.
    size_t begin = out.find_first_not_of('-');
    if (begin == std::string::npos) return nb::str("");
    size_t end = out.find_last_not_of('-');
    out = out.substr(begin, end - begin + 1);
    // out holds ASCII only, so 64 bytes are 64 characters and the cut cannot split one.
    if (out.size() > 64) out.resize(64);
    return text(out);
}

// An empty list comes back as itself. It is falsy, which lets build_target_label move on to its
// next candidate. Tuples and plain texts also pass through unchanged.
nb::object first(nb::handle value) {
    if (PyList_Check(value.ptr()) && PyList_GET_SIZE(value.ptr()) > 0) return nb::borrow(PyList_GET_ITEM(value.ptr(), 0));
    return nb::borrow(value);
}

// A fixed label for an exact scenario name. Most entries match what camel_case would give, but
// "bestsellers" needs its row: camel_case would return "Bestsellers", not "BestSellers".
struct Label {
    const char* scenario;
    const char* label;
};
constexpr Label kLabels[] = {
    {"product", "Product"},           {"product-search", "ProductSearch"},   {"product-finder", "ProductFinder"},
    {"category-search", "CategorySearch"}, {"category-lookup", "CategoryLookup"}, {"seller", "Seller"},
    {"top-seller", "TopSeller"},      {"bestsellers", "BestSellers"},       {"deals", "Deals"},
    {"lightning-deals", "LightningDeals"},
};

// The table is tried first by exact, case-sensitive name. An unlisted scenario falls back to camel
// case, so a new one gets a label without a table entry.
nb::object scenario_label(nb::handle scenario) {
    require_str(scenario, "scenario");
    for (const Label& l : kLabels) {
        if (equals(scenario, l.scenario)) return nb::str(l.label);
    }
    return name("_camel_case")(scenario);
}

// A candidate key of the target label; `first` takes `_first` of its value.
struct Candidate {
    const char* key;
    bool first;
};
// The scenarios of a row share one candidate list, and the order of the candidates is their
// priority.
struct Targets {
    std::vector<const char*> scenarios;
    std::vector<Candidate> candidates;
};
// Built once on the first call and kept for the life of the process, so the row pointer held by
// build_target_label stays valid. Scenarios without a row, such as "deals" or "product-finder",
// get no target in their job id.
const std::vector<Targets>& target_table() {
    static const std::vector<Targets> table = {
        {{"product"}, {{"asin", false}, {"asins", true}, {"code", false}, {"codes", true}}},
        {{"product-search", "category-search"}, {{"term", false}, {"keyword", false}}},
        {{"category-lookup", "bestsellers"}, {{"category", false}, {"productGroup", false}, {"product_group", false}}},
        {{"seller"}, {{"seller", false}, {"sellers", true}}},
        {{"lightning-deals"}, {{"asin", false}}},
    };
    return table;
}

// Picks the first truthy candidate and cleans it for use in a file name. For "product" with an
// empty "asin" and "asins" of ["B01", "B02"], the first candidate is falsy, `_first` takes "B01"
// from the second, and the result is "B01".
nb::object build_target_label(nb::handle scenario, nb::handle params) {
    require_str(scenario, "scenario");
    if (!params.is_none()) require_exact(params, &PyDict_Type, "params", "dict or None");
    if (params.is_none()) return nb::str("");
    const Targets* row = nullptr;
    for (const Targets& t : target_table()) {
        for (const char* s : t.scenarios) {
            // The search runs on after a match, so a scenario listed in two rows would take the
            // later one.
            if (equals(scenario, s)) row = &t;
        }
    }
    if (!row) return nb::str("");
    nb::object value;
    for (const Candidate& c : row->candidates) {
        value = get(params, c.key);
        if (c.first) value = name("_first")(value);
        if (truthy(value)) break;
    }
    // When no candidate is truthy, value is the last one looked at. None, an empty text and an
    // empty list all end as the empty string here.
    return name("_sanitize_filename_part")(value);
}

// Joins the parts with hyphens. A product-search in US for "usb hub" starts with
// "Keepa-ProductSearch-US-usb-hub-", followed by the time and the random digits. The site goes in
// as given; the finished id is checked as a whole in build_root_dir.
nb::object build_job_id(nb::handle request, nb::handle site) {
    require_str(site, "site");
    nb::object stamp = name("datetime").attr("now")().attr("strftime")("%Y%m%d-%H%M%S");
    // The time has a resolution of one second, so these digits are what tells apart two jobs for
    // the same target started within the same second.
    nb::object random = name("uuid").attr("uuid4")().attr("hex")[nb::slice(nb::none(), nb::int_(6), nb::none())];
    nb::object scenario = request.attr("scenario");
    nb::list parts;
    parts.append(nb::str("Keepa"));
    parts.append(name("_scenario_label")(scenario));
    parts.append(site);
    nb::object target = name("_build_target_label")(scenario, request.attr("params"));
    // An empty target is left out, as joining it would put two hyphens in a row.
    if (truthy(target)) parts.append(target);
    parts.append(stamp);
    parts.append(random);
    return nb::str("-").attr("join")(parts);
}

// One plain file-name component: not empty, no separator, no root, not a
// dot step.
bool plain_component(nb::handle job_id) {
    // The length macro does no type check, so callers must have run require_str on the id first.
    if (PyUnicode_GET_LENGTH(job_id.ptr()) == 0 || equals(job_id, ".") || equals(job_id, "..")) return false;
    // Both separators are refused on every platform, so an id is judged the same way on Windows
    // and elsewhere.
    for (const char* sep : {"/", "\\"}) {
        if (contains(job_id, nb::str(sep))) return false;
    }
    return true;
}

// Keeps None as "no estimate" instead of turning it into a number.
nb::object int_or_none(nb::handle value, const char* arg) {
    if (value.is_none()) return nb::none();
    return to_int(value, arg);
}

// The arguments are checked before the request is converted. The payload refers to the given
// dictionaries without copying them, so it should be written before they change.
nb::object params_payload(nb::handle request, nb::handle scenario, nb::handle normalized_params, nb::handle account,
                          nb::handle estimated_tokens, nb::handle reserve_tokens, nb::handle before_quota) {
    require_dict(scenario, "scenario");
    require_dict(normalized_params, "normalized_params");
    require_dict(account, "account");
    nb::object estimate = int_or_none(estimated_tokens, "estimated_tokens");
    nb::object reserve = to_int(reserve_tokens, "reserve_tokens");
    if (!before_quota.is_none()) require_exact(before_quota, &PyDict_Type, "before_quota", "dict or None");
    nb::dict payload;
    payload["request"] = request.attr("to_dict")();
    payload["scenario"] = scenario;
    payload["account"] = account;
    payload["normalized_params"] = normalized_params;
    payload["estimated_tokens"] = estimate;
    payload["reserve_tokens"] = reserve;
    // None and an empty dictionary both become a new empty one, so the key is present and holds an
    // object in either case.
    payload["before_quota"] = (!before_quota.is_none() && PyDict_GET_SIZE(before_quota.ptr()) > 0)
                                  ? nb::borrow(before_quota)
                                  : nb::object(nb::dict());
    return payload;
}

nb::object write_json(nb::handle path, nb::handle payload) {
    // The qualified name is needed because the parameter called path hides the function.
    nb::object target = quarlo::path(path);
    target.attr("parent").attr("mkdir")(nb::arg("parents") = true, nb::arg("exist_ok") = true);
    // The text goes into a temporary file in the job folder that then
    // replaces the target: a failed write, or a value JSON cannot hold,
    // leaves the file as it was.
    json::write_file(fspath(target), payload, 2);
    return nb::none();
}

}  // namespace

// Works out the folder without creating it; run_body does that. The request's own output_dir wins
// over the settings, and "~" is expanded for the request's value alone.
nb::object build_root_dir(nb::handle self, nb::handle request, nb::handle job_id) {
    require_str(job_id, "job_id");
    if (!plain_component(job_id)) {
        config_error(nb::str("任务 ID 必须是单个文件名，不能含有路径：").attr("__add__")(job_id));
    }
    nb::object given = request.attr("output_dir");
    nb::object base = truthy(given) ? quarlo::path(given).attr("expanduser")()
                                    : quarlo::path(self.attr("settings").attr("output_dir"));
    if (!truthy(base.attr("is_absolute")())) {
        // A relative base is taken from the current working directory: "out" under /work becomes
        // /work/out.
        base = quarlo::import_attr("pathlib", "Path").attr("cwd")().attr("__truediv__")(base);
    }
    // Non-strict, because the base may not exist before the first job. The id is appended after
    // this, so a link with the job's own name is not followed here.
    base = base.attr("resolve")(nb::arg("strict") = false);
    return base.attr("__truediv__")(job_id);
}

// Looks under the output_dir of the settings, not under a folder that a request named for itself.
// An id that is not a plain name gets the same message as an unknown job.
nb::object job_status(nb::handle self, nb::handle job_id) {
    require_str(job_id, "job_id");
    nb::object missing = nb::str("任务不存在：").attr("__add__")(job_id);
    if (!plain_component(job_id)) config_error(missing);
    nb::object file = quarlo::path(self.attr("settings").attr("output_dir")).attr("__truediv__")(job_id)
                          .attr("__truediv__")("result.json");
    // run_body writes result.json as its last step, so a new job that is still running or has
    // failed is reported as not existing.
    if (!truthy(file.attr("exists")())) config_error(missing);
    nb::object value = json_loads(file.attr("read_text")(nb::arg("encoding") = "utf-8"));
    // A JSON null is let through as None; a list, number or text at the top level raises a type
    // error.
    if (!value.is_none() && !PyDict_Check(value.ptr())) raise_type_error("result.json", "a JSON object", value);
    return value;
}

// The C++ code finds these functions through name() by the strings given here. Renaming one
// without its callers still compiles and fails at run time.
void bind_jobs(nb::module_& m) {
    m.def("_camel_case", &camel_case, arg("value"), "The ASCII words of a name joined in camel case.");
    m.def("_sanitize_filename_part", &sanitize_filename_part, arg("value"),
          "A value as a file-name part: ASCII letters, digits and single hyphens, at most 64 characters.");
    m.def("_first", &first, arg("value"), "The first element of a non-empty list; anything else unchanged.");
    m.def("_scenario_label", &scenario_label, arg("scenario"), "The label of a scenario name in job ids.");
    m.def("_build_target_label", &build_target_label, arg("scenario"), arg("params"),
          "The target part of a job id from the request's parameters, possibly empty.");
    m.def("_build_job_id", &build_job_id, arg("request"), arg("site"),
          "A new job id: prefix, labels, local time and six random hex digits.");
    m.def("_params_payload", &params_payload, nb::kw_only(), arg("request"), arg("scenario"), arg("normalized_params"),
          arg("account"), arg("estimated_tokens"), arg("reserve_tokens"), arg("before_quota") = nb::none(),
          "The content of a job's params.json.");
    m.def("_write_json", &write_json, arg("path"), arg("payload"),
          "Writes a job file as JSON with two-space indentation, non-ASCII text as is, replacing it atomically.");
}

}  // namespace quarlo::quenby
