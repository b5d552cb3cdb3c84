import datetime
import json

import pytest

from quarlo.xiyou.api import payloads as p

D = datetime.date
PERIODS = "cycle_period 仅支持：last7days, last1month, last3months, last6months, last12months, custom_month_range"
CUSTOM = "自定义月区间需要同时提供 start_month 和 end_month，格式 YYYY-MM"
MONTH_ORDER = "start_month 不能晚于 end_month"
BOTH_DAYS = "start_date 和 end_date 需要同时提供，格式 YYYY-MM-DD"
DAY_ORDER = "start_date 不能晚于 end_date"


def month_error(text):
    return f"月份格式错误：{text}，应为 YYYY-MM"


def day_error(text):
    return f"日期格式错误：{text}，应为 YYYY-MM-DD"


DEFAULT = {"cycle": "daily", "period": "last7days",
           "startCycle": {"startDate": "", "endDate": ""}, "endCycle": {"startDate": "", "endDate": ""}}


def monthly(first, last):
    """Month window from its first and last month, as (year, month, last day)."""
    def period(y, m, end):
        return {"startDate": f"{y:04d}-{m:02d}-01", "endDate": f"{y:04d}-{m:02d}-{end:02d}"}
    return {"cycle": "monthly", "period": "", "startCycle": period(*first), "endCycle": period(*last)}


def daily(first, last):
    return {"cycle": "daily", "period": "",
            "startCycle": {"startDate": first, "endDate": first}, "endCycle": {"startDate": last, "endDate": last}}


def assert_same(got, expected):
    # Equal, and with the keys in the same order all the way down.
    assert got == expected
    assert json.dumps(got) == json.dumps(expected)


# (today, params, expected filter or refusal message)
KEYWORD_CASES = [
    ((2026, 12, 16), {}, DEFAULT),
    ((2026, 12, 16), {"cycle_period": "last7days", "start_month": "abc"}, DEFAULT),
    ((2026, 12, 16), {"cycle_period": " last7days "}, DEFAULT),
    ((2026, 12, 16), {"start_month": "2024-05"}, DEFAULT),
    ((2026, 12, 16), {"end_month": "2024-05"}, DEFAULT),
    ((2026, 12, 16), {"cycle_period": "", "start_month": None, "end_month": "  "}, DEFAULT),
    ((2026, 12, 16), {"start_month": "2024-02", "end_month": "2024-05"}, monthly((2024, 2, 29), (2024, 5, 31))),
    ((2026, 12, 16), {"start_month": "2023-02", "end_month": "2023-02"}, monthly((2023, 2, 28), (2023, 2, 28))),
    ((2026, 12, 16), {"cycle_period": "custom", "start_month": " 2024-5 ", "end_month": "2024 - 06"},
     monthly((2024, 5, 31), (2024, 6, 30))),
    ((2026, 12, 16), {"cycle_period": "custom_month_range", "start_month": "１９００-０２", "end_month": "+2000-2"},
     monthly((1900, 2, 28), (2000, 2, 29))),
    ((2026, 12, 16), {"cycle_period": "custom", "start_month": "24-05", "end_month": "2024-05"},
     monthly((24, 5, 31), (2024, 5, 31))),
    ((2026, 12, 16), {"cycle_period": "last1month", "start_month": "2020-13"},
     monthly((2026, 11, 30), (2026, 12, 31))),
    ((2026, 1, 15), {"cycle_period": "3m"}, monthly((2025, 10, 31), (2026, 1, 31))),
    ((2026, 1, 31), {"cycle_period": "1个月"}, monthly((2025, 12, 31), (2026, 1, 31))),
    ((2024, 8, 31), {"cycle_period": "半年"}, monthly((2024, 2, 29), (2024, 8, 31))),
    ((2026, 3, 10), {"cycle_period": "1y"}, monthly((2025, 3, 31), (2026, 3, 31))),
    ((2024, 2, 29), {"cycle_period": "last12months"}, monthly((2023, 2, 28), (2024, 2, 29))),
    ((2026, 12, 16), {"cycle_period": " 3m\u3000"}, monthly((2026, 9, 30), (2026, 12, 31))),
    ((2026, 12, 16), {"cycle_period": "Last3Months"}, PERIODS),
    ((2026, 12, 16), {"cycle_period": "3-months"}, PERIODS),
    ((2026, 12, 16), {"cycle_period": "LAST7DAYS"}, PERIODS),
    ((2026, 12, 16), {"cycle_period": 3}, PERIODS),
    ((2026, 12, 16), {"cycle_period": "custom", "end_month": "2024-05"}, CUSTOM),
    ((2026, 12, 16), {"cycle_period": "custom", "start_month": "bad", "end_month": ""}, CUSTOM),
    ((2026, 12, 16), {"cycle_period": "custom_month_range", "start_month": "2024-13", "end_month": "2024-05"},
     month_error("2024-13")),
    ((2026, 12, 16), {"cycle_period": "custom", "start_month": " x ", "end_month": "y"}, month_error("x")),
    ((2026, 12, 16), {"start_month": "2024-05", "end_month": "2024/06"}, month_error("2024/06")),
    ((2026, 12, 16), {"start_month": "2024-05-01", "end_month": "2024-06"}, month_error("2024-05-01")),
    ((2026, 12, 16), {"start_month": "2024年5月", "end_month": "2024-06"}, month_error("2024年5月")),
    ((2026, 12, 16), {"start_month": "0-05", "end_month": "2024-06"}, month_error("0-05")),
    ((2026, 12, 16), {"start_month": "2024-06", "end_month": "2024-05"}, MONTH_ORDER),
    ((2026, 12, 16), {"start_month": "2024-bad", "end_month": "2023-01"}, month_error("2024-bad")),
]


