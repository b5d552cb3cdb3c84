// The Beijing-day clock: one moment turned into the day key, the reset time
// and the update time of a quota operation, by the interpreter's datetime
// and zoneinfo, so the zone's own rules apply.
#include "quota.hpp"

namespace quarlo::quota {

namespace {

// Interpreter objects of the clock, taken once: the datetime module's types
// never change while the process runs.
struct Datetime {
    nb::handle combine, one_day, midnight, now, utc;
};

const Datetime& datetime_objects() {
    static const Datetime objects = [] {
        nb::object dt = quarlo::import("datetime");
        nb::object cls = dt.attr("datetime");
        auto keep = [](nb::object o) { return o.release(); };
        return Datetime{
            keep(cls.attr("combine")),
            keep(dt.attr("timedelta")(nb::arg("days") = 1)),
            keep(dt.attr("time")(0)),
            keep(cls.attr("now")),
            keep(dt.attr("timezone").attr("utc")),
        };
    }();
    return objects;
}

nb::object utc_now() {
    const Datetime& dt = datetime_objects();
    return dt.now(dt.utc);
}

nb::object given_or_now(nb::handle moment) { return moment.is_none() ? now() : nb::borrow(moment); }

nb::object in_beijing(nb::handle moment) { return moment.attr("astimezone")(name("BEIJING_TZ")); }

// The Beijing midnight that ends the day of `local` (a Beijing time).
nb::object next_midnight(nb::handle local) {
    const Datetime& dt = datetime_objects();
    nb::object day = add(local.attr("date")(), dt.one_day);
    return dt.combine(day, dt.midnight, local.attr("tzinfo"));
}

nb::object beijing_day_key(nb::handle moment) {
    return in_beijing(given_or_now(moment)).attr("strftime")("%Y%m%d");
}

nb::object reset_at_iso(nb::handle moment) { return next_midnight(in_beijing(moment)).attr("isoformat")(); }

nb::object updated_at_iso(nb::handle moment) { return in_beijing(moment).attr("isoformat")(); }

nb::object seconds_until_next_beijing_day(nb::handle moment) {
    nb::object local = in_beijing(given_or_now(moment));
    nb::object seconds = subtract(next_midnight(local), local).attr("total_seconds")();
    nb::object whole = nb::steal(PyNumber_Long(seconds.ptr()));
    if (!whole.is_valid()) throw nb::python_error();
    nb::int_ one(1);
    return less(whole, one) ? nb::object(one) : whole;
}

}  // namespace

void bind_clock(nb::module_& m) {
    datetime_objects();  // taken here, before any thread can race to the first use
    m.def("_utc_now", &utc_now, "The current time in UTC; every quota operation takes its moment from here.");
    m.def("_beijing_day_key", &beijing_day_key, quarlo::arg("moment") = nb::none(),
          "The Beijing date of `moment` (default: now) as \"%Y%m%d\".");
    m.def("_reset_at_iso", &reset_at_iso, quarlo::arg("moment"),
          "The next Beijing midnight after `moment`, as ISO-8601 text with +08:00.");
    m.def("_updated_at_iso", &updated_at_iso, quarlo::arg("moment"),
          "`moment` in Beijing time, as ISO-8601 text with +08:00.");
    m.def("_seconds_until_next_beijing_day", &seconds_until_next_beijing_day, quarlo::arg("moment") = nb::none(),
          "Whole seconds from `moment` (default: now) to the next Beijing midnight, at least 1.");
}

}  // namespace quarlo::quota
