// quarlo.keepa.tarvel: the reference tables, the records and the bindings
// of the Keepa product formatter.
#include "tarvel.hpp"

#include "quarlo/own_module.hpp"

namespace q = quarlo;

namespace tarvel {

namespace {

// Rows made of plain literals, so the table can be constexpr and needs no Python object before the
// module is initialised; init_tables turns each row into a CurrencyConfig.
struct Currency_ {
    int domain;
    const char* code;
    int decimals;
};
// The domain number is written out in each row because the numbering has a gap: there is no row
// for 7, so DOMAIN_CURRENCY has no key 7 either. The last figure is the count of decimals, 0 for
// JPY, whose amounts have no minor unit, and 2 for the others.
constexpr Currency_ DOMAIN_CURRENCIES[] = {
    {1, "USD", 2}, {2, "GBP", 2}, {3, "EUR", 2},  {4, "EUR", 2},  {5, "JPY", 0},  {6, "CAD", 2},
    {8, "EUR", 2}, {9, "EUR", 2}, {10, "INR", 2}, {11, "MXN", 2}, {12, "BRL", 2},
};

// Like the currency rows, but without an index of its own: a row's place in the table is its csv
// index.
struct SeriesRow {
    const char* name;
    const char* kind;
    int tuple_size;
};
// Order is meaning here: init_tables numbers the rows from 0, so AMAZON is 0, SALES is 3, RATING
// is 16 and the two EBAY rows are 28 and 29, the indexes history.cpp tests for by number.
// Inserting or moving a row shifts every later series. The shipping_price rows have three entries
// per point, time, price and shipping; the others have two.
constexpr SeriesRow CSV_SERIES_ROWS[] = {
    {"AMAZON", "price", 2},
    {"NEW", "price", 2},
    {"USED", "price", 2},
    {"SALES", "rank", 2},
    {"LISTPRICE", "price", 2},
    {"COLLECTIBLE", "price", 2},
    {"REFURBISHED", "price", 2},
    {"NEW_FBM_SHIPPING", "shipping_price", 3},
    {"LIGHTNING_DEAL", "price", 2},
    {"WAREHOUSE", "price", 2},
    {"NEW_FBA", "price", 2},
    {"COUNT_NEW", "count", 2},
    {"COUNT_USED", "count", 2},
    {"COUNT_REFURBISHED", "count", 2},
    {"COUNT_COLLECTIBLE", "count", 2},
    {"EXTRA_INFO_UPDATES", "event", 2},
    {"RATING", "rating", 2},
    {"COUNT_REVIEWS", "count", 2},
    {"BUY_BOX_SHIPPING", "shipping_price", 3},
    {"USED_NEW_SHIPPING", "shipping_price", 3},
    {"USED_VERY_GOOD_SHIPPING", "shipping_price", 3},
    {"USED_GOOD_SHIPPING", "shipping_price", 3},
    {"USED_ACCEPTABLE_SHIPPING", "shipping_price", 3},
    {"COLLECTIBLE_NEW_SHIPPING", "shipping_price", 3},
    {"COLLECTIBLE_VERY_GOOD_SHIPPING", "shipping_price", 3},
    {"COLLECTIBLE_GOOD_SHIPPING", "shipping_price", 3},
    {"COLLECTIBLE_ACCEPTABLE_SHIPPING", "shipping_price", 3},
    {"REFURBISHED_SHIPPING", "shipping_price", 3},
    {"EBAY_NEW_SHIPPING", "shipping_price", 3},
    {"EBAY_USED_SHIPPING", "shipping_price", 3},
    {"TRADE_IN", "price", 2},
    {"RENTAL", "price", 2},
    {"BUY_BOX_USED_SHIPPING", "shipping_price", 3},
    {"PRIME_EXCL", "price", 2},
    {"COUNT_NEW_FBA", "count", 2},
    {"COUNT_NEW_FBM", "count", 2},
};

// Builds a Python set, which has no dependable order. Code that needs the fields in a fixed order,
// such as the row steps in product.cpp, therefore keeps arrays of its own.
nb::object text_set(std::initializer_list<const char*> members) {
    nb::object set = checked(PySet_New(nullptr));
    for (const char* member : members)
        if (PySet_Add(set.ptr(), nb::str(member).ptr()) < 0) throw nb::python_error();
    return set;
}

// Fills the module's lookup tables. It calls CurrencyConfig and CsvSeriesConfig through the
// module's attributes, so both records must have been built before it runs.
void init_tables(nb::module_& m) {
    nb::object missing = checked(PySet_New(nullptr));
    if (PySet_Add(missing.ptr(), nb::int_(-1).ptr()) < 0) throw nb::python_error();
    m.attr("MISSING_NUMERIC_VALUES") = missing;
    // Has no slash at its end, because image_url puts one between this base and the image name. It
    // is read from the module on each call, so a value set from Python takes effect at once.
    m.attr("IMAGE_BASE_URL") = "https://m.media-amazon.com/images/I";
    // These sets are what Python code sees; format_product_object walks the arrays in product.cpp
    // instead. A field added to one place must be added to the other, or the published set and the
    // row's keys drift apart.
    m.attr("KEEPA_TIME_FIELDS") = text_set(
        {"trackingSince", "listedSince", "lastUpdate", "lastPriceChange", "lastStockUpdate", "lastSoldUpdate"});
    m.attr("MONEY_FIELDS") = text_set({"competitivePriceThreshold", "suggestedLowerPrice", "variableClosingFee"});
    m.attr("DATE_INT_FIELDS") = text_set({"publicationDate", "releaseDate"});
    m.attr("DIMENSION_MM_FIELDS") =
        text_set({"packageHeight", "packageLength", "packageWidth", "itemHeight", "itemLength", "itemWidth"});
    m.attr("WEIGHT_GRAM_FIELDS") = text_set({"packageWeight", "itemWeight"});
    m.attr("JOINED_ARRAY_FIELDS") = text_set({"eanList", "upcList", "gtinList", "frequentlyBoughtTogether"});

    nb::object currency = m.attr("CurrencyConfig");
    nb::dict domain_currency;
    // Calls the record class once per row, so domains 3, 4, 8 and 9 get four separate objects with
    // the same EUR values.
    for (const Currency_& c : DOMAIN_CURRENCIES) domain_currency[nb::int_(c.domain)] = currency(c.code, c.decimals);
    m.attr("DOMAIN_CURRENCY") = domain_currency;
    m.attr("SITE_DOMAIN") = keepa::site_domain_table();

    nb::object config = m.attr("CsvSeriesConfig");
    nb::dict series;
    // Counts along with the loop to turn table position into the dict key: the first row becomes
    // key 0, the second key 1.
    int index = 0;
    for (const SeriesRow& s : CSV_SERIES_ROWS) series[nb::int_(index++)] = config(s.name, s.kind, s.tuple_size);
    m.attr("CSV_SERIES") = series;

    // Made from the same CURRENT_FIELDS table that add_stats_current_fields walks, so the
    // published mapping and the keys written to a row agree when the table changes.
    nb::dict current;
    for (const CurrentField& c : CURRENT_FIELDS) current[nb::int_(c.index)] = c.key;
    m.attr("CURRENT_FIELD_BY_INDEX") = current;
}

// Null until the module's initialisation allocates it. The object holds raw owned references and
// stays allocated, so a key taken from it can be used without counting references.
Names* g_names = nullptr;

}  // namespace

// Valid only after the module's initialisation has set g_names, since it dereferences the pointer
// without a test.
const Names& names() { return *g_names; }

nb::handle module() { return q::own::module(); }

}  // namespace tarvel