@pytest.mark.parametrize("day, params, expected", KEYWORD_CASES)
def test_keyword_cycle_filter(today, refused, day, params, expected):
    today(*day)
    for build in (p._keyword_cycle_filter, p._keyword_explorer_cycle_filter):
        if isinstance(expected, str):
            refused(lambda: build(params), expected)
        else:
            assert_same(build(params), expected)


# (today, params, expected filter or refusal message)
DAY_CASES = [
    ((2026, 3, 1), {}, daily("2026-01-30", "2026-02-28")),
    ((2024, 3, 1), {}, daily("2024-01-31", "2024-02-29")),
    ((2026, 1, 1), {"start_date": " ", "end_date": None}, daily("2025-12-02", "2025-12-31")),
    ((2026, 12, 16), {"start_date": "2024-3-5", "end_date": "2024-03-05"}, daily("2024-03-05", "2024-03-05")),
    ((2026, 12, 16), {"start_date": "2020-01-01", "end_date": "2030-12-31"}, daily("2020-01-01", "2030-12-31")),
    ((2026, 12, 16), {"start_date": "2024-03-31"}, BOTH_DAYS),
    ((2026, 12, 16), {"end_date": "garbage"}, BOTH_DAYS),
    ((2026, 12, 16), {"start_date": "2024-02-30", "end_date": "2024-03-01"}, day_error("2024-02-30")),
    ((2026, 12, 16), {"start_date": "2023-02-29", "end_date": "x"}, day_error("2023-02-29")),
    ((2026, 12, 16), {"start_date": "2024-02-29", "end_date": "2024-04-31"}, day_error("2024-04-31")),
    ((2026, 12, 16), {"start_date": "2024-03-02", "end_date": "2024-03-01"}, DAY_ORDER),
]


@pytest.mark.parametrize("day, params, expected", DAY_CASES)
def test_date_range_cycle_filter(today, refused, day, params, expected):
    today(*day)
    if isinstance(expected, str):
        refused(lambda: p._date_range_cycle_filter(params), expected)
    else:
        assert_same(p._date_range_cycle_filter(params), expected)


@pytest.mark.parametrize("params, expected", [
    ({}, "2024-02-29"), ({"report_date": ""}, "2024-02-29"),
    ({"report_date": "2024-3-5"}, "2024-03-05"), ({"report_date": " 2030-01-01 "}, "2030-01-01"),
    ({"report_date": "2024/03/05"}, day_error("2024/03/05")),
    ({"report_date": "2023-02-29"}, day_error("2023-02-29")),
])
def test_report_date(today, refused, params, expected):
    today(2024, 2, 29)
    if "错误" in expected:
        refused(lambda: p._report_date(params), expected)
    else:
        assert p._report_date(params) == expected


@pytest.mark.parametrize("parse, text, expected", [
    (p._parse_month, "2024-05", D(2024, 5, 1)), (p._parse_month, " 2024-5 ", D(2024, 5, 1)),
    (p._parse_month, "2024 - 05", D(2024, 5, 1)), (p._parse_month, "2_024-0_5", D(2024, 5, 1)),
    (p._parse_month, "٢٠٢٤-٠٥", D(2024, 5, 1)), (p._parse_month, "24-05", D(24, 5, 1)),
    (p._parse_month, "9999-12", D(9999, 12, 1)),
    (p._parse_day, "2024-02-29", D(2024, 2, 29)), (p._parse_day, "+2024-+3-05", D(2024, 3, 5)),
    (p._parse_day, "0001-01-01", D(1, 1, 1)),
])
def test_parse_accepts_what_int_reads(parse, text, expected):
    assert parse(text) == expected
    assert parse(value=text) == expected


@pytest.mark.parametrize("parse, text, message", [
    (p._parse_month, "2024", month_error("2024")),
    (p._parse_month, " 2024/05 ", month_error(" 2024/05 ")),
    (p._parse_month, "2024--05", month_error("2024--05")),
    (p._parse_day, "2024-05", day_error("2024-05")),
    (p._parse_day, "-2024-05-01", day_error("-2024-05-01")),
])
def test_parse_refuses_the_wrong_number_of_parts_without_a_cause(parse, text, message, refused):
    assert refused(lambda: parse(text), message).__cause__ is None


