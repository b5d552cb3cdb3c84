// Cycle filters (the time window of a table query) and report days.
#include "payloads.hpp"

namespace q = quarlo;

namespace xiyou {

namespace {

// A date becomes text such as "2024-05-01", the form the request bodies carry.
nb::object iso(nb::handle day) { return call<"isoformat">(day); }

nb::dict period(nb::handle start, nb::handle end) {
    nb::dict p;
    p[lit<"startDate">()] = start;
    p[lit<"endDate">()] = end;
    return p;
}

// start and end are themselves periods with a startDate and an endDate, not single days. A window
// from February to April thus has February's first and last day as startCycle and April's as
// endCycle.
nb::dict cycle_filter(nb::handle cycle, nb::handle period_word, nb::handle start, nb::handle end) {
    nb::dict f;
    f[lit<"cycle">()] = cycle;
    f[lit<"period">()] = period_word;
    f[lit<"startCycle">()] = start;
    f[lit<"endCycle">()] = end;
    return f;
}

// Strictly later, so equal dates pass and a window of a single day or month is allowed. A negative
// result means the comparison raised.
bool later(nb::handle a, nb::handle b) {
    int r = PyObject_RichCompareBool(a.ptr(), b.ptr(), Py_GT);
    if (r < 0) throw nb::python_error();
    return r == 1;
}

nb::object days(long n) { return nb::handle(state().timedelta)(nb::arg("days") = n); }

// "YYYY-MM" or "YYYY-MM-DD": the parts between dashes read as int() reads
// them, then made into a date. Number parts too large for a date are
// refused like any other malformed text rather than escaping as
// OverflowError.
nb::object parse_date(nb::handle value, size_t parts_wanted, const char* prefix, const char* suffix) {
    q::require_str(value, "value");
    // A lambda, so the text is put together only when the value is refused. It shows the value as
    // given, before stripping.
    auto message = [&] { return concat({nb::str(prefix), value, nb::str(suffix)}); };
    // With -1 there is no limit on splits, so surplus parts are counted and refused: "2024-05-01"
    // gives three parts and fails as a month, and a leading dash adds an empty part.
    nb::object parts = nb::steal(PyUnicode_Split(strip(value).ptr(), lit<"-">().ptr(), -1));
    if (!parts.is_valid()) throw nb::python_error();
    if (static_cast<size_t>(PyList_GET_SIZE(parts.ptr())) != parts_wanted) refuse(message());
    try {
        // The items are borrowed from parts, which must stay alive until the date is made. Reading
        // them as int() does means "2024-5" is accepted just like "2024-05".
        nb::object year = to_int(nb::handle(PyList_GET_ITEM(parts.ptr(), 0)));
        nb::object month = to_int(nb::handle(PyList_GET_ITEM(parts.ptr(), 1)));
        // A month has no day part and is anchored on its first day, so two parsed months can be
        // compared directly as dates.
        nb::object day = parts_wanted == 3 ? to_int(nb::handle(PyList_GET_ITEM(parts.ptr(), 2))) : nb::int_(1);
        return nb::handle(state().date)(year, month, day);
    } catch (nb::python_error& e) {
        // Month 13 or an empty part ends up here as ValueError and is refused with the original
        // error as its cause. Other exceptions pass through unchanged.
        if (!e.matches(PyExc_ValueError) && !e.matches(PyExc_OverflowError)) throw;
        refuse_from(message(), e);
    }
}

}  // namespace

// The dates stay empty because the period word "last7days" names the window.
nb::object default_cycle_filter() {
    nb::object none = lit<"">();
    return cycle_filter(lit<"daily">(), lit<"last7days">(), period(none, none), period(none, none));
}

// Picks the window in this order: default, monthly preset, custom months, refusal. The word is
// stripped but not lowercased, so "1m" matches a preset and "1M" is refused.
nb::object keyword_cycle_filter(nb::handle params) {
    q::require_dict(params, "params");
    nb::object word = optional_text(get<"cycle_period">(params));
    nb::object start_month = optional_text(get<"start_month">(params));
    nb::object end_month = optional_text(get<"end_month">(params));
    if (word.is_none() && start_month.is_none() && end_month.is_none()) return default_cycle_filter();
    // Two months without a period word count as a custom range, so callers may leave out
    // cycle_period.
    if (word.is_none() && !start_month.is_none() && !end_month.is_none()) word = lit<"custom_month_range">();
    // A lone month, or months beside last7days or a preset, are not read.
    if (word.is_none() || equals(word, "last7days")) return default_cycle_filter();
    // The lookup returns a new reference, or leaves the pointer null when the word is no preset;
    // the steal below takes over that reference.
    PyObject* months_back = nullptr;
    if (PyDict_GetItemRef(state().monthly_presets.ptr(), word.ptr(), &months_back) < 0) throw nb::python_error();
    if (months_back) {
        nb::object back = nb::steal(months_back);
        nb::object end_anchor = first_day_of_month(today());
        // The offset is negative to go back in time. On 2024-05-20 "last3months" gives end
        // 2024-05-01 and start 2024-02-01, so startCycle is February and endCycle is the running
        // month of May.
        nb::object start_anchor = shift_month(end_anchor, -back);
        return monthly_cycle_filter(start_anchor, end_anchor);
    }
    if (equals(word, "custom_month_range") || equals(word, "custom")) {
        // Reached with a month missing only when the caller named the custom range explicitly.
        if (start_month.is_none() || end_month.is_none())
            refuse("自定义月区间需要同时提供 start_month 和 end_month，格式 YYYY-MM");
        nb::object start = parse_month(start_month);
        nb::object end = parse_month(end_month);
        if (later(start, end)) refuse("start_month 不能晚于 end_month");
        return monthly_cycle_filter(start, end);
    }
    // refuse leaves by exception, which is why no return follows.
    refuse("cycle_period 仅支持：last7days, last1month, last3months, last6months, last12months, custom_month_range");
}

nb::object keyword_explorer_cycle_filter(nb::handle params) { return keyword_cycle_filter(params); }

// Needs both dates or neither; one alone is refused rather than completed with a default.
nb::object date_range_cycle_filter(nb::handle params) {
    q::require_dict(params, "params");
    nb::object start_text = optional_text(get<"start_date">(params));
    nb::object end_text = optional_text(get<"end_date">(params));
    nb::object start, end;
    if (start_text.is_none() && end_text.is_none()) {
        // Thirty days that end yesterday, both ends included.
        end = today() - days(1);
        // 29 days back, because the end day counts too: with today at 2024-03-31 the end is
        // 2024-03-30 and the start 2024-03-01.
        start = end - days(29);
    } else if (!start_text.is_none() && !end_text.is_none()) {
        start = parse_day(start_text);
        end = parse_day(end_text);
    } else {
        refuse("start_date 和 end_date 需要同时提供，格式 YYYY-MM-DD");
    }
    if (later(start, end)) refuse("start_date 不能晚于 end_date");
    nb::object first = iso(start), last = iso(end);
    // In a daily cycle the first and last cycle are one day long, so each period starts and ends
    // on the same date.
    return cycle_filter(lit<"daily">(), lit<"">(), period(first, first), period(last, last));
}

nb::object report_date(nb::handle params) {
    q::require_dict(params, "params");
    nb::object day = optional_text(get<"report_date">(params));
    // Parsing and formatting again turns input like "2024-5-1" into "2024-05-01".
    return iso(day.is_none() ? today() : parse_day(day));
}

// The anchors may be any day of their month, since month_range reads just year and month. The
// order of the two is not checked here; keyword_cycle_filter does that for custom months.
nb::object monthly_cycle_filter(nb::handle start_anchor, nb::handle end_anchor) {
    return cycle_filter(lit<"monthly">(), lit<"">(), month_range(start_anchor), month_range(end_anchor));
}

nb::object month_range(nb::handle anchor) {
    nb::object year = anchor.attr(lit<"year">()), month = anchor.attr(lit<"month">());
    // monthrange returns the weekday of the first day and the number of days, so element 1 is the
    // last day: 29 for February 2024.
    nb::object last_day = nb::handle(state().monthrange)(year, month)[1];
    nb::handle date = state().date;
    return period(iso(date(year, month, 1)), iso(date(year, month, last_day)));
}

nb::object parse_month(nb::handle value) { return parse_date(value, 2, "月份格式错误：", "，应为 YYYY-MM"); }

nb::object parse_day(nb::handle value) { return parse_date(value, 3, "日期格式错误：", "，应为 YYYY-MM-DD"); }

// Counts months from zero, so that year changes fall out of the division. For 2024-02 and offset
// -3 the index is 2024 * 12 + 1 - 3 = 24286, which gives year 2023 and month 10 + 1 = 11, so
// 2023-11-01.
nb::object shift_month(nb::handle anchor, nb::handle offset) {
    nb::object by = q::to_int(offset, "offset");
    nb::int_ twelve(12), one(1);
    nb::object index = anchor.attr(lit<"year">()) * twelve + (anchor.attr(lit<"month">()) - one) + by;
    // Floor division and a modulo in 0..11 also for months before year 0.
    nb::object year = index.floor_div(twelve);
    nb::object month = index % twelve + one;
    // The result is the first of the month whatever day the anchor had, so a 31st cannot land in a
    // shorter month. A year outside the range of date raises ValueError.
    return nb::handle(state().date)(year, month, one);
}

nb::object first_day_of_month(nb::handle value) {
    return nb::handle(state().date)(value.attr(lit<"year">()), value.attr(lit<"month">()), 1);
}

// Bound in the module as _today. Code in this namespace asks today() instead, which goes through
// that binding.
nb::object today_builtin() { return nb::handle(state().date).attr(lit<"today">())(); }

}  // namespace xiyou
