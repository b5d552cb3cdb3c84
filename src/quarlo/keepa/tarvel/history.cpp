// CSV history rows: one flat row per data point of a product's csv history.
//
// The hottest path of the formatter: a product carries tens of thousands of
// points. Every row of a series has one of a few key layouts, so each
// layout is built once per series as a template dict holding the series'
// constant values, and a row is a copy of its template (one block copy of
// the key table) with the point's own values put in place. The copies have
// exactly the keys of the row, so they take no more memory than a row built
// key by key. The conversions read exact ints without a detour through
// float objects; only the host's three time conversions call into Python.
#include "tarvel.hpp"

#include <cmath>

namespace q = quarlo;

namespace tarvel {

namespace {

bool is_ebay_series(Py_ssize_t index) { return index == 28 || index == 29; }

void put(PyObject* row, PyObject* key, PyObject* value) {
    if (PyDict_SetItem(row, key, value) < 0) throw nb::python_error();
}

void put_new(PyObject* row, PyObject* key, PyObject* value) { keepa::set_new(row, key, value); }

PyObject* float_or_none(std::optional<double> number) {
    if (!number) return Py_NewRef(Py_None);
    PyObject* f = PyFloat_FromDouble(*number);
    if (!f) throw nb::python_error();
    return f;
}

// The keys of the value's kind. `number` is the value as parse_number reads
// it, for the rating and event kinds; the currency's code and decimals are
// written when `currency_keys` is set (the row templates hold them already).
void fill_kind(PyObject* r, PyObject* value, Kind kind, std::optional<double> number, Currency& currency,
               bool currency_keys) {
    const Names& n = names();
    switch (kind) {
        case Kind::price:
        case Kind::shipping_price:
            put(r, n.price, value);
            put(r, n.priceAmount, currency.money(value).ptr());
            if (currency_keys) {
                put(r, n.currencyCode, currency.code().ptr());
                put(r, n.currencyDecimals, currency.decimals_object().ptr());
            }
            break;
        case Kind::rating:
            put(r, n.ratingX10, value);
            if (number && *number < 0) number.reset();
            if (number) *number /= 10;
            put_new(r, n.rating, float_or_none(number));
            break;
        case Kind::rank:
            put(r, n.rank, equals_minus_one(value) ? Py_None : value);
            break;
        case Kind::count:
            put(r, n.count, equals_minus_one(value) ? Py_None : value);
            break;
        case Kind::event:
            if (!number) break;
            put_new(r, n.fetchedOfferCount, float_or_none(std::fabs(*number)));
            put(r, n.hasMoreOffers, *number < 0 ? Py_True : Py_False);
            break;
        case Kind::value:
            break;
    }
}

bool reads_number(Kind kind) { return kind == Kind::event || kind == Kind::rating; }

// What follows a row's time stamp.
enum Tail {
    no_value,       // a trailing time stamp alone
    value_keys,     // `value` and the keys of its kind
    shipping_keys,  // the same, then `shipping` and `shippingAmount`
    bare_value,     // `value` alone: an event value that does not read as a number
};
constexpr int LAYOUTS = 8;  // with and without the three times

int layout_of(bool time_valid, Tail tail) { return (time_valid ? 4 : 0) | tail; }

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

// The rows of one series and the templates of their layouts.
class SeriesRows {
public:
    SeriesRows(PyObject* asin, Py_ssize_t index, Series series, Context& context)
        : asin_(asin), index_(checked(PyLong_FromSsize_t(index))), ebay_(is_ebay_series(index)),
          series_(std::move(series)), context_(context) {}

