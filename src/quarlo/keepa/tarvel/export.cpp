// Offer and variation rows, and the product export that gathers every table.
#include "tarvel.hpp"

namespace q = quarlo;

namespace tarvel {

namespace {

void append(nb::handle list, nb::handle item) {
    if (PyList_Append(list.ptr(), item.ptr()) < 0) throw nb::python_error();
}

// Takes any iterable, not just a list, and adds its elements in order. Raises when items cannot be
// iterated.
void extend(nb::handle list, nb::handle items) {
    if (PyList_Extend(list.ptr(), items.ptr()) < 0) throw nb::python_error();
}

// The record's fields, in order; the first is the product table.
constexpr const char* EXPORT_FIELDS[] = {
    "products",          "csv_history",    "offers",       "variations", "stats_price_types", "stats_extremes",
    "stats_buy_box_sellers", "stats_offer_snapshot",
};

}  // namespace

namespace {

// One row per element of the product's list under `key`, made by
// `row_of(element, index)`; no rows when the key holds no list.
template <class RowOf>
nb::object list_rows(nb::handle product, nb::handle asin, PyObject* key, RowOf&& row_of) {
    q::require_dict(product, "product");
    q::require_str(asin, "asin");
    nb::list rows;
    nb::object elements = keepa::get(product, key);
    if (!PyList_Check(elements.ptr())) return rows;
    // The size is read again on each pass and the element is held by its own reference, because
    // row_of can run code that changes the list.
    for (Py_ssize_t i = 0; i < PyList_GET_SIZE(elements.ptr()); ++i) {
        nb::object element = nb::borrow(PyList_GET_ITEM(elements.ptr(), i));
        append(rows, row_of(element, nb::int_(i)));
    }
    return rows;
}

}  // namespace

// Ranks are worked out first, then joined to the offers by position. A liveOffersOrder of [2, 0]
// gives the ranks {2: 1, 0: 2}, so the offer at position 0 gets rank 2, the one at position 2 gets
// rank 1, and position 1 has no entry.
nb::object format_offer_rows(nb::handle product, nb::handle asin) {
    q::require_dict(product, "product");
    q::require_str(asin, "asin");
    const Names& n = names();
    nb::dict ranks;
    // Without a list of offers list_rows makes no rows, so the ranks would have no use and are not
    // built.
    if (PyList_Check(keepa::get(product, n.offers).ptr())) {
        // A later position of the same offer index replaces an earlier one.
        nb::object order = keepa::get(product, n.liveOffersOrder);
        if (PyList_Check(order.ptr()))
            for (Py_ssize_t i = 0; i < PyList_GET_SIZE(order.ptr()); ++i) {
                nb::object offer_index = nb::borrow(PyList_GET_ITEM(order.ptr(), i));
                keepa::set(ranks, offer_index.ptr(), nb::int_(i + 1));
            }
    }
    PyObject* const fields[] = {n.sellerId, n.condition, n.isFBA, n.isPrime, n.isAmazon, n.isMAP, n.shipsFromChina};
    return list_rows(product, asin, n.offers, [&](nb::handle offer, nb::handle index) {
        nb::dict row;
        keepa::set(row, n.asin, asin);
        keepa::set(row, n.offerIndex, index);
        // An entry that is not a dictionary has no fields to read. It is kept whole under its own
        // column, with just the ASIN and its index beside it.
        if (!PyDict_Check(offer.ptr())) {
            keepa::set(row, n.rawOffer, offer);
            return row;
        }
        keepa::set(row, n.liveOfferRank, keepa::get(ranks, index.ptr()));
        // Copied in the order of the array, which is also the order of these keys in the row.
        for (PyObject* field : fields) keepa::set(row, field, keepa::get(offer, field));
        keepa::set(row, n.offer, offer);
        return row;
    });
}

// The product's ASIN goes to parentAsin, since asin holds the variation's own. An entry that is
// not a dictionary still gives a row, with only the parent, the index and the raw value.
nb::object format_variation_rows(nb::handle product, nb::handle asin) {
    const Names& n = names();
    return list_rows(product, asin, n.variations, [&](nb::handle variation, nb::handle index) {
        nb::dict row;
        keepa::set(row, n.parentAsin, asin);
        keepa::set(row, n.variationIndex, index);
        if (PyDict_Check(variation.ptr())) {
            keepa::set(row, n.asin, keepa::get(variation, n.asin));
            keepa::set(row, n.image, keepa::get(variation, n.image));
            nb::object attributes = keepa::get(variation, n.attributes);
            keepa::set(row, n.attributesText, attributes_text(attributes));
            keepa::set(row, n.attributes, attributes);
        }
        keepa::set(row, n.variation, variation);
        return row;
    });
}

nb::object format_product_export(nb::handle rows, nb::handle site, nb::handle domain_id) {
    q::require_list(rows, "rows");
    q::require_str(site, "site");
    const Names& n = names();
    // Positions follow EXPORT_FIELDS: 0 to 3 have the names below, and 4 to 7 are filled from
    // stats_fields in that array's order. Reordering one of the three without the others would put
    // rows under the wrong field.
    nb::list tables[8];
    nb::list &products = tables[0], &history = tables[1], &offers = tables[2], &variations = tables[3];
    // Site and domain are the same for the whole call, so the currency is found once. Only the
    // history rows use it.
    nb::object currency = currency_for(site, domain_id);
    PyObject* const stats_fields[] = {n.price_type_rows, n.extreme_rows, n.buy_box_seller_rows, n.offer_snapshot_rows};
    // The list is walked live, as a for loop over it would be.
    for (Py_ssize_t i = 0; i < PyList_GET_SIZE(rows.ptr()); ++i) {
        nb::object item = nb::borrow(PyList_GET_ITEM(rows.ptr(), i));
        // Such an item gives a product row with the single field value and adds nothing to the
        // other seven tables.
        if (!PyDict_Check(item.ptr())) {
            nb::dict row;
            keepa::set(row, n.value, item);
            append(products, row);
            continue;
        }
        // Looked up in the module for each product, so a replacement of format_stats_for_product
        // takes effect here.
        nb::object stats_formatter = q::global(module(), "format_stats_for_product");
        nb::dict keywords;
        keywords["site"] = site;
        keywords["domain_id"] = domain_id;
        // Made before the product row, which takes the stats as an argument. The same object then
        // fills the four stats tables.
        nb::object stats = checked(PyObject_Call(stats_formatter.ptr(), nb::make_tuple(item).ptr(), keywords.ptr()));
        append(products, format_product_object(item, site, domain_id, stats));
        // Both format_offer_rows and format_variation_rows refuse an ASIN that is not a str, so
        // the value is turned into text once and shared by the row makers.
        nb::object asin = string_or_empty(keepa::get(item, n.asin));
        extend(history, format_csv_history_rows(item, asin, currency));
        extend(offers, format_offer_rows(item, asin));
        extend(variations, format_variation_rows(item, asin));
        // A product whose stats are None still has its other rows, but adds none to tables 4 to 7.
        if (!stats.is_none())
            for (int t = 0; t < 4; ++t) extend(tables[4 + t], checked(PyObject_GetAttr(stats.ptr(), stats_fields[t])));
    }
    nb::dict fields;
    // All eight tables are passed by keyword, empty ones included, so the record gets a list for
    // each field even when rows is empty.
    for (int t = 0; t < 8; ++t) fields[EXPORT_FIELDS[t]] = tables[t];
    nb::object record = q::global(module(), "FormattedProductExport");
    return checked(PyObject_Call(record.ptr(), nb::tuple().ptr(), fields.ptr()));
}

// Starts at 1 because field 0 is the product table, which supplies the main sheet's rows. Empty
// tables are left out: if only csv_history and offers have rows, the result has those two keys, in
// that order.
nb::object extra_sheets(nb::handle self) {
    nb::dict sheets;
    for (int t = 1; t < 8; ++t) {
        nb::object table = nb::getattr(self, EXPORT_FIELDS[t]);
        if (q::truthy(table)) sheets[EXPORT_FIELDS[t]] = table;
    }
    return sheets;
}

// Unlike extra_sheets, this keeps the product table and the empty ones. The values are the
// record's own tables, not copies.
nb::object export_to_dict(nb::handle self) {
    nb::dict out;
    for (const char* field : EXPORT_FIELDS) out[field] = nb::getattr(self, field);
    return out;
}

}  // namespace tarvel
