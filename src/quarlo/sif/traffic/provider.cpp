// quarlo.sif.traffic.provider: one SIF traffic export of one ASIN, up to
// three spreadsheets downloaded through the host's SIF client into a job
// folder with its params, raw and result files.
//
// Host names and the job helpers are bound at load and looked up in the
// module's dict at each use; the provider calls its own methods through
// `self`, so a subclass or a test can replace them.
#include "quarlo/jobfiles.hpp"
#include "quarlo/own_module.hpp"
#include "quarlo/redact.hpp"

namespace q = quarlo;
using q::checked;
using q::concat;
using q::own::global;

namespace {

// Job files hold no secret, whatever the request's parameters carry.
void write_job_file(nb::handle path, nb::handle payload) { global("write_json")(path, q::mask_secrets(payload)); }

struct SifTrafficProvider {};

// A client passed in is kept for every request: the flag makes client_for_request return it even
// if the request brings its own login. With None, a shared client is made here.
void init_provider(nb::pointer_and_handle<SifTrafficProvider> self, nb::handle client) {
    new (self.p) SifTrafficProvider();
    nb::setattr(self.h, "client", q::truthy(client) ? nb::borrow(client) : global("SifApiClient")());
    nb::setattr(self.h, "_client_injected", nb::bool_(!client.is_none()));
}

bool has_login(nb::handle request) {
    return q::truthy(request.attr("sif_username")) || q::truthy(request.attr("sif_password"));
}

nb::object either(nb::handle given, nb::handle saved) { return q::truthy(given) ? nb::borrow(given) : nb::borrow(saved); }

// Returns the shared client unless the request has a login and no client was injected. Half a
// login is enough: a request with just a password is paired with the saved user name.
nb::object client_for_request(nb::handle self, nb::handle request) {
    if (q::truthy(self.attr("_client_injected")) || !has_login(request)) return self.attr("client");
    nb::object saved = global("load_settings")();
    // The request's login alone must reach SIF: the saved account's session
    // (cookie, token) would let the job run as that account instead.
    nb::object settings = global("SifSettings")(
        nb::arg("base_url") = saved.attr("base_url"), nb::arg("cookie") = "", nb::arg("token") = "",
        nb::arg("username") = either(request.attr("sif_username"), saved.attr("username")),
        nb::arg("password") = either(request.attr("sif_password"), saved.attr("password")),
        nb::arg("output_dir") = saved.attr("output_dir"));
    // The client is returned and not stored on self, so this login ends with the run. The
    // request's timeout takes effect here; the shared client is used with the timeout it has.
    return global("SifApiClient")(nb::arg("settings") = settings, nb::arg("timeout") = request.attr("timeout"));
}

struct Section {
    const char* name;
    // Recorded in the job files; the download call is chosen by default_page_size, not by this
    // text.
    const char* method;
    // Name of a module attribute, as is builder: run() resolves both through global(), so each
    // must be bound in NB_MODULE.
    const char* path_name;
    const char* builder;      // POST body builder; the structure query otherwise
    // 0 marks the structure download, a GET without paging. Otherwise it is the size used when the
    // request gives none.
    int default_page_size;
    const char* file_prefix;
    const char* export_key;
};

// The table's order is the order of the downloads, whatever order the request lists. A requested
// name that matches no row is ignored.
constexpr Section kSections[] = {
    {"structure", "GET", "TRAFFIC_STRUCTURE_PATH", "listing_score_chart_query", 0, "流量结构_", "traffic_structure_xlsx"},
    {"keywords", "POST", "TRAFFIC_KEYWORDS_PATH", "asin_keyword_list_payload", 50, "反查流量词_", "traffic_keywords_xlsx"},
    {"multi_nf", "POST", "TRAFFIC_MULTI_NF_PATH", "asin_multi_nf_payload", 100, "多变体自然位_",
     "multi_nf_keywords_xlsx"},
};

// run() converts separately for raw.json and for result.json, and keeps the record objects
// themselves for the returned SifRunResult.
nb::dict exports_as_dicts(nb::handle exports) {
    nb::dict out;
    for (auto [key, record] : nb::borrow<nb::dict>(exports)) out[key] = record.attr("to_dict")();
    return out;
}

// params.json is written before a client is chosen or a download starts, so a failed run still
// leaves what was asked. raw.json and result.json follow after the last section, so one failing
// download means neither is written.
nb::object run(nb::handle self, nb::handle request, nb::handle default_output_dir) {
    nb::object asin = request.attr("asin").attr("strip")().attr("upper")();
    // The ASIN becomes part of file names and of the generated job id, so a separator in it would
    // point into another folder. The check runs before a folder is made.
    if (q::holds_separator(asin))
        q::raise(PyExc_ValueError, concat(nb::str("asin 不能包含路径分隔符："), checked(PyObject_Repr(asin.ptr()))));
    nb::object site = global("normalize_site")(request.attr("site"));
    nb::object sections = global("parse_sections")(request.attr("sections"), global("DEFAULT_TRAFFIC_SECTIONS"),
                                                   global("TRAFFIC_SECTION_ALIASES"));
    nb::object given_id = request.attr("job_id");
    // A given id is used unchanged, with resolve_root_dir refusing one that is no single folder
    // name.
    nb::object job_id = q::truthy(given_id) ? given_id : global("build_job_id")("sif-traffic", asin);
    nb::object root = global("resolve_root_dir")(request.attr("output_dir"), default_output_dir, job_id);
    // An existing folder is accepted, so a repeated job_id replaces the JSON files, while the
    // spreadsheets carry a time stamp in their names.
    root.attr("mkdir")(nb::arg("parents") = true, nb::arg("exist_ok") = true);
    nb::object params_path = q::path_join(root, "params.json");
    nb::object raw_path = q::path_join(root, "raw.json");
    nb::object result_path = q::path_join(root, "result.json");

    nb::object piece_type = request.attr("time_piece_type");
    nb::object piece_value = q::py_str(request.attr("time_piece_value"));
    nb::object page_num = request.attr("page_num");
    nb::object page_size = request.attr("page_size");
    nb::object feature = request.attr("feature");
    nb::dict query;
    query["time_piece_type"] = piece_type;
    query["time_piece_value"] = piece_value;
    query["sections"] = sections;
    query["page_num"] = page_num;
    query["page_size"] = page_size;
    nb::dict params;
    params["job_id"] = job_id;
    params["feature"] = feature;
    params["provider"] = "sif";
    params["asin"] = asin;
    params["site"] = site;
    params["query"] = query;
    params["params"] = request.attr("params");
    // Records which kind of login the request asked for, without its values.
    params["auth_mode"] = has_login(request) ? "credentials" : "configured";
    write_job_file(params_path, params);

    nb::object client = self.attr("_client_for_request")(request);
    nb::dict exports;
    nb::list requests;
    // Taken once before the loop, so the spreadsheets of one run share the same number in their
    // names.
    nb::object stamp = q::py_str(global("timestamp_ms")());
    for (const Section& section : kSections) {
        if (!q::contains(sections, nb::str(section.name))) continue;
        nb::object path = global(section.path_name);
        nb::dict entry;
        entry["section"] = section.name;
        entry["method"] = section.method;
        entry["path"] = path;
        nb::object content;
        if (section.default_page_size == 0) {
            nb::dict window;
            window["asin"] = asin;
            window["country"] = site;
            window["time_piece_type"] = piece_type;
            window["time_piece_value"] = piece_value;
            // The four entries are passed as keyword arguments, and the same dict serves
            // traffic_referer below, so both functions must accept these names.
            nb::object sent = checked(PyObject_Call(global(section.builder).ptr(), nb::tuple().ptr(), window.ptr()));
            nb::dict headers;
            headers["Origin"] = global("SIF_WEB_ORIGIN");
            headers["Referer"] = checked(PyObject_Call(global("traffic_referer").ptr(), nb::tuple().ptr(), window.ptr()));
            content = client.attr("download_get")(path, nb::arg("query") = sent, nb::arg("country") = site,
                                                  nb::arg("headers") = headers);
            entry["query"] = sent;
        } else {
            // 0 or None falls back to the row's default, 50 for keywords and 100 for multi_nf. The
            // cast gives both branches one type. params.json keeps the size as requested.
            nb::object size = q::truthy(page_size) ? page_size : nb::object(nb::int_(section.default_page_size));
            nb::object sent = global(section.builder)(nb::arg("asin") = asin, nb::arg("time_piece_type") = piece_type,
                                                      nb::arg("time_piece_value") = piece_value,
                                                      nb::arg("page_num") = page_num, nb::arg("page_size") = size);
            content = client.attr("download_post")(path, nb::arg("payload") = sent, nb::arg("country") = site);
            entry["payload"] = sent;
        }
        // ASIN B01 and stamp 12345 give the section's prefix followed by "B01_12345.xlsx".
        nb::object name = concat(concat(concat(concat(nb::str(section.file_prefix), asin), nb::str("_")), stamp),
                                 nb::str(".xlsx"));
        exports[section.export_key] = global("save_sif_xlsx")(nb::arg("content") = content,
                                                              nb::arg("output_path") = q::path_join(root, name));
        // Reached after the file is saved, so a listed request is one that succeeded.
        requests.append(entry);
    }

    nb::dict raw;
    raw["requests"] = requests;
    raw["exports"] = exports_as_dicts(exports);
    write_job_file(raw_path, raw);
    nb::dict summary;
    // Counts downloaded sections: 0 if no requested name matched a row, at most 3.
    summary["export_count"] = nb::int_(PyDict_GET_SIZE(exports.ptr()));
    summary["warning_count"] = 0;
    nb::dict result;
    result["schema_version"] = "sif_traffic.v1";
    result["feature"] = feature;
    result["provider"] = "sif";
    result["asin"] = asin;
    nb::list listed;
    listed.append(asin);
    result["asins"] = listed;
    result["site"] = site;
    result["query"] = query;
    result["summary"] = summary;
    result["exports"] = exports_as_dicts(exports);
    result["requests"] = requests;
    result["warnings"] = nb::list();
    write_job_file(result_path, result);

    nb::list asins;
    asins.append(asin);
    // exports carries the record objects here, not the dicts written to the files, and the paths
    // are turned into text.
    return global("SifRunResult")(
        nb::arg("job_id") = job_id, nb::arg("feature") = feature, nb::arg("provider") = "sif", nb::arg("asin") = asin,
        nb::arg("asins") = asins, nb::arg("site") = site, nb::arg("root_dir") = q::py_str(root),
        nb::arg("params_path") = q::py_str(params_path), nb::arg("raw_path") = q::py_str(raw_path),
        nb::arg("result_path") = q::py_str(result_path), nb::arg("exports") = exports, nb::arg("summary") = summary);
}

}  // namespace