    // The row of one data point of `entries` elements (1 to tuple size).
    nb::object row(PyObject* const* point, Py_ssize_t entries) {
        PyObject* time = point[0];
        bool time_valid = keepa::is_valid_keepa_time(time);
        Tail tail = no_value;
        std::optional<double> number;
        if (entries >= 2) {
            tail = series_.tuple_size == 3 && entries >= 3 ? shipping_keys : value_keys;
            if (reads_number(series_.kind)) number = keepa::parse_number(point[1]);
            if (series_.kind == Kind::event && !number) tail = bare_value;
        }
        nb::object row = checked(PyDict_Copy(layout(time_valid, tail)));
        PyObject* r = row.ptr();
        const Names& n = names();
        put(r, n.keepaTime, time);
        if (time_valid) context_.times.write(r, time, context_.time_keys);
        if (tail == no_value) return row;
        PyObject* value = point[1];
        put(r, n.value, value);
        if (tail != bare_value) fill_kind(r, value, series_.kind, number, context_.currency, false);
        if (tail == shipping_keys) {
            put(r, n.shipping, point[2]);
            put(r, n.shippingAmount, context_.currency.money(point[2]).ptr());
        }
        return row;
    }

private:
    // The template of a layout: the row's keys in their order, with the
    // series' constant values and None where each point puts its own.
    PyObject* layout(bool time_valid, Tail tail) {
        nb::object& t = templates_[layout_of(time_valid, tail)];
        if (t.is_valid()) return t.ptr();
        const Names& n = names();
        t = checked(PyDict_New());
        PyObject* r = t.ptr();
        put(r, n.asin, asin_);
        put(r, n.csvIndex, index_.ptr());
        put(r, n.csvName, series_.name.ptr());
        put(r, n.valueKind, series_.kind_text.ptr());
        put(r, n.keepaTime, Py_None);
        if (time_valid)
            for (PyObject* key : context_.time_keys) put(r, key, Py_None);
        if (tail != no_value) put(r, n.value, Py_None);
        if (tail == value_keys || tail == shipping_keys) {
            switch (series_.kind) {
                case Kind::price:
                case Kind::shipping_price:
                    put(r, n.price, Py_None);
                    put(r, n.priceAmount, Py_None);
                    put(r, n.currencyCode, context_.currency.code().ptr());
                    put(r, n.currencyDecimals, context_.currency.decimals_object().ptr());
                    break;
                case Kind::rating:
                    put(r, n.ratingX10, Py_None);
                    put(r, n.rating, Py_None);
                    break;
                case Kind::rank:
                    put(r, n.rank, Py_None);
                    break;
                case Kind::count:
                    put(r, n.count, Py_None);
                    break;
                case Kind::event:
                    put(r, n.fetchedOfferCount, Py_None);
                    put(r, n.hasMoreOffers, Py_None);
                    break;
                case Kind::value:
                    break;
            }
        }
        if (tail == shipping_keys) {
            put(r, n.shipping, Py_None);
            put(r, n.shippingAmount, Py_None);
        }
        if (ebay_) put(r, n.sourceReliability, n.low);
        t = keepa::sharing_keys(t);
        return t.ptr();
    }

    PyObject* asin_;
    nb::object index_;
    bool ebay_;
    Series series_;
    Context& context_;
    nb::object templates_[LAYOUTS];
};

// The rows of one series, appended to `out`.
void series_rows(PyObject* out, PyObject* asin, Py_ssize_t index, nb::handle series_list, Context& context) {
    Series series = series_for(index);
    q::require_list(series_list, "series");
    Py_ssize_t step = series.tuple_size;
    if (step == 0) {
        PyErr_SetString(PyExc_ValueError, "range() arg 3 must not be zero");
        throw nb::python_error();
    }
    if (step < 0) return;
    // The points are cut from a snapshot, as slicing the series first would.
    nb::object points = checked(PyList_GetSlice(series_list.ptr(), 0, PyList_GET_SIZE(series_list.ptr())));
    const Py_ssize_t size = PyList_GET_SIZE(points.ptr());
    PyObject* const* items = reinterpret_cast<PyListObject*>(points.ptr())->ob_item;
    SeriesRows rows(asin, index, std::move(series), context);
    for (Py_ssize_t start = 0; start < size; start += step) {
        nb::object row = rows.row(items + start, std::min(step, size - start));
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
    return points;
}

nb::object base_history_row(nb::handle asin, nb::handle csv_index, nb::handle config, nb::handle keepa_time) {
    q::require_str(asin, "asin");
    if (!PyLong_Check(csv_index.ptr())) q::raise_type_error("csv_index", "int", csv_index);
    const Names& n = names();
    nb::object row = checked(PyDict_New());
    PyObject* r = row.ptr();
    put(r, n.asin, asin.ptr());
    put(r, n.csvIndex, csv_index.ptr());
    put_new(r, n.csvName, PyObject_GetAttr(config.ptr(), n.name));
    put_new(r, n.valueKind, PyObject_GetAttr(config.ptr(), n.kind));
    put(r, n.keepaTime, keepa_time.ptr());
    if (keepa::is_valid_keepa_time(keepa_time.ptr())) {
        PyObject* const keys[3] = {n.unixSeconds, n.unixMilliseconds, n.utc};
        keepa::TimeConversions(module()).write(r, keepa_time.ptr(), keys);
    }
    return row;
}

void apply_csv_value(nb::handle row, nb::handle value, nb::handle config, nb::handle currency) {
    q::require_dict(row, "row");
    Currency c(currency);
    Kind kind = kind_of(checked(PyObject_GetAttr(config.ptr(), names().kind)));
    put(row.ptr(), names().value, value.ptr());
    std::optional<double> number;
    if (reads_number(kind)) number = keepa::parse_number(value.ptr());
    fill_kind(row.ptr(), value.ptr(), kind, number, c, true);
}

}  // namespace tarvel
