"""Keepa reference tables and value conversions of the product formatter."""

import math
import random
import subprocess
import sys

import pytest

from quarlo.keepa import tarvel
from quarlo.keepa import time as keepa_time

USD = tarvel.CurrencyConfig("USD", 2)
JPY = tarvel.CurrencyConfig("JPY", 0)
NAN = float("nan")


def same(a, b):
    """Equal as the interpreter's values: type, sign of zero and NaN included."""
    if isinstance(a, float) and isinstance(b, float):
        if math.isnan(a) or math.isnan(b):
            return math.isnan(a) and math.isnan(b)
        return a == b and math.copysign(1, a) == math.copysign(1, b)
    return type(a) is type(b) and a == b


# ---------------------------------------------------------------------------
# Tables


def test_domain_currency_and_site_tables():
    assert {d: (c.code, c.decimals) for d, c in tarvel.DOMAIN_CURRENCY.items()} == {
        1: ("USD", 2), 2: ("GBP", 2), 3: ("EUR", 2), 4: ("EUR", 2), 5: ("JPY", 0), 6: ("CAD", 2),
        8: ("EUR", 2), 9: ("EUR", 2), 10: ("INR", 2), 11: ("MXN", 2), 12: ("BRL", 2),
    }
    assert list(tarvel.DOMAIN_CURRENCY) == [1, 2, 3, 4, 5, 6, 8, 9, 10, 11, 12]
    assert tarvel.DOMAIN_CURRENCY[3] == tarvel.DOMAIN_CURRENCY[9]
    assert hash(tarvel.DOMAIN_CURRENCY[3]) == hash(tarvel.DOMAIN_CURRENCY[8])
    assert list(tarvel.SITE_DOMAIN.items()) == [
        ("US", 1), ("GB", 2), ("UK", 2), ("DE", 3), ("FR", 4), ("JP", 5), ("CA", 6), ("IT", 8), ("ES", 9),
        ("IN", 10), ("MX", 11), ("BR", 12),
    ]
    assert tarvel.MISSING_NUMERIC_VALUES == {-1}
    assert tarvel.IMAGE_BASE_URL.startswith("https://") and tarvel.IMAGE_BASE_URL.endswith("/images/I")


def test_series_and_current_value_tables():
    assert list(tarvel.CSV_SERIES) == list(range(36))
    assert tarvel.CSV_SERIES[7] == tarvel.CsvSeriesConfig("NEW_FBM_SHIPPING", "shipping_price", 3)
    assert tarvel.CSV_SERIES[16] == tarvel.CsvSeriesConfig("RATING", "rating")
    assert [i for i, c in tarvel.CSV_SERIES.items() if c.tuple_size == 3] == [7, *range(18, 30), 32]
    assert {c.kind for c in tarvel.CSV_SERIES.values()} == {"price", "shipping_price", "rank", "count", "event", "rating"}
    assert list(tarvel.CURRENT_FIELD_BY_INDEX) == [0, 1, 2, 3, 4, 10, 16, 17, 18, 34, 35]
    assert tarvel.CURRENT_FIELD_BY_INDEX[18] == "currentBuyBoxPrice"
    with pytest.raises(AttributeError):
        tarvel.CSV_SERIES[0].kind = "rank"


def test_field_sets():
    assert tarvel.KEEPA_TIME_FIELDS == {"trackingSince", "listedSince", "lastUpdate", "lastPriceChange",
                                        "lastStockUpdate", "lastSoldUpdate"}
    assert tarvel.MONEY_FIELDS == {"competitivePriceThreshold", "suggestedLowerPrice", "variableClosingFee"}
    assert tarvel.DATE_INT_FIELDS == {"publicationDate", "releaseDate"}
    assert len(tarvel.DIMENSION_MM_FIELDS) == 6 and tarvel.WEIGHT_GRAM_FIELDS == {"packageWeight", "itemWeight"}
    assert tarvel.JOINED_ARRAY_FIELDS == {"eanList", "upcList", "gtinList", "frequentlyBoughtTogether"}


# ---------------------------------------------------------------------------
# Numbers


@pytest.mark.parametrize("value, expected", [
    (None, None), (True, None), (False, None), ("", None), ("  ", None), ("abc", None), ([], None), ({}, None),
    (12, 12.0), (" 12.5 ", 12.5), ("1e3", 1000.0), ("1_000", 1000.0), ("-1", -1.0), ("\u0661\u0662", 12.0),
    ("nan", NAN), (" -inf", -math.inf), (2**70, float(2**70)), (-0.0, -0.0),
])
def test_parse_number(value, expected):
    assert same(tarvel._parse_number(value), expected)


