// Keepa value conversions: numbers, money, dates, texts and the currency of
// a site or domain, each with the interpreter's own number semantics.
#include "tarvel.hpp"

#include <charconv>
#include <cmath>

namespace q = quarlo;

namespace tarvel {

// Turns raw Keepa values into the objects the rows carry: numbers, money, dates, texts, currency
// records and series configurations. Number parsing and time checks are handed to the shared keepa
// helpers, while rounding, scaling and formatting happen here. Money runs through Currency::money,
// which parses the value, reads the decimals once per Currency and then picks an integer, a scaled
// float or the interpreter's own arithmetic. Currency and series tables are looked up in the
// module at each call, so a replaced table takes effect on the next one.
nb::object suffixed(nb::handle field, const char* suffix) { return keepa::concat(field, suffix); }

nb::object parse_number(nb::handle value) { return keepa::number_or_none(value.ptr()); }

nb::object parse_int(nb::handle value) { return keepa::parse_int(value.ptr()); }

bool is_valid_keepa_time(nb::handle value) { return keepa::is_valid_keepa_time(value.ptr()); }

void add_keepa_time_fields(nb::handle row, nb::handle field) { keepa::add_keepa_time_fields(module(), row, field); }

double round_decimal(double x, int digits) {
    if (!std::isfinite(x)) return x;  // round() gives infinities and NaN back unchanged
    // Fixed notation with `digits` decimals is correctly rounded from the
    // exact binary value, exact ties to the even digit, as round() is.
    char buffer[400];
    // The longest text is a sign, 309 digits, a point and 22 decimals, 333 characters, so 400
    // bytes suffice. With 2 digits 2.675 becomes "2.67", because the stored double lies just below
    // the tie.
    auto written = std::to_chars(buffer, buffer + sizeof buffer, x, std::chars_format::fixed, digits);
    double rounded = x;
    std::from_chars(buffer, written.ptr, rounded);
    return rounded;
}

// Exact ints and floats are compared without calling Python; subclasses and other types go through
// rich comparison, so their own __eq__ decides.
bool equals_minus_one(PyObject* value) {
    if (PyLong_CheckExact(value)) {
        int overflow = 0;
        long long whole = PyLong_AsLongLongAndOverflow(value, &overflow);
        // The conversion also returns -1 when the int does not fit, so without the overflow test
        // 10**30 would pass for -1.
        return !overflow && whole == -1;
    }
    if (PyFloat_CheckExact(value)) return PyFloat_AS_DOUBLE(value) == -1.0;
    nb::object r = checked(PyObject_RichCompare(value, names().minus_one, Py_EQ));
    return q::truthy(r);
}

nb::object text_form(nb::handle value) {
    if (PyUnicode_Check(value.ptr())) return nb::borrow(value);
    return checked(PyObject_Str(value.ptr()));
}

// ---------------------------------------------------------------------------
// Money

nb::handle Currency::code() {
    // The handle returned is borrowed from code_, so it is valid only while this Currency lives;
    // the record itself must be kept alive by the caller.
    if (!code_.is_valid()) code_ = checked(PyObject_GetAttr(record_.ptr(), names().code));
    return code_;
}

nb::handle Currency::decimals_object() {
    if (!decimals_.is_valid()) {
        decimals_ = checked(PyObject_GetAttr(record_.ptr(), names().decimals));
        if (PyLong_CheckExact(decimals_.ptr())) {
            int overflow = 0;
            long d = PyLong_AsLongAndOverflow(decimals_.ptr(), &overflow);
            // small_ stays false for a bool, a negative, a huge or a non-int value, which sends
            // money to money_slow. The upper limit is the last index of POWERS_OF_TEN.
            small_ = !overflow && d >= 0 && d <= 22;
            decimals_value_ = d;
        }
    }
    return decimals_;
}

namespace {

// A double holds powers of ten exactly up to 10**22, so dividing by an entry rounds just once, in
// the division itself.
constexpr double POWERS_OF_TEN[] = {1e0,  1e1,  1e2,  1e3,  1e4,  1e5,  1e6,  1e7,  1e8,  1e9,  1e10, 1e11,
                                    1e12, 1e13, 1e14, 1e15, 1e16, 1e17, 1e18, 1e19, 1e20, 1e21, 1e22};

// Below this an integral amount divided by 10**k (k <= digits) is already
// the nearest double to a decimal of at most `digits` decimals, which is
// what round() gives back: no decimal text is needed.
constexpr double EXACT_INTEGRAL_LIMIT = 1099511627776.0;  // 2**40

// power indexes the table unchecked, so callers must keep it within 0..22. scaled(1999, 2, 2)
// returns 19.99 at once; scaled(1234, 2, 1) has fewer digits than powers and rounds 12.34 to 12.3.
double scaled(double number, int power, int digits) {
    double quotient = number / POWERS_OF_TEN[power];
    if (std::fabs(number) < EXACT_INTEGRAL_LIMIT && number == std::trunc(number) && power <= digits)
        return quotient;
    return round_decimal(quotient, digits);
}

// number / 10 ** decimals, then int() or round(), through the interpreter
// for decimals outside 0..22.
nb::object money_slow(double number, nb::handle decimals) {
    nb::object ten = nb::int_(10);
    nb::object power = checked(PyNumber_Power(ten.ptr(), decimals.ptr(), Py_None));
    nb::object num = checked(PyFloat_FromDouble(number));
    nb::object quotient = checked(PyNumber_TrueDivide(num.ptr(), power.ptr()));
    nb::object zero = nb::int_(0);
    nb::object is_zero = checked(PyObject_RichCompare(decimals.ptr(), zero.ptr(), Py_EQ));
    // A zero arrives here only as something other than an exact int, such as False. int() is
    // needed because round() with 0 digits would give a float.
    if (q::truthy(is_zero)) return checked(PyNumber_Long(quotient.ptr()));
    return q::import_attr("builtins", "round")(quotient, decimals);
}

}  // namespace

// The result is None for an unreadable value or -1, an int for 0 decimals and otherwise a float:
// 1999 gives 19.99 with 2 decimals and 1999 with none.
nb::object Currency::money(PyObject* value) {
    std::optional<double> number = keepa::parse_number(value);
    if (!number || *number == -1.0) return nb::none();  // -1 stands for no value
    // This call sets small_ and decimals_value_, so it must precede both tests below. It follows
    // the check for no value, which therefore never reads the record.
    decimals_object();
    if (!small_) return money_slow(*number, decimals_);
    if (decimals_value_ == 0) {
        // int(number / 1): exact for integral amounts up to 2**53
        double whole = *number;
        if (std::fabs(whole) < 9007199254740992.0 && whole == std::trunc(whole))
            return checked(PyLong_FromLongLong(static_cast<long long>(whole)));
        // A fraction is cut toward zero, 7.9 to 7; an infinity or NaN raises the interpreter's own
        // error.
        return checked(PyLong_FromDouble(whole));
    }
    int d = static_cast<int>(decimals_value_);
    return checked(PyFloat_FromDouble(scaled(*number, d, d)));
}

nb::object format_money(nb::handle value, nb::handle currency) { return Currency(currency).money(value.ptr()); }

// round(number / 10 ** power, digits) for the dimension and weight fields.
nb::object scaled_number(double number, int power, int digits) {
    return checked(PyFloat_FromDouble(scaled(number, power, digits)));
}

// ---------------------------------------------------------------------------
// Dates and texts

nb::object format_date_int(nb::handle value) {
    // The digit count sets the precision: "2023" stays as it is, "202305" becomes "2023-05" and
    // "20230517" becomes "2023-05-17".
    const Names& n = names();
    nb::object text;
    if (value.is_none()) {
        return nb::none();
    }
    nb::object raw = checked(PyObject_Str(value.ptr()));
    text = checked(PyObject_CallMethodNoArgs(raw.ptr(), n.strip));
    if (PyUnicode_GET_LENGTH(text.ptr()) == 0 || PyUnicode_CompareWithASCIIString(text.ptr(), "-1") == 0 ||
        PyUnicode_CompareWithASCIIString(text.ptr(), "0") == 0)
        return nb::none();
    nb::object match = checked(PyObject_CallMethod(n.date_pattern, "fullmatch", "O", text.ptr()));
    if (match.is_none()) return nb::none();
    Py_ssize_t length = PyUnicode_GET_LENGTH(text.ptr());
    if (length == 4) return text;
    if (length == 6) {
        nb::object year = checked(PyUnicode_Substring(text.ptr(), 0, 4));
        nb::object month = checked(PyUnicode_Substring(text.ptr(), 4, 6));
        return checked(PyUnicode_FromFormat("%U-%U", year.ptr(), month.ptr()));
    }
    // Only eight digits get this far, since the pattern admits 4, 6 or 8. An impossible day such
    // as 20230230 raises ValueError and yields None; other exceptions pass on.
    PyObject* parsed = PyObject_CallFunctionObjArgs(n.strptime, text.ptr(), n.date_format, nullptr);
    if (!parsed) {
        if (!PyErr_ExceptionMatches(PyExc_ValueError)) throw nb::python_error();
        PyErr_Clear();
        return nb::none();
    }
    nb::object moment = nb::steal(parsed);
    nb::object date = checked(PyObject_CallMethod(moment.ptr(), "date", nullptr));
    return checked(PyObject_CallMethod(date.ptr(), "isoformat", nullptr));
}

// Only None becomes the empty text: 0 gives "0" and False gives "False".
nb::object string_or_empty(nb::handle value) {
    if (value.is_none()) return nb::borrow(names().empty);
    return text_form(value);
}

// The first of equal items stays and the order is kept. Equality is that of a Python set, so 1 and
// 1.0 count as one item, and an unhashable item raises TypeError.
nb::object unique(nb::handle values) {
    q::require_list(values, "values");
    nb::object seen = checked(PySet_New(nullptr));
    nb::list out;
    for (Py_ssize_t i = 0; i < PyList_GET_SIZE(values.ptr()); ++i) {
        // The item is held by a reference of its own, because hashing or comparing it can run
        // Python code that changes the list.
        nb::object item = nb::borrow(PyList_GET_ITEM(values.ptr(), i));
        int known = PySet_Contains(seen.ptr(), item.ptr());
        if (known < 0) throw nb::python_error();
        if (known) continue;
        if (PySet_Add(seen.ptr(), item.ptr()) < 0) throw nb::python_error();
        out.append(item);
    }
    return out;
}

// ---------------------------------------------------------------------------
// Currency choice

nb::object currency_for(nb::handle site, nb::handle domain_id) {
    q::require_str(site, "site");
    nb::object domain = keepa::parse_int(domain_id.ptr());
    // The site counts only when the domain id does not parse. An id that parses but is not in the
    // table goes to the USD default below, not back to the site.
    if (domain.is_none()) {
        nb::object code = PyUnicode_GET_LENGTH(site.ptr()) ? nb::borrow(site) : nb::object(nb::str("US"));
        domain = keepa::site_domain(module(), code);
    }
    nb::object table = q::global(module(), "DOMAIN_CURRENCY");
    nb::object entry = checked(PyObject_CallMethod(table.ptr(), "get", "O", domain.ptr()));
    if (!entry.is_none()) return entry;
    return q::global(module(), "CurrencyConfig")(nb::str("USD"), 2);
}

// ---------------------------------------------------------------------------
// Series configurations

namespace {

struct KindName {
    const char* text;
    Kind kind;
};
// "value" needs no entry: a text that matches none of these, or a kind that is no text, falls
// through to Kind::value.
constexpr KindName KINDS[] = {
    {"price", Kind::price}, {"shipping_price", Kind::shipping_price}, {"rank", Kind::rank},
    {"count", Kind::count}, {"event", Kind::event},                   {"rating", Kind::rating},
};

}  // namespace

Kind kind_of(nb::handle kind_text) {
    if (PyUnicode_Check(kind_text.ptr()))
        for (const KindName& k : KINDS)
            if (PyUnicode_CompareWithASCIIString(kind_text.ptr(), k.text) == 0) return k.kind;
    return Kind::value;
}

Series series_of(nb::handle config) {
    const Names& n = names();
    Series s;
    s.name = checked(PyObject_GetAttr(config.ptr(), n.name));
    // The text is kept beside the enum because unknown kinds all collapse to Kind::value and could
    // not be told apart afterwards.
    s.kind_text = checked(PyObject_GetAttr(config.ptr(), n.kind));
    s.kind = kind_of(s.kind_text);
    nb::object size_attr = checked(PyObject_GetAttr(config.ptr(), n.tuple_size));
    nb::object size = q::to_int(size_attr, "tuple_size");
    s.tuple_size = PyLong_AsSsize_t(size.ptr());
    // -1 is both the error mark and a possible size, so only a pending exception tells a failure.
    if (s.tuple_size == -1 && PyErr_Occurred()) throw nb::python_error();
    return s;
}

Series series_for(Py_ssize_t index) {
    nb::object table = q::global(module(), "CSV_SERIES");
    nb::object key = checked(PyLong_FromSsize_t(index));
    nb::object config = checked(PyObject_CallMethod(table.ptr(), "get", "O", key.ptr()));
    if (config.is_none()) {
        nb::object name = checked(PyUnicode_FromFormat("CSV_%zd", index));
        config = q::global(module(), "CsvSeriesConfig")(name, nb::str("value"), 2);
    }
    return series_of(config);
}

}  // namespace tarvel