NB_MODULE(provider, m) {
    // The functions are copied into this module at load, so replacing one in quarlo.sif.common
    // later does not reach run(); it must be replaced here.
    for (const char* name : {"build_job_id", "timestamp_ms", "resolve_root_dir", "write_json", "parse_sections"})
        m.attr(name) = q::import_attr("quarlo.sif.common", name);
    m.attr("SifApiClient") = q::import_attr("quarlo.sif.client", "SifApiClient");
    m.attr("SifSettings") = q::import_attr("quarlo.sif.config", "SifSettings");
    m.attr("load_settings") = q::import_attr("quarlo.sif.config", "load_settings");
    m.attr("SifRunRequest") = q::import_attr("quarlo.sif.domain.models", "SifRunRequest");
    m.attr("SifRunResult") = q::import_attr("quarlo.sif.domain.models", "SifRunResult");
    m.attr("save_sif_xlsx") = q::import_attr("quarlo.sif.export", "save_sif_xlsx");
    m.attr("normalize_site") = q::import_attr("quarlo.sif.sites", "normalize_site");
    // These names must cover each path_name and builder in kSections, as a missing one fails when
    // that section runs.
    for (const char* name : {"DEFAULT_TRAFFIC_SECTIONS", "TRAFFIC_SECTION_ALIASES", "TRAFFIC_STRUCTURE_PATH",
                             "TRAFFIC_KEYWORDS_PATH", "TRAFFIC_MULTI_NF_PATH", "listing_score_chart_query",
                             "traffic_referer", "asin_keyword_list_payload", "asin_multi_nf_payload"})
        m.attr(name) = q::import_attr("quarlo.sif.traffic.scenarios", name);
    // The origin the SIF web site's own requests carry.
    m.attr("SIF_WEB_ORIGIN") = "https://www.sif.com";

    // client and _client_injected live in the instance dict that dynamic_attr provides; the C++
    // struct is empty.
    nb::class_<SifTrafficProvider>(m, "SifTrafficProvider", nb::dynamic_attr(),
                                   "Execute Sif traffic exports for a single ASIN.")
        .def("__init__", &init_provider, nb::kw_only(), q::arg("client") = nb::none())
        .def("run", &run, q::arg("request"), nb::kw_only(), q::arg("default_output_dir"))
        .def("_client_for_request", &client_for_request, q::arg("request"));
}