@pytest.mark.parametrize("value, expected", [("12.9", 12), (-3.7, -3), (True, None), ("x", None), (2**62 + 1, 2**62)])
def test_parse_int(value, expected):
    assert same(tarvel._parse_int(value), expected)


@pytest.mark.parametrize("call, value, error", [
    (tarvel._parse_int, "nan", ValueError),
    (tarvel._parse_int, "inf", OverflowError),
    (tarvel._parse_number, 10**400, OverflowError),
    (tarvel._is_valid_keepa_time, -(10**400), OverflowError),
])
def test_numeric_limits_raise(call, value, error):
    with pytest.raises(error):
        call(value)


def test_valid_keepa_times():
    assert [tarvel._is_valid_keepa_time(v) for v in (0, -1, "0", -5, None, True, "abc", NAN, [])] == [False] * 9
    assert [tarvel._is_valid_keepa_time(v) for v in (1, 0.5, "5", math.inf, 2**80)] == [True] * 5


@pytest.mark.parametrize("value, currency, expected", [
    (1999, USD, 19.99), (0, USD, 0.0), (-2, USD, -0.02), (12.5, USD, 0.12), (13.5, USD, 0.14), (-0.0, USD, -0.0),
    (-0.4, USD, -0.0), (" 2599 ", USD, 25.99), ("nan", USD, NAN), ("inf", USD, math.inf),
    (-1, USD, None), (-1.0, USD, None), ("-1", USD, None), (None, USD, None), (True, USD, None), ("abc", USD, None),
    (2**60, USD, round(2**60 / 100, 2)), (1999, JPY, 1999), (1999.9, JPY, 1999), (-0.5, JPY, 0),
    (2**60 + 1, JPY, int(float(2**60 + 1))), (123456, tarvel.CurrencyConfig("KWD", 3), 123.456),
    (5, tarvel.CurrencyConfig("X", -1), round(5 / 10**-1, -1)),
])
def test_format_money(value, currency, expected):
    assert same(tarvel._format_money(value, currency), expected)


def test_format_money_rounds_as_the_interpreter_does():
    rng = random.Random(7)
    values = [rng.uniform(-1e4, 1e4) for _ in range(3000)]
    values += [rng.randint(-10**6, 10**6) + rng.choice((0.5, 0.25, 0.125, 0.005, 0.0)) for _ in range(3000)]
    values += [rng.uniform(-1, 1) * 10 ** rng.randint(-8, 300) for _ in range(3000)]
    values += [rng.randint(-(2**63), 2**63) for _ in range(1000)]
    for decimals in (0, 1, 2, 3, 4):
        currency = tarvel.CurrencyConfig("T", decimals)
        for value in values:
            amount = float(value) / 10**decimals
            expected = int(amount) if decimals == 0 else round(amount, decimals)
            assert same(tarvel._format_money(value, currency), expected), (value, decimals)


def test_money_errors_of_whole_currencies():
    with pytest.raises(ValueError):
        tarvel._format_money("nan", JPY)
    with pytest.raises(OverflowError):
        tarvel._format_money(math.inf, JPY)
    with pytest.raises(AttributeError):
        tarvel._format_money(5, object())


@pytest.mark.parametrize("value, expected", [
    (None, None), ("", None), ("  ", None), (0, None), (-1, None), ("0", None), ("-1", None),
    (2020, "2020"), ("0000", "0000"), (202013, "2020-13"), (20200115, "2020-01-15"), (" 20200115 ", "2020-01-15"),
    (20200230, None), (20201301, None), ("00000101", None), (20200115.0, None), (123, None), (12345, None),
    (1234567, None), ("2020-01", None), ("\u0662\u0660\u0662\u0660", "\u0662\u0660\u0662\u0660"),
])
def test_format_date_int(value, expected):
    assert tarvel._format_date_int(value) == expected


def test_texts_and_unique():
    assert tarvel._string_or_empty(None) == "" and tarvel._string_or_empty(0) == "0"
    text = "B0TEST"
    assert tarvel._string_or_empty(text) is text
    assert tarvel._unique(["a", "b", "a", "c", "b"]) == ["a", "b", "c"]
    assert tarvel._unique([1, 1.0, True, 2]) == [1, 2]
    assert tarvel._unique([]) == []
    for bad in (("a",), None):
        with pytest.raises(TypeError, match="values"):
            tarvel._unique(bad)
    with pytest.raises(TypeError):
        tarvel._unique([["unhashable"]])


