// quarlo.keepa.lomwick: a Keepa best-sellers list turned into its summary
// row and one row per ranked ASIN.
#include "keepa_values.hpp"

#include "quarlo/own_module.hpp"

namespace q = quarlo;
using keepa::checked;

namespace {

struct Storefront {
    int domain;
    const char* site;
    const char* host;
};
// Domain 1 has to stay in this table, because unlisted domains borrow its host. The site shown
// comes from here, so a caller's "UK", which maps to domain 2, appears as "GB".
constexpr Storefront STOREFRONTS[] = {
    {1, "US", "www.amazon.com"},     {2, "GB", "www.amazon.co.uk"}, {3, "DE", "www.amazon.de"},
    {4, "FR", "www.amazon.fr"},    {5, "JP", "www.amazon.co.jp"}, {6, "CA", "www.amazon.ca"},
    {8, "IT", "www.amazon.it"},    {9, "ES", "www.amazon.es"},    {10, "IN", "www.amazon.in"},
    {11, "MX", "www.amazon.com.mx"}, {12, "BR", "www.amazon.com.br"},
};

// One list of row keys; each X(name) becomes a member of Names that holds the same text.
#define LOMWICK_NAMES(X)                                                                                         \
    X(domainId) X(domain) X(amazonHost) X(categoryId) X(categoryUrl) X(lastUpdate) X(lastUpdateUtc) X(asinCount) \
    X(bestSellerRank) X(asin) X(rowSource) X(asinList) X(asinListJoined) X(bestSellersListRaw)

// Key objects made once and reused for every row, which spares building and hashing the texts
// again.
struct Names {
    LOMWICK_NAMES(KEEPA_INTERNED)
    PyObject* best_sellers_list = keepa::interned("bestSellersList");
    PyObject* comma_blank = keepa::interned(", ");
    PyObject* upper = keepa::interned("upper");
};

const Names& names() {
    // Built on first use, since interning needs a running interpreter, and never freed, so the
    // pointers stay valid for the life of the process.
    static const Names* n = new Names();
    return *n;
}

nb::object module() { return q::own::module(); }

// Text passes through unchanged and anything else goes through str(): 123 becomes "123", and None
// becomes "None".
nb::object text_form(nb::handle value) {
    if (PyUnicode_Check(value.ptr())) return nb::borrow(value);
    return checked(PyObject_Str(value.ptr()));
}

// None and 0 count as no domain given. A number too large for long long is still a number other
// than 0, so it counts as usable and later just misses the table.
bool usable_domain(nb::handle domain) {
    if (domain.is_none()) return false;
    int overflow = 0;
    long long d = PyLong_AsLongLongAndOverflow(domain.ptr(), &overflow);
    // -1 is also a legitimate value, so only a pending error marks a failure.
    if (d == -1 && PyErr_Occurred()) throw nb::python_error();
    return overflow || d != 0;
}

nb::object format_best_sellers_object(nb::handle best_sellers, nb::handle site, nb::handle domain_id,
                                      nb::handle category_id) {
    q::require_dict(best_sellers, "best_sellers");
    q::require_str(site, "site");
    const Names& n = names();
    // The derived keys go into a shallow copy, so the caller's dict gains none of them.
    nb::object row = checked(PyDict_Copy(best_sellers.ptr()));

    // The list's own domainId wins, then the domain_id argument, then the site. With domainId 0,
    // no domain_id and site "uk", the first two are refused and the upper-cased "UK" gives 2.
    nb::object domain = keepa::parse_int(keepa::get(best_sellers, n.domainId).ptr());
    if (!usable_domain(domain)) domain = keepa::parse_int(domain_id.ptr());
    if (!usable_domain(domain)) domain = keepa::site_domain(module(), site);

    // Entries are (site, host) pairs, read by position below.
    nb::object table = q::global(module(), "DOMAIN_INFO");
    nb::object info = checked(PyObject_CallMethod(table.ptr(), "get", "O", domain.ptr()));
    nb::object site_code;
    if (info.is_none()) {
        // An unlisted domain keeps the caller's site and the first storefront's host.
        site_code = checked(PyObject_CallMethodNoArgs(site.ptr(), n.upper));
        nb::object first = nb::int_(1);
        info = checked(PyObject_GetItem(table.ptr(), first.ptr()));
    } else {
        site_code = checked(PySequence_GetItem(info.ptr(), 0));
    }
    nb::object host = checked(PySequence_GetItem(info.ptr(), 1));

    nb::object category = keepa::get(best_sellers, n.categoryId);
    // An empty or zero categoryId in the list gives way to the argument. If that is None too, the
    // row keeps whatever the copy held under the category keys.
    if (!q::truthy(category)) category = nb::borrow(category_id);
    nb::object asins = keepa::get(best_sellers, n.asinList);

    keepa::set(row, n.rowSource, nb::handle(n.best_sellers_list));
    keepa::set(row, n.domainId, domain);
    keepa::set(row, n.domain, site_code);
    keepa::set(row, n.amazonHost, host);
    if (!category.is_none()) {
        nb::object text = text_form(category);
        keepa::set(row, n.categoryId, text);
        // %U takes only str objects, hence text_form first. Category 123 gives an address on the
        // chosen host that ends in /b?node=123.
        keepa::set(row, n.categoryUrl, checked(PyUnicode_FromFormat("https://%U/b?node=%U", host.ptr(), text.ptr())));
    }
    // Without a list, neither key is derived; an empty list gives a count of 0 and an empty text.
    if (PyList_Check(asins.ptr())) {
        nb::list texts;
        // The size is read again on each pass and the item is held by a reference, because str()
        // on an element may run Python code that changes the list.
        for (Py_ssize_t i = 0; i < PyList_GET_SIZE(asins.ptr()); ++i)
            texts.append(text_form(nb::borrow(PyList_GET_ITEM(asins.ptr(), i))));
        keepa::set(row, n.asinCount, nb::int_(PyList_GET_SIZE(asins.ptr())));
        keepa::set(row, n.asinListJoined, checked(PyUnicode_Join(n.comma_blank, texts.ptr())));
    }
    // Works on the row, and adds the lastUpdateUtc that asin_rows later copies into each of its
    // rows.
    keepa::add_keepa_time_fields(module(), row, nb::handle(n.lastUpdate));
    // The caller's own dict and not a copy, so later changes to it show up here.
    keepa::set(row, n.bestSellersListRaw, best_sellers);
    return row;
}

// Expects list_row to be the finished summary, since the shared values are taken from it and not
// from best_sellers.
nb::object asin_rows(nb::handle best_sellers, nb::handle list_row) {
    q::require_dict(best_sellers, "best_sellers");
    q::require_dict(list_row, "list_row");
    const Names& n = names();
    nb::object asins = keepa::get(best_sellers, n.asinList);
    nb::object rows = checked(PyList_New(0));
    if (!PyList_Check(asins.ptr())) return rows;
    // Every row holds the summary's values: each is a copy of one template
    // with its rank and ASIN put in place.
    PyObject* const shared_keys[] = {n.domainId,   n.domain,     n.amazonHost,    n.categoryId,
                                     n.categoryUrl, n.lastUpdate, n.lastUpdateUtc, n.asinCount};
    nb::dict plain;
    // A key the summary lacks is still stored, with None, so all rows have the same columns.
    for (PyObject* key : shared_keys) keepa::set(plain, key, keepa::get(list_row, key));
    // The placeholders put these keys in the shared key table now; filling them in per row then
    // replaces values and adds no key.
    keepa::set(plain, n.bestSellerRank, nb::none());
    keepa::set(plain, n.asin, nb::none());
    keepa::set(plain, n.rowSource, nb::handle(n.best_sellers_list));
    nb::object row_template = keepa::sharing_keys(plain);
    for (Py_ssize_t i = 0; i < PyList_GET_SIZE(asins.ptr()); ++i) {
        nb::object item = nb::borrow(PyList_GET_ITEM(asins.ptr(), i));
        nb::object row = checked(PyDict_Copy(row_template.ptr()));
        // The rank is the position in the list counted from 1, so the first ASIN gets 1. A
        // repeated ASIN gets a row for each place it holds.
        keepa::set_new(row.ptr(), n.bestSellerRank, PyLong_FromSsize_t(i + 1));
        keepa::set(row, n.asin, text_form(item));
        if (PyList_Append(rows.ptr(), row.ptr()) < 0) throw nb::python_error();
    }
    return rows;
}

nb::object format_best_sellers_export(nb::handle best_sellers, nb::handle site, nb::handle domain_id,
                                      nb::handle category_id) {
    // Checked before the dict test, so a site of the wrong type raises even when the result would
    // have been None.
    q::require_str(site, "site");
    if (!PyDict_Check(best_sellers.ptr())) return nb::none();
    nb::object summary = format_best_sellers_object(best_sellers, site, domain_id, category_id);
    nb::list list_rows;
    list_rows.append(summary);
    nb::object record = q::global(module(), "FormattedBestSellersExport");
    // asin_rows needs the summary, so the summary is built first; the record then receives both
    // tables.
    return record(list_rows, asin_rows(best_sellers, summary));
}

// Offers the summary table alone; the ASIN rows are reached through to_dict or the record's field.
nb::object extra_sheets(nb::handle self) {
    nb::dict sheets;
    nb::object list_rows = nb::getattr(self, "list_rows");
    if (q::truthy(list_rows)) sheets["best_sellers_list"] = list_rows;
    return sheets;
}

// Hands out the record's own lists, so changing them changes the record.
nb::object to_dict(nb::handle self) {
    nb::dict out;
    out["best_sellers_list"] = nb::getattr(self, "list_rows");
    out["best_seller_asins"] = nb::getattr(self, "asin_rows");
    return out;
}

}  // namespace

