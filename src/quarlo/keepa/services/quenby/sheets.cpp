// Which formatter shapes a job's response, the job's data, the rows of the
// spreadsheet's main sheet and its extra sheets.
#include "quenby.hpp"

namespace quarlo::quenby {

namespace {

// The argument types are checked before the scenario is looked at, so a wrong type raises for
// other scenarios too. The None returned for those is what formatted_rows and merge_extra_sheets
// pass over.
nb::object format_product_rows(nb::handle scenario, nb::handle rows, nb::handle site, nb::handle normalized_params) {
    require_str(scenario, "scenario");
    require_list(rows, "rows");
    require_str(site, "site");
    require_dict(normalized_params, "normalized_params");
    if (!equals(scenario, "product")) return nb::none();
    return name("format_product_export")(rows, nb::arg("site") = site,
                                         nb::arg("domain_id") = get(normalized_params, "domain"));
}

nb::object format_search_insights(nb::handle scenario, nb::handle raw_response, nb::handle site,
                                  nb::handle normalized_params, nb::handle request_params) {
    require_str(scenario, "scenario");
    require_dict(raw_response, "raw_response");
    require_str(site, "site");
    require_dict(normalized_params, "normalized_params");
    require_dict(request_params, "request_params");
    if (!equals(scenario, "product-finder")) return nb::none();
    // A response without searchInsights does not skip the formatter, which is then called with
    // None. The same holds for an absent domain.
    nb::object insights = get(raw_response, "searchInsights");
    nb::object domain = get(normalized_params, "domain");
    // The query name is searched for in request_params, whereas the domain comes from
    // normalized_params.
    nb::object query_name = name("_search_insights_query_name")(request_params);
    return name("format_search_insights_export")(insights, nb::arg("site") = site, nb::arg("domain_id") = domain,
                                                 nb::arg("query_name") = query_name);
}

// Works from the raw response and not from extracted rows, because the formatter receives the
// whole bestSellersList value and not just the ASINs inside it. That value, the domain and the
// category are each None when absent.
nb::object format_best_sellers(nb::handle scenario, nb::handle raw_response, nb::handle site,
                               nb::handle normalized_params) {
    require_str(scenario, "scenario");
    require_dict(raw_response, "raw_response");
    require_str(site, "site");
    require_dict(normalized_params, "normalized_params");
    if (!equals(scenario, "bestsellers")) return nb::none();
    nb::object best = get(raw_response, "bestSellersList");
    nb::object domain = get(normalized_params, "domain");
    nb::object category = get(normalized_params, "category");
    return name("format_best_sellers_export")(best, nb::arg("site") = site, nb::arg("domain_id") = domain,
                                              nb::arg("category_id") = category);
}

// Takes the extracted rows, as the product formatter does, so the deals wrapper around them is not
// passed on.
nb::object format_deals(nb::handle scenario, nb::handle rows, nb::handle site, nb::handle normalized_params) {
    require_str(scenario, "scenario");
    require_list(rows, "rows");
    require_str(site, "site");
    require_dict(normalized_params, "normalized_params");
    if (!equals(scenario, "deals")) return nb::none();
    return name("format_deal_export")(rows, nb::arg("site") = site,
                                      nb::arg("domain_id") = get(normalized_params, "domain"));
}

// The rows of the first present formatter result, in the order product,
// best sellers, deals; an empty object when none is present.
nb::object formatted_rows(nb::handle product_export, nb::handle best_sellers_export, nb::handle deal_export) {
    // What decides is the truth of the export, not of its rows: a truthy export with an empty
    // products list still supplies that empty list, and no later export or fallback is tried.
    if (truthy(product_export)) return product_export.attr("products");
    if (truthy(best_sellers_export)) return best_sellers_export.attr("asin_rows");
    if (truthy(deal_export)) return deal_export.attr("deals");
    return nb::object();
}

// Formatters and fallbacks are looked up by name and can be replaced, so the type of what they
// supply is checked here. The text in what names the value in the error.
nb::object list_or_none(nb::object value, const char* what) {
    if (!value.is_none() && !PyList_Check(value.ptr())) raise_type_error(what, "list or None", value);
    return value;
}

// The fallback runs only when formatted_rows finds no export. A search-insights export is not
// among its arguments, so a job that has only that one gets the main result list with converted
// times.
nb::object formatted_data_or_default(nb::handle raw_rows, nb::handle product_export, nb::handle best_sellers_export,
                                     nb::handle deal_export) {
    require_list(raw_rows, "raw_rows");
    nb::object chosen = formatted_rows(product_export, best_sellers_export, deal_export);
    if (!chosen.is_valid()) chosen = name("add_keepa_time_conversions")(raw_rows);
    return list_or_none(std::move(chosen), "data");
}

// Chooses as formatted_data_or_default does and differs in the fallback. Here it is built from the
// whole response, so its rows also carry the top-level fields that the job's data lacks.
nb::object export_rows_for_xlsx(nb::handle raw_response, nb::handle product_export, nb::handle best_sellers_export,
                                nb::handle deal_export) {
    require_dict(raw_response, "raw_response");
    nb::object chosen = formatted_rows(product_export, best_sellers_export, deal_export);
    if (!chosen.is_valid()) chosen = name("raw_response_to_export_rows")(raw_response);
    return list_or_none(std::move(chosen), "export_rows");
}

// The order of the arguments in the loop decides which sheet survives a name clash. If the product
// and the deal export both supply a sheet "x", the deal's rows replace the product's, while "x"
// keeps its earlier place in the dictionary.
nb::object merge_extra_sheets(nb::handle product_export, nb::handle search_insights_export,
                              nb::handle best_sellers_export, nb::handle deal_export) {
    nb::dict merged;
    for (nb::handle result : {product_export, search_insights_export, best_sellers_export, deal_export}) {
        // Skips the None of a formatter that did not apply, on which extra_sheets could not be
        // called.
        if (!truthy(result)) continue;
        merged.attr("update")(result.attr("extra_sheets")());
    }
    // Present exports whose sheets are all empty dictionaries end here as well, so a caller gets
    // either None or a dictionary with at least one sheet.
    if (PyDict_GET_SIZE(merged.ptr()) == 0) return nb::none();
    return merged;
}

// The first truthy value wins, so empty strings and zeros are passed over, and a value that is not
// a str is converted. {"queryName": "", "keyword": 12} gives "12". With nothing usable the
// scenario's own name is returned.
nb::object search_insights_query_name(nb::handle params) {
    require_dict(params, "params");
    for (const char* key : {"queryName", "query_name", "name", "keyword", "term"}) {
        nb::object value = get(params, key);
        if (truthy(value)) return PyUnicode_Check(value.ptr()) ? value : py_str(value);
    }
    return nb::str("product-finder");
}

}  // namespace

// The keyword-only functions must be called with their argument names. _search_insights_query_name
// has to accept a positional argument, because format_search_insights calls it that way.
void bind_sheets(nb::module_& m) {
    m.def("_format_product_rows_if_needed", &format_product_rows, nb::kw_only(), arg("scenario"), arg("rows"),
          arg("site"), arg("normalized_params"), "The product formatter's export for a product job, else None.");
    m.def("_format_search_insights_if_needed", &format_search_insights, nb::kw_only(), arg("scenario"),
          arg("raw_response"), arg("site"), arg("normalized_params"), arg("request_params"),
          "The search-insights export for a product-finder job, else None.");
    m.def("_format_best_sellers_if_needed", &format_best_sellers, nb::kw_only(), arg("scenario"), arg("raw_response"),
          arg("site"), arg("normalized_params"), "The best-sellers export for a best-sellers job, else None.");
    m.def("_format_deals_if_needed", &format_deals, nb::kw_only(), arg("scenario"), arg("rows"), arg("site"),
          arg("normalized_params"), "The deal export for a deals job, else None.");
    m.def("_formatted_data_or_default", &formatted_data_or_default, nb::kw_only(), arg("raw_rows"),
          arg("product_export"), arg("best_sellers_export"), arg("deal_export"),
          "The job's data: the formatted rows, else the main result list with readable times.");
    m.def("_export_rows_for_xlsx", &export_rows_for_xlsx, nb::kw_only(), arg("raw_response"), arg("product_export"),
          arg("best_sellers_export"), arg("deal_export"),
          "The rows of the spreadsheet's main sheet: the formatted rows, else the raw export rows.");
    m.def("_merge_extra_sheets", &merge_extra_sheets, arg("product_export"), arg("search_insights_export"),
          arg("best_sellers_export"), arg("deal_export"),
          "The extra sheets of every present export, later sheets of a name winning; None when there are none.");
    m.def("_search_insights_query_name", &search_insights_query_name, arg("params"),
          "The query name handed to the search-insights formatter.");
}

}  // namespace quarlo::quenby