@pytest.mark.parametrize("site, domain_id, expected", [
    ("uk", None, ("GBP", 2)), ("", None, ("USD", 2)), ("US", None, ("USD", 2)), ("AU", None, ("USD", 2)),
    ("US", "3", ("EUR", 2)), ("JP", " 3 ", ("EUR", 2)), ("US", 5.9, ("JPY", 0)), ("US", "5", ("JPY", 0)),
    ("DE", 7, ("USD", 2)), ("DE", 0, ("USD", 2)), ("DE", -1, ("USD", 2)), ("DE", True, ("EUR", 2)),
    ("de", "x", ("EUR", 2)), ("jp", [], ("JPY", 0)),
])
def test_currency_for(site, domain_id, expected):
    currency = tarvel._currency_for(site=site, domain_id=domain_id)
    assert (currency.code, currency.decimals) == expected


def test_currency_records_come_from_the_table_or_fresh():
    assert tarvel._currency_for(site="DE") is tarvel.DOMAIN_CURRENCY[3]
    first, second = tarvel._currency_for(site="US", domain_id=7), tarvel._currency_for(site="US", domain_id=7)
    assert first == tarvel.CurrencyConfig("USD", 2) and first is not second


@pytest.mark.parametrize("call, error", [
    (lambda: tarvel._currency_for("US"), TypeError),
    (lambda: tarvel._currency_for(site=None), TypeError),
    (lambda: tarvel._currency_for(domain_id=1), TypeError),
    (lambda: tarvel._currency_for(site="US", domain_id="nan"), ValueError),
    (lambda: tarvel._currency_for(site="US", domain_id="inf"), OverflowError),
])
def test_currency_for_refusals(call, error):
    with pytest.raises(error):
        call()


# ---------------------------------------------------------------------------
# Keepa times


def test_keepa_time_fields_append_three_keys_in_order():
    row = {"lastUpdate": 7_000_000, "title": "t"}
    tarvel._add_keepa_time_fields(row, "lastUpdate")
    assert list(row) == ["lastUpdate", "title", "lastUpdateUnixSeconds", "lastUpdateUnixMilliseconds", "lastUpdateUtc"]
    assert row["lastUpdateUnixSeconds"] == keepa_time.keepa_minutes_to_unix_seconds(7_000_000)
    assert row["lastUpdateUtc"] == "2024-04-23T02:40:00+00:00"


@pytest.mark.parametrize("row", [{}, {"lastUpdate": 0}, {"lastUpdate": -1}, {"lastUpdate": None}, {"lastUpdate": "x"}])
def test_keepa_time_fields_skip_invalid_times(row):
    before = dict(row)
    tarvel._add_keepa_time_fields(row, "lastUpdate")
    assert row == before


def test_keepa_time_fields_pass_the_raw_value_and_keep_existing_places():
    row = {"lastUpdateUtc": "old", "lastUpdate": " 7000000 "}
    with keepa_time.recorded_calls() as calls:
        tarvel._add_keepa_time_fields(row, "lastUpdate")
    assert calls == [("seconds", " 7000000 "), ("milliseconds", " 7000000 "), ("utc", " 7000000 ")]
    assert list(row) == ["lastUpdateUtc", "lastUpdate", "lastUpdateUnixSeconds", "lastUpdateUnixMilliseconds"]
    with pytest.raises(TypeError, match="row"):
        tarvel._add_keepa_time_fields(None, "lastUpdate")
    with pytest.raises(TypeError, match="field"):
        tarvel._add_keepa_time_fields({}, 1)


def test_a_failing_conversion_keeps_the_keys_written_before(monkeypatch):
    def broken(value):
        raise RuntimeError("clock")

    monkeypatch.setattr(tarvel, "keepa_minutes_to_unix_milliseconds", broken)
    row = {"lastUpdate": 5}
    with pytest.raises(RuntimeError, match="clock"):
        tarvel._add_keepa_time_fields(row, "lastUpdate")
    assert list(row) == ["lastUpdate", "lastUpdateUnixSeconds"]


@pytest.mark.parametrize("module, host, kept, missing", [
    ("quarlo.keepa.tarvel", "quarlo.keepa.time", ("keepa_minutes_to_unix_seconds", "keepa_minutes_to_utc_iso"),
     "keepa_minutes_to_unix_milliseconds"),
    ("quarlo.keepa.lomwick", "quarlo.keepa.time", ("keepa_minutes_to_unix_seconds", "keepa_minutes_to_utc_iso"),
     "keepa_minutes_to_unix_milliseconds"),
    ("quarlo.keepa.tarvel", "quarlo.keepa.stats_formatter", (), "format_stats_for_product"),
])
def test_import_fails_without_a_host_name(module, host, kept, missing):
    code = (
        "import sys, types\n"
        f"fake = types.ModuleType({host!r})\n"
        + "".join(f"fake.{name} = abs\n" for name in kept)
        + f"sys.modules[{host!r}] = fake\n"
        f"import {module}\n"
    )
    result = subprocess.run([sys.executable, "-c", code], capture_output=True, text=True)
    assert result.returncode != 0 and "ImportError" in result.stderr
    assert missing in result.stderr