@pytest.mark.parametrize("parse, text, message, cause", [
    (p._parse_month, "2024-13", month_error("2024-13"), ValueError),
    (p._parse_month, "10000-01", month_error("10000-01"), ValueError),
    (p._parse_month, "2024-0x5", month_error("2024-0x5"), ValueError),
    (p._parse_month, "2024-5.0", month_error("2024-5.0"), ValueError),
    (p._parse_day, "2024-04-31", day_error("2024-04-31"), ValueError),
    (p._parse_day, "2024-1 2-01", day_error("2024-1 2-01"), ValueError),
    # Beyond what a date can hold: refused like any other malformed text.
    (p._parse_month, "2024-99999999999", month_error("2024-99999999999"), OverflowError),
    (p._parse_day, "99999999999999999999-01-01", day_error("99999999999999999999-01-01"), OverflowError),
])
def test_parse_refusals_carry_the_conversion_error_as_cause(parse, text, message, cause, refused):
    error = refused(lambda: parse(text), message)
    assert type(error.__cause__) is cause and error.__suppress_context__


@pytest.mark.parametrize("value", [None, 202405, b"2024-05"])
def test_parse_takes_only_str(value):
    for parse in (p._parse_month, p._parse_day):
        with pytest.raises(TypeError, match="^value must be str, not "):
            parse(value)


@pytest.mark.parametrize("anchor, offset, expected", [
    (D(2026, 1, 1), -1, D(2025, 12, 1)), (D(2026, 1, 1), -3, D(2025, 10, 1)),
    (D(2024, 8, 1), -6, D(2024, 2, 1)), (D(2026, 12, 1), -12, D(2025, 12, 1)),
    (D(2025, 11, 1), 3, D(2026, 2, 1)), (D(2024, 3, 31), 0, D(2024, 3, 1)),
    (D(2024, 1, 31), -25, D(2021, 12, 1)), (D(2024, 5, 20), 2.9, D(2024, 7, 1)),
    (D(2024, 5, 20), True, D(2024, 6, 1)),
    (datetime.datetime(2024, 5, 20, 13, 0), -1, D(2024, 4, 1)),
])
def test_shift_month(anchor, offset, expected):
    got = p._shift_month(anchor, offset)
    assert got == expected and type(got) is D
    assert p._shift_month(anchor=anchor, offset=offset) == expected


def test_shift_month_refuses_what_is_not_a_number_and_dates_out_of_range():
    with pytest.raises(TypeError, match="^offset must be int, not str$"):
        p._shift_month(D(2024, 1, 1), "1")
    with pytest.raises(ValueError):
        p._shift_month(D(1, 1, 1), -1)


@pytest.mark.parametrize("anchor, expected", [
    (D(2024, 2, 10), {"startDate": "2024-02-01", "endDate": "2024-02-29"}),
    (D(1900, 2, 28), {"startDate": "1900-02-01", "endDate": "1900-02-28"}),
    (D(2000, 2, 1), {"startDate": "2000-02-01", "endDate": "2000-02-29"}),
    (D(2025, 12, 31), {"startDate": "2025-12-01", "endDate": "2025-12-31"}),
    (D(24, 4, 3), {"startDate": "0024-04-01", "endDate": "0024-04-30"}),
])
def test_month_range(anchor, expected):
    assert_same(p._month_range(anchor), expected)
    assert p._first_day_of_month(anchor) == anchor.replace(day=1)


def test_monthly_cycle_filter_does_not_compare_its_anchors():
    assert_same(p._monthly_cycle_filter(D(2024, 6, 9), D(2024, 5, 9)), monthly((2024, 6, 30), (2024, 5, 31)))


def test_default_filter_is_new_on_every_call():
    first, second = p._default_cycle_filter(), p._default_cycle_filter()
    assert_same(first, DEFAULT)
    assert first is not second and first["startCycle"] is not second["startCycle"]
    assert first["startCycle"] is not first["endCycle"]


def test_today_is_the_local_date_and_read_once_per_filter(monkeypatch):
    assert p._today() == D.today()
    calls = []

    def counted():
        calls.append(1)
        return D(2026, 3, 1)

    monkeypatch.setattr(p, "_today", counted)
    p._date_range_cycle_filter({})
    p._keyword_cycle_filter({"cycle_period": "6m"})
    p._report_date({})
    assert len(calls) == 3


@pytest.mark.parametrize("fn", [p._keyword_cycle_filter, p._keyword_explorer_cycle_filter,
                                p._date_range_cycle_filter, p._report_date])
def test_filters_take_only_a_dict(fn):
    class Params(dict):
        pass

    for value in (None, Params(), [("cycle_period", "3m")]):
        with pytest.raises(TypeError, match="^params must be dict, not "):
            fn(value)
