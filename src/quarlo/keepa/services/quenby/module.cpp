// quarlo.keepa.services.quenby: Keepa API scenarios run as export jobs with
// token budgeting, job files, formatted spreadsheets and their upload.
#include "quenby.hpp"

namespace quarlo::quenby {

// PyDict_GetItemStringRef hands back a new reference when the key is present, which steal takes
// over, and leaves value null when it is absent. A key that holds None therefore gives a valid
// object, so callers that must tell absent from None use this and not get.
nb::object find(nb::handle dict, const char* key) {
    PyObject* value = nullptr;
    if (PyDict_GetItemStringRef(dict.ptr(), key, &value) < 0) throw nb::python_error();
    return value ? nb::steal(value) : nb::object();
}

nb::object get(nb::handle dict, const char* key) {
    nb::object value = find(dict, key);
    return value.is_valid() ? value : nb::none();
}

// The type test comes first because PyUnicode_CompareWithASCIIString must be given a str. A value
// of another type compares as false and raises nothing.
bool equals(nb::handle value, const char* literal) {
    return PyUnicode_Check(value.ptr()) && PyUnicode_CompareWithASCIIString(value.ptr(), literal) == 0;
}

void config_error(nb::handle message) { raise(name("KeepaConfigError"), message); }

}  // namespace quarlo::quenby

namespace {

// `from <module> import <names>` at load: a missing module or name fails it.
void bind_from(nb::module_& m, const char* module, std::initializer_list<const char*> names) {
    // The names become attributes of this module, which is where name() looks them up at each use.
    // Adding a name("...") call for a host function needs its entry in the module's init as well.
    nb::object source = quarlo::import(module);
    for (const char* attr : names) {
        nb::object value = nb::steal(PyObject_GetAttrString(source.ptr(), attr));
        if (!value.is_valid()) {
            // The failed lookup leaves its own error set. It is cleared so that the caller sees
            // the ImportError a Python from-import would raise.
            PyErr_Clear();
            PyErr_Format(PyExc_ImportError, "cannot import name '%s' from '%s'", attr, module);
            throw nb::python_error();
        }
        m.attr(attr) = value;
    }
}

}  // namespace

NB_MODULE(quenby, m) {
    namespace q = quarlo::quenby;
    m.doc() = "Keepa API 场景任务：额度预检与等待、单次请求、任务文件、格式化表格与上传。";
    // asyncio and uuid are bound as whole modules, so code reads functions such as sleep from them
    // at the moment of the call.
    m.attr("asyncio") = quarlo::import("asyncio");
    m.attr("uuid") = quarlo::import("uuid");
    bind_from(m, "datetime", {"datetime"});
    bind_from(m, "quarlo.keepa.config", {"load_settings"});
    bind_from(m, "quarlo.keepa.accounts", {"KeepaApiKeyProvider"});
    bind_from(m, "quarlo.keepa.api.client", {"KeepaApiClient"});
    bind_from(m, "quarlo.keepa.api.scenarios", {"get_scenario", "list_scenarios"});
    bind_from(m, "quarlo.keepa.domain.exceptions", {"KeepaApiError", "KeepaConfigError"});
    bind_from(m, "quarlo.keepa.domain.models", {"KeepaScenarioResult"});
    bind_from(m, "quarlo.keepa.export.xlsx", {"export_rows_to_xlsx"});
    bind_from(m, "quarlo.keepa.time", {"add_keepa_time_conversions"});
    bind_from(m, "quarlo.keepa.deal_formatter", {"format_deal_export"});
    bind_from(m, "quarlo.keepa.search_insights_formatter", {"format_search_insights_export"});
    bind_from(m, "quarlo.keepa.tarvel", {"format_product_export"});
    bind_from(m, "quarlo.keepa.lomwick", {"format_best_sellers_export"});
    bind_from(m, "quarlo.shared.dromet", {"FileUploadClient", "FileUploadError"});
    bind_from(m, "quarlo.shared.hastrel", {"IntegrationAccountClient"});

    // The host names are in place before these calls register the module's own functions. A
    // bind_from that throws ends the load before any of them is added.
    q::bind_tokens(m);
    q::bind_jobs(m);
    q::bind_rows(m);
    q::bind_sheets(m);
    q::bind_manager(m);
}
