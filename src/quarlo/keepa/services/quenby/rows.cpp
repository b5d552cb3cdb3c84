// Rows read from one raw Keepa response: its main result list, and the
// spreadsheet rows that keep as many of its top-level fields as they can.
#include "quenby.hpp"

#include <array>

namespace quarlo::quenby {

namespace {

// The lists extract_rows tries once sellers has given nothing. The first key that holds a list
// wins, even when that list is empty.
constexpr std::array<const char*, 6> kMainListKeys = {"products", "asinList", "sellerIdList",
                                                      "lightningDeals", "trackings", "notifications"};
// The order in which primary_row_items looks for row items. It puts products ahead of sellers,
// while extract_rows asks for sellers first, so a response with both can give the two functions
// different sources.
constexpr std::array<const char*, 10> kPrimaryRowKeys = {"products", "sellers", "categories", "deals",
                                                         "bestSellersList", "asinList", "sellerIdList",
                                                         "lightningDeals", "trackings", "notifications"};

// The empty object that find returns for an absent key is accepted here and counts as no list, so
// callers need no separate presence test.
bool is_list(nb::handle v) { return v.is_valid() && PyList_Check(v.ptr()); }
bool is_dict(nb::handle v) { return v.is_valid() && PyDict_Check(v.ptr()); }

nb::object values_of(nb::handle dict) {
    nb::object out = nb::steal(PyDict_Values(dict.ptr()));
    if (!out.is_valid()) throw nb::python_error();
    return out;
}

nb::list one_item(nb::handle item) {
    nb::list out;
    out.append(item);
    return out;
}

// Tries the possible result keys in a fixed order and returns at the first one with the right
// shape, not the first with content. For {"products": [], "categories": {"1": {}}} the result is
// the empty products list, and categories is not reached. A list is returned as the response's own
// object, so changing it changes the response.
nb::object extract_rows(nb::handle payload) {
    require_dict(payload, "payload");
    nb::object sellers = find(payload, "sellers");
    if (is_list(sellers)) return sellers;
    if (is_dict(sellers)) return values_of(sellers);
    for (const char* key : kMainListKeys) {
        nb::object value = find(payload, key);
        if (is_list(value)) return value;
    }
    nb::object categories = find(payload, "categories");
    if (is_dict(categories)) return values_of(categories);
    nb::object deals = find(payload, "deals");
    if (is_dict(deals)) {
        // The inner list may sit under either key, and dr is preferred. When neither holds a list,
        // the whole deals dictionary becomes the single row.
        for (const char* key : {"dr", "deals"}) {
            nb::object inner = find(deals, key);
            if (is_list(inner)) return inner;
        }
        return one_item(deals);
    }
    nb::object best = find(payload, "bestSellersList");
    if (is_dict(best)) {
        nb::object asins = find(best, "asinList");
        if (is_list(asins)) return asins;
        return one_item(best);
    }
    nb::object total = find(payload, "totalResults");
    // Only an absent or None total is passed over. A total of 0 still gives the row
    // {"totalResults": 0}.
    if (total.is_valid() && !total.is_none()) {
        nb::dict row;
        row["totalResults"] = total;
        return one_item(row);
    }
    return nb::list();
}

// A list is used as it is, and anything that is neither list nor dict, such as the None of an
// absent key, yields no items. A deals or bestSellersList dict without its inner list falls
// through to its values, where extract_rows would keep the dict whole: {"deals": {"a": 1, "b": 2}}
// gives [1, 2] here and one row there.
nb::object rows_from_value(nb::handle key, nb::handle value) {
    if (PyList_Check(value.ptr())) return nb::borrow(value);
    if (!PyDict_Check(value.ptr())) return nb::list();
    if (equals(key, "deals")) {
        for (const char* inner_key : {"dr", "deals"}) {
            nb::object inner = find(value, inner_key);
            if (is_list(inner)) return inner;
        }
    } else if (equals(key, "bestSellersList")) {
        nb::object asins = find(value, "asinList");
        if (is_list(asins)) return asins;
    }
    return values_of(value);
}

nb::object rows_from_response_value(nb::handle key, nb::handle value) {
    require_str(key, "key");
    return rows_from_value(key, value);
}

nb::object primary_row_items(nb::handle payload) {
    require_dict(payload, "payload");
    // Looked up through the module once and then used for all keys, so a replacement made before
    // the call applies to the whole search.
    nb::object rows_from = name("_rows_from_response_value");
    for (const char* key : kPrimaryRowKeys) {
        nb::str k(key);
        nb::object items = rows_from(k, get(payload, key));
        // The function may have been replaced and return something other than a list, so the
        // length is asked for in the general way and its failure is passed on.
        Py_ssize_t count = PyObject_Length(items.ptr());
        if (count < 0) throw nb::python_error();
        // An empty result does not end the search, unlike in extract_rows: with an empty products
        // list and a filled asinList, the pair is asinList and its items.
        if (count > 0) return nb::make_tuple(k, items);
    }
    return nb::make_tuple(nb::none(), nb::list());
}

// The None test must stay first, since the comparisons after it are meant for str keys. Items of a
// source without a column of its own, such as a bare string inside products, go to "value".
const char* scalar_field(nb::handle key) {
    if (key.is_none()) return "value";
    if (equals(key, "sellerIdList")) return "sellerId";
    if (equals(key, "asinList") || equals(key, "bestSellersList")) return "asin";
    return "value";
}

nb::object scalar_item_field(nb::handle row_source_key) {
    require_optional_str(row_source_key, "row_source_key");
    return nb::str(scalar_field(row_source_key));
}

// Each item becomes one row on top of the other top-level fields. {"tokensLeft": 5, "asinList":
// ["A", "B"]} gives {"tokensLeft": 5, "rowSource": "asinList", "asin": "A"} and the same row with
// "B".
nb::object raw_response_to_export_rows(nb::handle payload) {
    require_dict(payload, "payload");
    nb::object pair = name("_primary_row_items")(payload);
    nb::object source = pair[0], items = pair[1];
    nb::list rows;
    Py_ssize_t count = PyObject_Length(items.ptr());
    if (count < 0) throw nb::python_error();
    // Without items the response itself is the only row. This copy is taken before any key is left
    // out, so it keeps searchInsights and the empty lists, and it has no rowSource.
    if (count == 0) {
        nb::object copy = nb::steal(PyDict_Copy(payload.ptr()));
        if (!copy.is_valid()) throw nb::python_error();
        rows.append(copy);
        return rows;
    }
    nb::dict base;
    {
        // The entries of a snapshot: comparing a key can run code that
        // changes the response.
        nb::object entries = nb::steal(PyDict_Items(payload.ptr()));
        if (!entries.is_valid()) throw nb::python_error();
        nb::str insights("searchInsights");
        for (Py_ssize_t i = 0; i < PyList_GET_SIZE(entries.ptr()); ++i) {
            PyObject* entry = PyList_GET_ITEM(entries.ptr(), i);
            PyObject* k = PyTuple_GET_ITEM(entry, 0);
            // The source key is left out because its items are the rows, and repeating it would
            // put the full list into every row. searchInsights is left out of the shared fields
            // too.
            int skip = PyObject_RichCompareBool(k, source.ptr(), Py_EQ);
            if (skip < 0) throw nb::python_error();
            if (!skip) {
                skip = PyObject_RichCompareBool(k, insights.ptr(), Py_EQ);
                if (skip < 0) throw nb::python_error();
            }
            if (!skip && PyDict_SetItem(base.ptr(), k, PyTuple_GET_ITEM(entry, 1)) < 0) throw nb::python_error();
        }
    }
    nb::str row_source("rowSource");
    nb::object field;  // asked for at the first item that is not a dictionary
    // A tuple of the items: what the loop reads cannot change under it.
    nb::object sequence = nb::steal(PySequence_Tuple(items.ptr()));
    if (!sequence.is_valid()) throw nb::python_error();
    Py_ssize_t n = PyTuple_GET_SIZE(sequence.ptr());
    PyObject* out = PyList_New(n);
    if (!out) throw nb::python_error();
    // Owns the list from before the first row is made, so a throw midway releases the list
    // together with the rows already in it.
    nb::object holder = nb::steal(out);
    for (Py_ssize_t i = 0; i < n; ++i) {
        PyObject* item = PyTuple_GET_ITEM(sequence.ptr(), i);
        // Each row gets its own shallow copy of the shared fields. Adding an item's fields leaves
        // the other rows alone, but nested values are the same objects in all of them.
        PyObject* row = PyDict_Copy(base.ptr());
        if (!row) throw nb::python_error();
        PyList_SET_ITEM(out, i, row);  // the list owns it from here
        // Set before the item is merged, so an item's own field wins over rowSource and over a
        // top-level field of the same name: a response timestamp of 1 and an item timestamp of 2
        // leave 2 in the row.
        if (PyDict_SetItem(row, row_source.ptr(), source.ptr()) < 0) throw nb::python_error();
        // The source is the same for all items, so one lookup serves the whole loop. When every
        // item is a dictionary, the function is not called at all.
        if (!PyDict_Check(item) && !field.is_valid()) field = name("_scalar_item_field")(source);
        int failed = PyDict_Check(item) ? PyDict_Update(row, item) : PyDict_SetItem(row, field.ptr(), item);
        if (failed < 0) throw nb::python_error();
    }
    return holder;
}

}  // namespace

void bind_rows(nb::module_& m) {
    m.def("extract_rows", &extract_rows, arg("payload"), "从 Keepa 原始响应中提取主要结果列表。");
    m.def("raw_response_to_export_rows", &raw_response_to_export_rows, arg("payload"),
          "将 Keepa 原始响应转换成 XLSX 行，尽量保留 API 返回的全部顶层 JSON 字段。");
    m.def("_primary_row_items", &primary_row_items, arg("payload"),
          "The first response key, in row-source order, that yields items, with those items.");
    m.def("_rows_from_response_value", &rows_from_response_value, arg("key"), arg("value"),
          "The items one top-level response value yields as a row source.");
    m.def("_scalar_item_field", &scalar_item_field, arg("row_source_key"),
          "The column that holds an item which is not a dictionary.");
}

}  // namespace quarlo::quenby