NB_MODULE(lomwick, m) {
    m.doc() = "Keepa best-sellers lists turned into a summary row and ranked ASIN rows.";
    // The host's conversions: importing fails without them; every use looks
    // them up in this module's dict.
    for (const char* name :
         {"keepa_minutes_to_unix_seconds", "keepa_minutes_to_unix_milliseconds", "keepa_minutes_to_utc_iso"})
        m.attr(name) = q::import_attr("quarlo.keepa.time", name);
    // Makes the key texts during import, so a failure shows up there and not in the first
    // formatting call.
    names();

    nb::dict info;
    for (const Storefront& s : STOREFRONTS) info[nb::int_(s.domain)] = nb::make_tuple(s.site, s.host);
    // Formatting looks this table up by name at each call. A replacement must keep an entry for 1,
    // which unlisted domains fall back to.
    m.attr("DOMAIN_INFO") = info;
    m.attr("SITE_DOMAIN") = keepa::site_domain_table();

    q::Record(m, "FormattedBestSellersExport")
        .field("list_rows", "list")
        .field("asin_rows", "list")
        .doc("The summary table and the ranked ASIN table of a Keepa best-sellers export.")
        .method("extra_sheets", nb::cpp_function(&extra_sheets, nb::is_method(), nb::name("extra_sheets"),
                                                 "The summary table as the sheet \"best_sellers_list\", when it has rows."))
        .method("to_dict", nb::cpp_function(&to_dict, nb::is_method(), nb::name("to_dict"), "Both tables by name."))
        .build();

    m.def("format_best_sellers_export", &format_best_sellers_export, q::arg("best_sellers"), nb::kw_only(),
          q::arg("site") = "US", q::arg("domain_id") = nb::none(), q::arg("category_id") = nb::none(),
          "A Keepa best-sellers list as its summary and ASIN tables; None when it is not a dict.");
    m.def("format_best_sellers_object", &format_best_sellers_object, q::arg("best_sellers"), nb::kw_only(),
          q::arg("site") = "US", q::arg("domain_id") = nb::none(), q::arg("category_id") = nb::none(),
          "The summary row of a Keepa best-sellers list: a copy with derived keys.");
    m.def("_asin_rows", &asin_rows, q::arg("best_sellers"), q::arg("list_row"));
    m.def("_parse_number", [](nb::handle v) { return keepa::number_or_none(v.ptr()); }, q::arg("value"));
    m.def("_parse_int", [](nb::handle v) { return keepa::parse_int(v.ptr()); }, q::arg("value"));
    m.def("_is_valid_keepa_time", [](nb::handle v) { return keepa::is_valid_keepa_time(v.ptr()); }, q::arg("value"));
    m.def("_add_keepa_time_fields",
          [](nb::handle row, nb::handle field) { keepa::add_keepa_time_fields(module(), row, field); }, q::arg("row"),
          q::arg("field"));
}