// The order of the steps matters: the host's functions are imported first, so a failed import ends
// the initialisation early; then come the shared names, then the records, then the tables built
// out of those records, and last the functions.
NB_MODULE(tarvel, m) {
    using namespace tarvel;
    m.doc() = "Keepa product objects turned into the product export's row and detail tables.";
    // The host's conversions and statistics formatter: importing fails
    // without them; every use looks them up in this module's dict.
    for (const char* name :
         {"keepa_minutes_to_unix_seconds", "keepa_minutes_to_unix_milliseconds", "keepa_minutes_to_utc_iso"})
        m.attr(name) = q::import_attr("quarlo.keepa.time", name);
    m.attr("format_stats_for_product") = q::import_attr("quarlo.keepa.stats_formatter", "format_stats_for_product");

    // The members assigned below are raw pointers. Each release() hands the temporary's reference
    // over to the pointer; without it the object could be freed at the end of the statement and
    // leave the pointer dangling.
    g_names = new Names();
    // A tuple, because str.startswith accepts a tuple of prefixes and so tests both with one call
    // in image_url.
    g_names->web_prefixes = nb::make_tuple("http://", "https://").release().ptr();
    // Four digits followed by none, one or two pairs, so a full match has 4, 6 or 8 digits, such
    // as 2024, 202405 or 20240517. The pattern carries no anchors; it is the way of matching that
    // decides whether longer text passes.
    g_names->date_pattern = q::import_attr("re", "compile")(nb::str("\\d{4}(\\d{2}){0,2}")).release().ptr();
    g_names->strptime = nb::getattr(q::import_attr("datetime", "datetime"), "strptime").release().ptr();
    g_names->minus_one = nb::int_(-1).release().ptr();

    q::Record(m, "CurrencyConfig")
        .field("code", "str")
        .field("decimals", "int")
        .frozen()
        .doc("The currency of a Keepa marketplace: ISO code and decimals of its minor unit.")
        .build();
    // Only tuple_size has a default, 2 for a time and a value, so a config made in Python for a
    // series with shipping has to pass 3.
    q::Record(m, "CsvSeriesConfig")
        .field("name", "str")
        .field("kind", "str")
        .field("tuple_size", "int", nb::int_(2))
        .frozen()
        .doc("How one Keepa csv history series is read: its name, value kind and entries per point.")
        .build();
    // The eight fields are declared in the order in which to_dict and extra_sheets present the
    // tables, so moving a name here changes the exported order as well.
    q::Record rec(m, "FormattedProductExport");
    for (const char* field : {"products", "csv_history", "offers", "variations", "stats_price_types", "stats_extremes",
                              "stats_buy_box_sellers", "stats_offer_snapshot"})
        rec.field(field, "list");
    rec.doc("The product table and the seven detail tables of a Keepa product export.")
        .method("extra_sheets", nb::cpp_function(&extra_sheets, nb::is_method(), nb::name("extra_sheets"),
                                                 "The non-empty detail tables by sheet name, in field order."))
        .method("to_dict", nb::cpp_function(&export_to_dict, nb::is_method(), nb::name("to_dict"),
                                            "Every table by field name, in field order."))
        .build();
    // Must follow the two config records above, whose classes it looks up on the module.
    init_tables(m);

    m.def("format_product_export", &format_product_export, q::arg("rows"), nb::kw_only(), q::arg("site") = "US",
          q::arg("domain_id") = nb::none(), "Format Keepa product rows into a main table plus optional detail tables.");
    m.def("format_product_object", &format_product_object, q::arg("product"), nb::kw_only(), q::arg("site") = "US",
          q::arg("domain_id") = nb::none(), q::arg("stats_export") = nb::none(),
          "One Keepa product object as its product row: a copy with the derived keys appended.");
    // Neither asin nor currency has a default and both are keyword-only, so a caller can't swap
    // them by position.
    m.def("format_csv_history_rows", &format_csv_history_rows, q::arg("product"), nb::kw_only(), q::arg("asin"),
          q::arg("currency"), "One row per data point of a Keepa product's csv history.");
    m.def("format_offer_rows", &format_offer_rows, q::arg("product"), nb::kw_only(), q::arg("asin"),
          "One row per offer of a Keepa product, with its live rank.");
    m.def("format_variation_rows", &format_variation_rows, q::arg("product"), nb::kw_only(), q::arg("asin"),
          "One row per variation of a Keepa product.");

    // The underscored functions from here on expose single steps of the formatter. Those named
    // _add_ change the dict they are given in place.
    m.def("_parse_number", &parse_number, q::arg("value"));
    m.def("_parse_int", &parse_int, q::arg("value"));
    m.def("_is_valid_keepa_time", &is_valid_keepa_time, q::arg("value"));
    m.def("_add_keepa_time_fields", &add_keepa_time_fields, q::arg("row"), q::arg("field"));
    m.def("_format_money", &format_money, q::arg("value"), q::arg("currency"));
    m.def("_format_date_int", &format_date_int, q::arg("value"));
    m.def("_string_or_empty", &string_or_empty, q::arg("value"));
    m.def("_unique", &unique, q::arg("values"));
    m.def("_currency_for", &currency_for, nb::kw_only(), q::arg("site"), q::arg("domain_id") = nb::none());

    m.def("_add_money_field", &add_money_field, q::arg("row"), q::arg("field"), q::arg("currency"));
    m.def("_add_date_int_field", &add_date_int_field, q::arg("row"), q::arg("field"));
    m.def("_add_dimension_field", &add_dimension_field, q::arg("row"), q::arg("field"));
    m.def("_add_weight_field", &add_weight_field, q::arg("row"), q::arg("field"));
    m.def("_add_joined_array_field", &add_joined_array_field, q::arg("row"), q::arg("field"));
    m.def("_add_fba_fee_fields", &add_fba_fee_fields, q::arg("row"), q::arg("currency"));

    m.def("_add_images_fields", &add_images_fields, q::arg("row"));
    m.def("_image_urls", &image_urls, q::arg("row"));
    m.def("_image_url", &image_url, q::arg("image_name"));
    m.def("_add_category_fields", &add_category_fields, q::arg("row"));
    m.def("_add_variation_summary", &add_variation_summary, q::arg("row"));
    m.def("_add_content_summary", &add_content_summary, q::arg("row"));
    m.def("_attributes_text", &attributes_text, q::arg("attributes"));
    m.def("_count_nested_image_refs", &count_nested_image_refs, q::arg("value"));

    m.def("_add_coupon_fields", &add_coupon_fields, q::arg("row"), q::arg("currency"));
    m.def("_add_stats_current_fields", &add_stats_current_fields, q::arg("row"), q::arg("product"), q::arg("currency"));
    m.def("_stats_value", &stats_value, q::arg("current"), q::arg("csv_index"));
    m.def("_latest_csv_value", &latest_csv_value, q::arg("csv"), q::arg("csv_index"));

    m.def("_iter_series_values", &iter_series_values, q::arg("series"), q::arg("tuple_size"));
    // Builds the common keys of one history row, which _apply_csv_value then completes with the
    // value's keys. format_csv_history_rows gets its rows from templates instead, so a change to
    // the row's keys has to be made on both paths.
    m.def("_base_history_row", &base_history_row, nb::kw_only(), q::arg("asin"), q::arg("csv_index"),
          q::arg("config"), q::arg("keepa_time"));
    m.def("_apply_csv_value", &apply_csv_value, q::arg("row"), nb::kw_only(), q::arg("value"), q::arg("config"),
          q::arg("currency"));
}
