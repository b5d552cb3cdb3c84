// CSV history rows: one flat row per data point of a product's csv history.
//
// The hottest path of the formatter: a product carries tens of thousands of
// points. Rows are presized dicts filled with interned keys; the
// conversions read exact ints without a detour through float objects, and
// only the host's three time conversions are calls into Python.
#include "tarvel.hpp"

#include <cmath>

namespace q = quarlo;

namespace tarvel {

namespace {

// Keys a row holds at most: 5 base, 3 times, value and 4 kind keys,
// 2 shipping keys and the reliability marker.
constexpr Py_ssize_t MAX_ROW_KEYS = 16;

bool is_ebay_series(Py_ssize_t index) { return index == 28 || index == 29; }

// The per-call context: the currency and the conversions, read once.
struct Context {
    Currency currency;
    keepa::TimeConversions times;
    PyObject* time_keys[3];

    Context(nb::handle record, nb::handle module) : currency(record), times(module) {
        const Names& n = names();
        time_keys[0] = n.unixSeconds;
        time_keys[1] = n.unixMilliseconds;
        time_keys[2] = n.utc;
    }
};

PyObject* new_row() {
    PyObject* row = _PyDict_NewPresized(MAX_ROW_KEYS);
    if (!row) throw nb::python_error();
    return row;
}

void put(PyObject* row, PyObject* key, PyObject* value) {
    if (PyDict_SetItem(row, key, value) < 0) throw nb::python_error();
}

// Keys 1 to 8 of a history row.
void fill_base(PyObject* row, PyObject* asin, PyObject* index, const Series& series, PyObject* time,
               const keepa::TimeConversions& times, PyObject* const time_keys[3]) {
    const Names& n = names();
    put(row, n.asin, asin);
    put(row, n.csvIndex, index);
    put(row, n.csvName, series.name.ptr());
    put(row, n.valueKind, series.kind_text.ptr());
    put(row, n.keepaTime, time);
    if (keepa::is_valid_keepa_time(time)) times.write(row, time, time_keys);
}

nb::object float_or_none(std::optional<double> number) {
    return number ? checked(PyFloat_FromDouble(*number)) : nb::none();
}

// `value` and the keys of the series' kind.
void fill_value(PyObject* row, PyObject* value, Kind kind, Currency& currency) {
    const Names& n = names();
    put(row, n.value, value);
    switch (kind) {
        case Kind::price:
        case Kind::shipping_price:
            put(row, n.price, value);
            put(row, n.priceAmount, currency.money(value).ptr());
            put(row, n.currencyCode, currency.code().ptr());
            put(row, n.currencyDecimals, currency.decimals_object().ptr());
            break;
        case Kind::rating: {
            put(row, n.ratingX10, value);
            std::optional<double> number = keepa::parse_number(value);
            if (number && *number < 0) number.reset();
            if (number) *number /= 10;
            put(row, n.rating, float_or_none(number).ptr());
            break;
        }
        case Kind::rank:
            put(row, n.rank, equals_minus_one(value) ? Py_None : value);
            break;
        case Kind::count:
            put(row, n.count, equals_minus_one(value) ? Py_None : value);
            break;
        case Kind::event: {
            std::optional<double> number = keepa::parse_number(value);
            if (!number) break;
            put(row, n.fetchedOfferCount, checked(PyFloat_FromDouble(std::fabs(*number))).ptr());
            put(row, n.hasMoreOffers, *number < 0 ? Py_True : Py_False);
            break;
        }
        case Kind::value:
            break;
    }
}

void fill_shipping(PyObject* row, PyObject* shipping, Currency& currency) {
    const Names& n = names();
    put(row, n.shipping, shipping);
    put(row, n.shippingAmount, currency.money(shipping).ptr());
}

// The rows of one series, appended to `out`.
void series_rows(PyObject* out, PyObject* asin, Py_ssize_t index, nb::handle series_list, Context& context) {
    Series series = series_for(index);
    q::require_list(series_list, "series");
    if (series.tuple_size == 0) {
        PyErr_SetString(PyExc_ValueError, "range() arg 3 must not be zero");
        throw nb::python_error();
    }
    if (series.tuple_size < 0) return;
    // The points are cut from a snapshot, as slicing the series first would.
    nb::object points = checked(PyList_GetSlice(series_list.ptr(), 0, PyList_GET_SIZE(series_list.ptr())));
    nb::object index_object = checked(PyLong_FromSsize_t(index));
    const Py_ssize_t size = PyList_GET_SIZE(points.ptr());
    const Py_ssize_t step = series.tuple_size;
    const bool shipping = step == 3;
    const bool ebay = is_ebay_series(index);
    const Names& n = names();
    for (Py_ssize_t start = 0; start < size; start += step) {
        Py_ssize_t entries = std::min(step, size - start);
        PyObject* const* point = reinterpret_cast<PyListObject*>(points.ptr())->ob_item + start;
        nb::object row = nb::steal(new_row());
        fill_base(row.ptr(), asin, index_object.ptr(), series, point[0], context.times, context.time_keys);
        if (entries >= 2) fill_value(row.ptr(), point[1], series.kind, context.currency);
        if (shipping && entries >= 3) fill_shipping(row.ptr(), point[2], context.currency);
        if (ebay) put(row.ptr(), n.sourceReliability, n.low);
        if (PyList_Append(out, row.ptr()) < 0) throw nb::python_error();
    }
}

}  // namespace

nb::object format_csv_history_rows(nb::handle product, nb::handle asin, nb::handle currency) {
    q::require_dict(product, "product");
    q::require_str(asin, "asin");
    nb::object out = checked(PyList_New(0));
    nb::object csv = keepa::get(product, names().csv);
    if (!PyList_Check(csv.ptr())) return out;
    Context context(currency, module());
    // The csv list is walked live, as enumerate() would.
    for (Py_ssize_t index = 0; index < PyList_GET_SIZE(csv.ptr()); ++index) {
        nb::object series = nb::borrow(PyList_GET_ITEM(csv.ptr(), index));
        if (!PyList_Check(series.ptr()) || PyList_GET_SIZE(series.ptr()) == 0) continue;
        series_rows(out.ptr(), asin.ptr(), index, series, context);
    }
    return out;
}

nb::object iter_series_values(nb::handle series, nb::handle tuple_size) {
    q::require_list(series, "series");
    nb::object size_object = q::to_int(tuple_size, "tuple_size");
    Py_ssize_t step = PyLong_AsSsize_t(size_object.ptr());
    if (step == -1 && PyErr_Occurred()) throw nb::python_error();
    if (step == 0) {
        PyErr_SetString(PyExc_ValueError, "range() arg 3 must not be zero");
        throw nb::python_error();
    }
    nb::list points;
    for (Py_ssize_t start = 0; step > 0 && start < PyList_GET_SIZE(series.ptr()); start += step)
        points.append(checked(PyList_GetSlice(series.ptr(), start, start + step)));
    return std::move(points);
}

nb::object base_history_row(nb::handle asin, nb::handle csv_index, nb::handle config, nb::handle keepa_time) {
    q::require_str(asin, "asin");
    if (!PyLong_Check(csv_index.ptr())) q::raise_type_error("csv_index", "int", csv_index);
    Series series;
    series.name = checked(PyObject_GetAttr(config.ptr(), names().name));
    series.kind_text = checked(PyObject_GetAttr(config.ptr(), names().kind));
    keepa::TimeConversions times(module());
    const Names& n = names();
    PyObject* const keys[3] = {n.unixSeconds, n.unixMilliseconds, n.utc};
    nb::object row = nb::steal(new_row());
    fill_base(row.ptr(), asin.ptr(), csv_index.ptr(), series, keepa_time.ptr(), times, keys);
    return row;
}

void apply_csv_value(nb::handle row, nb::handle value, nb::handle config, nb::handle currency) {
    q::require_dict(row, "row");
    Currency c(currency);
    nb::object kind = checked(PyObject_GetAttr(config.ptr(), names().kind));
    fill_value(row.ptr(), value.ptr(), kind_of(kind), c);
}

}  // namespace tarvel
