// KeepaApiManager: one Keepa scenario run as a job, from the token check to
// the uploaded spreadsheet and the job's result file.
#include "quenby.hpp"

#include "quarlo/coro.hpp"

namespace quarlo::quenby {

namespace {

// ---------------------------------------------------------------------------
// Export format and upload

nb::object normalize_export_format(nb::handle value) {
    // Trims and lower-cases before comparing, so " XLS " gives "xlsx" while "csv" is an error. All
    // three accepted spellings give the same answer, since the export is an xlsx file in each
    // case.
    require_str(value, "value");
    nb::object format = value.attr("strip")().attr("lower")();
    for (const char* accepted : {"", "xls", "xlsx"}) {
        if (equals(format, accepted)) return nb::str("xlsx");
    }
    // Quotes the value as the caller wrote it, not the trimmed form. config_error must not return,
    // as no return value follows it.
    config_error(concat(concat(nb::str("不支持的导出格式："), value), nb::str("。Keepa 当前仅支持 xls/xlsx 表格导出。")));
}

// Reports through its arguments: success sets `url` on the export, failure adds an entry to the
// caller's warnings list. The return value is None either way, and the job goes on with its local
// file.
nb::object upload_export_if_enabled(nb::handle export_, nb::handle job_id, nb::handle scenario, nb::handle site,
                                    nb::handle warnings, nb::handle jwt, nb::handle session_id) {
    require_str(job_id, "job_id");
    require_str(scenario, "scenario");
    require_str(site, "site");
    require_list(warnings, "warnings");
    nb::object client = name("FileUploadClient")(nb::arg("jwt") = jwt, nb::arg("session_id") = session_id);
    // A disabled upload is not a failure: it leaves no warning and does not touch the export.
    if (!truthy(client.attr("enabled"))) return nb::none();
    // Stays invalid unless something fails; the check after the catch block uses this as its
    // failure flag.
    nb::object error;
    try {
        // Reading the export's fields and setting its url happen inside the try as well, so an
        // error there also becomes a warning. Creating the client is outside it, and an error
        // there ends the job.
        nb::object path = export_.attr("path");
        nb::dict metadata;
        metadata["job_id"] = job_id;
        metadata["scenario"] = scenario;
        metadata["site"] = site;
        metadata["filename"] = export_.attr("filename");
        metadata["format"] = export_.attr("format");
        metadata["mime_type"] = export_.attr("mime_type");
        nb::object uploaded = client.attr("upload")(path, nb::arg("purpose") = "keepa_export",
                                                    nb::arg("folder") = "keepa/export", nb::arg("public") = "1",
                                                    nb::arg("metadata") = metadata);
        nb::setattr(export_, "url", uploaded.attr("url"));
    } catch (nb::python_error& e) {
        if (e.matches(name("FileUploadError"))) {
            // An upload error describes itself. Other ordinary exceptions are reduced to type name
            // and message, for example code "ValueError" with its text. What is_ordinary turns
            // down is thrown on and ends the job.
            error = e.value().attr("to_dict")();
        } else if (is_ordinary(e)) {
            nb::dict described;
            described["code"] = nb::handle(reinterpret_cast<PyObject*>(Py_TYPE(e.value().ptr()))).attr("__name__");
            described["message"] = py_str(e.value());
            error = std::move(described);
        } else {
            throw;
        }
    }
    if (error.is_valid()) {
        nb::dict warning;
        warning["stage"] = "file_upload";
        warning["message"] = "导出文件上传失败，已保留服务端本地文件";
        warning["error"] = error;
        // Changes the caller's list in place. The error text can quote outside data, so run_body
        // calls hide_secret again after the upload.
        warnings.attr("append")(warning);
    }
    return nb::none();
}

// ---------------------------------------------------------------------------
// Keeping the account's API key out of what a job records

// `value` with every occurrence of `secret` in its texts, at any depth of
// dictionaries, lists and tuples, replaced by "***"; the same object when
// nothing holds it.
nb::object redacted(nb::handle value, nb::handle secret) {
    // Each level signals "nothing found" by returning the very same object, and containers copy
    // themselves only when a child differs. With secret "abc", {"m": "key abc bad", "n": 1} gives
    // a new dictionary with "key *** bad", and the input keeps its text.
    PyObject* v = value.ptr();
    if (PyUnicode_Check(v)) {
        return contains(value, secret) ? value.attr("replace")(secret, "***") : nb::borrow(value);
    }
    bool dict = PyDict_Check(v), list = PyList_Check(v), tuple = PyTuple_Check(v);
    if (!dict && !list && !tuple) return nb::borrow(value);
    // Very deep or self-containing data raises a Python RecursionError here instead of overflowing
    // the C stack.
    if (Py_EnterRecursiveCall(" while hiding the Keepa API key")) throw nb::python_error();
    // Declared after the successful enter, so the leave call is paired with it on each return and
    // on exceptions, and is skipped when entering failed.
    struct Leave {
        ~Leave() { Py_LeaveRecursiveCall(); }
    } leave;
    if (dict) {
        nb::object copy;
        PyObject *k, *item;
        Py_ssize_t pos = 0;
        // The list of pairs holds its own references, so key and item stay alive and the loop is
        // unaffected if the dictionary changes meanwhile.
        nb::object snapshot = nb::steal(PyDict_Items(v));
        if (!snapshot.is_valid()) throw nb::python_error();
        for (nb::handle pair : snapshot) {
            k = PyTuple_GET_ITEM(pair.ptr(), 0);
            item = PyTuple_GET_ITEM(pair.ptr(), 1);
            nb::object r = redacted(item, secret);
            if (r.is(item)) continue;
            if (!copy.is_valid()) {
                // Copied at the first changed value only. The copy is shallow: unchanged values
                // are shared with the original, and setting an existing key keeps its place in the
                // order.
                copy = nb::steal(PyDict_Copy(v));
                if (!copy.is_valid()) throw nb::python_error();
            }
            // Unlike PyList_SetItem below, this call takes its own reference, so r keeps and later
            // drops its own.
            if (PyDict_SetItem(copy.ptr(), k, r.ptr()) < 0) throw nb::python_error();
        }
        (void)pos;
        return copy.is_valid() ? copy : nb::borrow(value);
    }
    // Makes a new list from a list or a tuple, so replacements never reach the original.
    nb::object items = nb::steal(PySequence_List(v));
    if (!items.is_valid()) throw nb::python_error();
    bool changed = false;
    for (Py_ssize_t i = 0; i < PyList_GET_SIZE(items.ptr()); ++i) {
        PyObject* item = PyList_GET_ITEM(items.ptr(), i);
        nb::object r = redacted(item, secret);
        if (r.is(item)) continue;
        changed = true;
        // The old item's reference is dropped here, so item must not be used after this call.
        PyList_SetItem(items.ptr(), i, r.release().ptr());  // steals
    }
    if (!changed) return nb::borrow(value);
    if (list) return items;
    // A changed tuple goes back to being a tuple; as with the other copies, a subclass comes back
    // as the plain built-in type.
    nb::object out = nb::steal(PyList_AsTuple(items.ptr()));
    if (!out.is_valid()) throw nb::python_error();
    return out;
}

// Replaces entries inside the given list, so everything that already refers to the list sees the
// cleaned texts. The list macros do no type check: warnings must be a real list.
void hide_secret(nb::handle warnings, nb::handle secret) {
    // An empty secret has to be skipped: Python finds the empty text everywhere, and replacing it
    // would turn "ab" into "***a***b***".
    if (!PyUnicode_Check(secret.ptr()) || PyUnicode_GET_LENGTH(secret.ptr()) == 0) return;
    for (Py_ssize_t i = 0; i < PyList_GET_SIZE(warnings.ptr()); ++i) {
        PyObject* item = PyList_GET_ITEM(warnings.ptr(), i);
        nb::object r = redacted(item, secret);
        if (!r.is(item) && PyList_SetItem(warnings.ptr(), i, r.release().ptr()) < 0) throw nb::python_error();
    }
}

// ---------------------------------------------------------------------------
// The manager

struct KeepaApiManager {};

// The text arguments are checked before the object is constructed in the memory nanobind has set
// aside. Settings are resolved first, because the default key provider is built from them.
void init_manager(nb::pointer_and_handle<KeepaApiManager> self, nb::handle settings, nb::handle api_key_provider,
                  nb::handle jwt, nb::handle session_id) {
    require_optional_str(jwt, "jwt");
    require_optional_str(session_id, "session_id");
    new (self.p) KeepaApiManager();
    nb::handle h = self.h;
    nb::object resolved = truthy(settings) ? nb::borrow(settings) : name("load_settings")();
    nb::setattr(h, "settings", resolved);
    nb::setattr(h, "jwt", jwt);
    nb::setattr(h, "session_id", session_id);
    nb::object provider;
    // A provider given by the caller is used as it is. Otherwise one is built on an account client
    // that carries the same jwt and session_id, which are also kept for the upload in run_body.
    if (truthy(api_key_provider)) {
        provider = nb::borrow(api_key_provider);
    } else {
        nb::object accounts = name("IntegrationAccountClient")(nb::arg("jwt") = jwt, nb::arg("session_id") = session_id);
        provider = name("KeepaApiKeyProvider")(resolved, nb::arg("integration_client") = accounts);
    }
    nb::setattr(h, "api_key_provider", provider);
}

// Needs nothing from the instance; it passes the registry's answer on after checking that it is a
// list or None.
nb::object scenarios(nb::handle) {
    nb::object listed = name("list_scenarios")();
    if (!listed.is_none() && !PyList_Check(listed.ptr())) raise_type_error("list_scenarios()", "list or None", listed);
    return listed;
}

// Takes self as an owning object, because the coroutine frame can outlive the call that created it
// and a plain handle would not keep the manager alive.
Async<> token_status_body(nb::object self) {
    nb::object account = self.attr("api_key_provider").attr("get_default")();
    nb::object manager = name("KeepaApiClient")(nb::arg("api_key") = account.attr("api_key"));
    nb::object status = co_await async_with(manager, [](nb::object client) -> Async<> {
        co_return co_await client.attr("token_status")();
    });
    // async_with can come back without a value when the client's exit swallowed the error. None
    // then takes its place, so the calls below get a real Python object.
    if (!status.is_valid()) status = nb::none();
    nb::dict out;
    // The public form of the account goes out, not the credential that holds the API key.
    out["account"] = account.attr("to_public_dict")();
    out["quota"] = name("extract_quota")(status);
    out["raw"] = status;
    co_return std::move(out);
}

nb::object token_status(nb::handle self) {
    return coroutine(token_status_body(nb::borrow(self)), "KeepaApiManager.token_status");
}

// Checks come first, then the folder, the credential, the token check and the request. Each file
// is written as soon as its content is known: params.json before the request, raw.json before
// formatting, the spreadsheet before the upload and result.json last. A failure therefore leaves
// the files of the steps already done. self and request are owned by the frame across suspensions.
Async<> run_body(nb::object self, nb::object request) {
    // Called for its error alone; the returned format is not used.
    name("_normalize_export_format")(request.attr("export_format"));
    nb::object request_params = request.attr("params");
    // Parameters the formatters would refuse end the job before anything is
    // created or a token is spent.
    require_dict(request_params, "request_params");
    nb::object scenario_name = request.attr("scenario");
    nb::object scenario = name("get_scenario")(scenario_name);
    nb::object site = request.attr("site");
    if (!truthy(site)) site = nb::str("US");
    // Upper-cased before the job id is built, so "de" appears as "DE" in the id, the request and
    // the files alike.
    site = site.attr("upper")();
    nb::object job_id = request.attr("job_id");
    if (!truthy(job_id)) job_id = name("_build_job_id")(request, site);

    nb::object root_dir = self.attr("_build_root_dir")(request, job_id);
    // An existing folder is accepted, so running a job id again replaces the files of the earlier
    // run.
    root_dir.attr("mkdir")(nb::arg("parents") = true, nb::arg("exist_ok") = true);
    nb::object params_path = path_join(root_dir, "params.json");
    nb::object raw_path = path_join(root_dir, "raw.json");
    nb::object result_path = path_join(root_dir, "result.json");

    nb::object credential = self.attr("api_key_provider").attr("get_default")();
    nb::object normalized = scenario.attr("build_params")(nb::arg("params") = request_params, nb::arg("site") = site);
    // The estimate is made from the caller's parameters, while the request itself sends the
    // normalized ones.
    nb::object estimated = scenario.attr("estimate_tokens")(request_params);
    nb::object reserve = request.attr("reserve_tokens");
    // Only None falls back to the settings; a reserve of 0 is a real value and stays 0.
    if (reserve.is_none()) reserve = self.attr("settings").attr("reserve_tokens");
    nb::list warnings;
    nb::object api_key = credential.attr("api_key");
    nb::object client_manager = name("KeepaApiClient")(nb::arg("api_key") = api_key);

    // Declared outside the lambda below, which fills them by reference. They are invalid objects
    // until assigned, which the check after the client block depends on.
    nb::object before_status, before_quota, after_status, raw_response, endpoint;
    // Captures by reference and reads before_quota at the time of the call, so after a wait it
    // records the refreshed figures. With false the argument is left out and params_payload writes
    // an empty object.
    auto write_params = [&](bool with_quota) {
        nb::object scenario_public = scenario.attr("to_public_dict")();
        nb::object account_public = credential.attr("to_public_dict")();
        nb::dict kwargs;
        kwargs["request"] = request;
        kwargs["scenario"] = scenario_public;
        kwargs["normalized_params"] = normalized;
        kwargs["account"] = account_public;
        kwargs["estimated_tokens"] = estimated;
        kwargs["reserve_tokens"] = reserve;
        if (with_quota) kwargs["before_quota"] = before_quota;
        nb::object payload =
            nb::steal(PyObject_Call(name("_params_payload").ptr(), nb::tuple().ptr(), kwargs.ptr()));
        if (!payload.is_valid()) throw nb::python_error();
        name("_write_json")(params_path, payload);
    };

    // The lambda's captures must outlive its coroutine. They do, because the temporary lives until
    // this whole co_await expression is finished.
    co_await async_with(client_manager, [&](nb::object client) -> Async<> {
        before_status = co_await name("_safe_token_status")(client, warnings);
        before_quota = name("extract_quota")(before_status);
        nb::object quota_warning = name("_build_quota_warning")(
            nb::arg("before_quota") = before_quota, nb::arg("estimated_tokens") = estimated,
            nb::arg("reserve_tokens") = reserve);
        if (truthy(quota_warning)) {
            warnings.append(quota_warning);
            bool force = truthy(request.attr("force"));
            bool wait = truthy(request.attr("wait"));
            // With neither flag the job ends here, after params.json is written and before the
            // scenario request. With force alone it goes on at once and keeps the warning. With
            // wait it waits even if force is also set.
            if (!force && !wait) {
                write_params(false);
                config_error(nb::str(kShortfallMessage));
            }
            if (wait) {
                co_await name("_wait_for_refill")(client, before_quota, warnings);
                // The first figures are out of date after the wait, so status and quota are read
                // again. The shortfall test is not repeated.
                before_status = co_await name("_safe_token_status")(client, warnings);
                before_quota = name("extract_quota")(before_status);
            }
        }
        // Written before the request, so a job whose request fails still shows what it was going
        // to send.
        write_params(true);
        endpoint = scenario.attr("endpoint");
        raw_response = co_await client.attr("get_json")(endpoint, normalized);
        // Must stay the last assignment in this block: a valid after_status is taken below as
        // proof that the block ran to its end and the other results are set.
        after_status = co_await name("_safe_token_status")(client, warnings);
        co_return nb::none();
    });
    if (!after_status.is_valid()) {
        // The client's exit swallowed the error that ended the request.
        raise(PyExc_RuntimeError, "Keepa 客户端退出时吞掉了请求中的异常，任务无法继续");
    }

    // Has to come before raw.json is written, because an error text collected so far may quote the
    // API key.
    hide_secret(warnings, api_key);
    nb::dict raw;
    raw["job_id"] = job_id;
    raw["scenario"] = scenario_name;
    raw["site"] = site;
    raw["endpoint"] = endpoint;
    // Despite the key's name, these are the normalized parameters that were sent, not the ones the
    // caller gave.
    raw["request_params"] = normalized;
    raw["before_status"] = before_status;
    raw["response"] = raw_response;
    raw["after_status"] = after_status;
    // The same list object goes on to the upload step, so a warning added there reaches
    // result.json but not this file.
    raw["warnings"] = warnings;
    // Saved ahead of the formatting, so an error in a formatter does not lose a response that has
    // already been fetched.
    name("_write_json")(raw_path, raw);

    // Each formatter below gets the scenario name and its result is handed on without a test here.
    // The later helpers choose between those results and the raw rows or response.
    nb::object raw_rows = name("extract_rows")(raw_response);
    nb::object product = name("_format_product_rows_if_needed")(
        nb::arg("scenario") = scenario_name, nb::arg("rows") = raw_rows, nb::arg("site") = site,
        nb::arg("normalized_params") = normalized);
    nb::object insights = name("_format_search_insights_if_needed")(
        nb::arg("scenario") = scenario_name, nb::arg("raw_response") = raw_response, nb::arg("site") = site,
        nb::arg("normalized_params") = normalized, nb::arg("request_params") = request_params);
    nb::object best = name("_format_best_sellers_if_needed")(
        nb::arg("scenario") = scenario_name, nb::arg("raw_response") = raw_response, nb::arg("site") = site,
        nb::arg("normalized_params") = normalized);
    nb::object deals = name("_format_deals_if_needed")(nb::arg("scenario") = scenario_name, nb::arg("rows") = raw_rows,
                                                       nb::arg("site") = site, nb::arg("normalized_params") = normalized);
    // The rows returned to the caller and the rows of the spreadsheet are chosen by two separate
    // helpers, so their number and shape need not agree.
    nb::object data = name("_formatted_data_or_default")(nb::arg("raw_rows") = raw_rows, nb::arg("product_export") = product,
                                                         nb::arg("best_sellers_export") = best,
                                                         nb::arg("deal_export") = deals);
    nb::object export_rows = name("_export_rows_for_xlsx")(
        nb::arg("raw_response") = raw_response, nb::arg("product_export") = product,
        nb::arg("best_sellers_export") = best, nb::arg("deal_export") = deals);
    // Search insights go nowhere else: they reach the user as additional sheets, not as rows of
    // the result.
    nb::object extra = name("_merge_extra_sheets")(product, insights, best, deals);

    nb::object output_path = path_join(root_dir, concat(py_str(job_id), nb::str(".xlsx")));
    nb::object exported = name("export_rows_to_xlsx")(
        nb::arg("rows") = export_rows, nb::arg("output_path") = output_path, nb::arg("scenario") = scenario_name,
        nb::arg("site") = site, nb::arg("params") = request_params, nb::arg("extra_sheets") = extra);
    // Runs before the result is built, so that the url set on the export and a possible upload
    // warning are part of it.
    name("_upload_export_if_enabled")(nb::arg("export") = exported, nb::arg("job_id") = job_id,
                                      nb::arg("scenario") = scenario_name, nb::arg("site") = site,
                                      nb::arg("warnings") = warnings, nb::arg("jwt") = self.attr("jwt"),
                                      nb::arg("session_id") = self.attr("session_id"));
    // Second pass over the same list, for a warning the upload may have added; entries already
    // cleaned stay as they are.
    hide_secret(warnings, api_key);

    nb::object extract = name("extract_quota");
    nb::dict quota;
    // Puts the estimate next to the figures taken before, in and after the request. After a wait,
    // "before" means the status read when the wait was over.
    quota["estimated_tokens"] = estimated;
    quota["before"] = extract(before_status);
    quota["response"] = extract(raw_response);
    quota["after"] = extract(after_status);

    // A length of -1 means that a Python exception is already set, so it is thrown on as such. The
    // count is that of the returned data, not of the spreadsheet rows.
    Py_ssize_t row_count = PyObject_Length(data.ptr());
    if (row_count < 0) throw nb::python_error();
    nb::object result = name("KeepaScenarioResult")(
        nb::arg("job_id") = job_id, nb::arg("scenario") = scenario_name, nb::arg("site") = site,
        nb::arg("row_count") = row_count, nb::arg("root_dir") = py_str(root_dir),
        nb::arg("params_path") = py_str(params_path), nb::arg("raw_path") = py_str(raw_path),
        nb::arg("result_path") = py_str(result_path), nb::arg("export") = exported, nb::arg("data") = data,
        nb::arg("quota") = quota, nb::arg("warnings") = warnings);
    // Kept as the last write because job_status takes the presence of this file as the sign of a
    // finished job.
    name("_write_json")(result_path, result.attr("to_dict")());
    co_return result;
}

// Turns the borrowed handles into owning objects before they enter the coroutine.
nb::object run(nb::handle self, nb::handle request) {
    return coroutine(run_body(nb::borrow(self), nb::borrow(request)), "KeepaApiManager.run");
}

}  // namespace

// The underscored functions are reached from run_body through name(), so their names and keyword
// names here must match those calls.
void bind_manager(nb::module_& m) {
    m.def("_normalize_export_format", &normalize_export_format, arg("value"),
          "The export format of a job: xls and xlsx (any case, blanks around) and the empty text give xlsx.");
    m.def("_upload_export_if_enabled", &upload_export_if_enabled, nb::kw_only(), arg("export"), arg("job_id"),
          arg("scenario"), arg("site"), arg("warnings"), arg("jwt") = nb::none(), arg("session_id") = nb::none(),
          "Uploads the job's spreadsheet and sets its url; a failed upload becomes a warning.");

    // dynamic_attr gives instances the attribute dictionary that init_manager writes to; without
    // it, setting settings or jwt would fail.
    nb::class_<KeepaApiManager>(m, "KeepaApiManager", nb::dynamic_attr(),
                                "Keepa 场景任务：额度检查、单次 API 请求、任务文件、表格导出与上传。")
        .def("__init__", &init_manager, nb::kw_only(), arg("settings") = nb::none(),
             arg("api_key_provider") = nb::none(), arg("jwt") = nb::none(), arg("session_id") = nb::none())
        .def("scenarios", &scenarios, "The supported Keepa scenarios, one dictionary each.")
        .def("token_status", &token_status,
             "Awaitable: the default Keepa account's public record, its token fields and the raw status.")
        .def("run", &run, arg("request"), "Awaitable: runs one Keepa scenario request as a job; the job's result.")
        .def("job_status", &job_status, arg("job_id"), "The result of a finished job, read from its result.json.")
        .def("_build_root_dir", &build_root_dir, arg("request"), arg("job_id"), "The folder of a job.");
}

}  // namespace quarlo::quenby
