"""CSV history rows: one row per data point, keys by the series' kind."""

import random

import pytest

from support import keepa_history_reference as reference
from support.keepa_products import T, product
from support.leaks import assert_no_leak
from quarlo.keepa import tarvel
from quarlo.keepa import time as keepa_time

USD = tarvel.CurrencyConfig("USD", 2)
JPY = tarvel.CurrencyConfig("JPY", 0)
TIMES = ("unixSeconds", "unixMilliseconds", "utc")
STAND_IN = (keepa_time.keepa_minutes_to_unix_seconds, keepa_time.keepa_minutes_to_unix_milliseconds,
            keepa_time.keepa_minutes_to_utc_iso)


def rows(csv, currency=USD):
    return tarvel.format_csv_history_rows({"csv": csv}, asin="B1", currency=currency)


def series_at(index, series):
    csv = [None] * (index + 1)
    csv[index] = series
    return csv


def converted(time):
    return {"unixSeconds": STAND_IN[0](time), "unixMilliseconds": STAND_IN[1](time), "utc": STAND_IN[2](time)}


@pytest.mark.parametrize("csv", [None, {"0": [T, 1]}, "x", [None, 5, [], "y"]])
def test_no_history_gives_no_rows(csv):
    assert rows(csv) == []
    assert tarvel.format_csv_history_rows({}, asin="", currency=USD) == []


def test_price_rows_keep_their_index_and_partial_points():
    out = rows([None, [], [T, 1999, T + 1, -1, T + 2]])
    base = {"asin": "B1", "csvIndex": 2, "csvName": "USED", "valueKind": "price"}
    price = {"currencyCode": "USD", "currencyDecimals": 2}
    assert out == [
        {**base, "keepaTime": T, **converted(T), "value": 1999, "price": 1999, "priceAmount": 19.99, **price},
        {**base, "keepaTime": T + 1, **converted(T + 1), "value": -1, "price": -1, "priceAmount": None, **price},
        {**base, "keepaTime": T + 2, **converted(T + 2)},
    ]
    assert list(out[0]) == ["asin", "csvIndex", "csvName", "valueKind", "keepaTime", *TIMES, "value", "price",
                            "priceAmount", "currencyCode", "currencyDecimals"]
    yen = rows([[T, 1999]], JPY)[0]
    assert yen["priceAmount"] == 1999 and type(yen["priceAmount"]) is int


def test_shipping_triplets():
    out = rows(series_at(18, [T, 2500, 499, T + 1, 2400]))
    assert list(out[0])[-2:] == ["shipping", "shippingAmount"]
    assert (out[0]["shipping"], out[0]["shippingAmount"], out[0]["priceAmount"]) == (499, 4.99, 25.0)
    assert "shipping" not in out[1] and out[1]["priceAmount"] == 24.0


@pytest.mark.parametrize("index, value, expected", [
    (16, 45, {"ratingX10": 45, "rating": 4.5}),
    (16, -1, {"ratingX10": -1, "rating": None}),
    (16, "4x", {"ratingX10": "4x", "rating": None}),
    (3, -1, {"rank": None}),
    (3, 0, {"rank": 0}),
    (11, -1.0, {"count": None}),
    (11, "-1", {"count": "-1"}),
    (15, -20, {"fetchedOfferCount": 20.0, "hasMoreOffers": True}),
    (15, 0, {"fetchedOfferCount": 0.0, "hasMoreOffers": False}),
    (15, "x", {}),
    (36, 7, {}),
])
def test_kind_keys(index, value, expected):
    (row,) = rows(series_at(index, [T, value]))
    keys = list(row)
    assert keys[:9] == ["asin", "csvIndex", "csvName", "valueKind", "keepaTime", *TIMES, "value"]
    assert {k: row[k] for k in keys[9:]} == expected


def test_unlisted_series_and_invalid_times():
    (row,) = rows(series_at(36, [0, 7]))
    assert row == {"asin": "B1", "csvIndex": 36, "csvName": "CSV_36", "valueKind": "value", "keepaTime": 0, "value": 7}
    for time in (-1, None, "soon"):
        (row,) = rows([[time, 5]])
        assert "unixSeconds" not in row and row["keepaTime"] is time


def test_ebay_rows_end_with_the_reliability_marker():
    out = rows(series_at(29, [T, 100, 50, 0]))
    assert [list(r)[-1] for r in out] == ["sourceReliability", "sourceReliability"]
    assert out[1] == {"asin": "B1", "csvIndex": 29, "csvName": "EBAY_USED_SHIPPING", "valueKind": "shipping_price",
                      "keepaTime": 0, "sourceReliability": "low"}


def test_conversions_get_the_raw_time_in_order():
    with keepa_time.recorded_calls() as calls:
        rows([[" 7000000 ", 1], [0, 1], [2.5, 1]])
    assert calls == [("seconds", " 7000000 "), ("milliseconds", " 7000000 "), ("utc", " 7000000 "),
                     ("seconds", 2.5), ("milliseconds", 2.5), ("utc", 2.5)]


def test_conversions_are_looked_up_at_each_call(monkeypatch):
    monkeypatch.setattr(tarvel, "keepa_minutes_to_utc_iso", lambda value: f"utc {value}")
    assert rows([[T, 1]])[0]["utc"] == f"utc {T}"


@pytest.mark.parametrize("call, error", [
    (lambda: tarvel.format_csv_history_rows(type("D", (dict,), {})(), asin="", currency=USD), TypeError),
    (lambda: tarvel.format_csv_history_rows({}, asin=None, currency=USD), TypeError),
    (lambda: tarvel.format_csv_history_rows({}, "B1", USD), TypeError),
    (lambda: rows([type("L", (list,), {})([T, 1])]), TypeError),
    (lambda: rows([[T, "nan"]], JPY), ValueError),
    (lambda: rows([[10**400, 1]]), OverflowError),
])
def test_history_refusals(call, error):
    with pytest.raises(error):
        call()


def test_history_helpers():
    assert tarvel._iter_series_values([1, 2, 3, 4, 5], 2) == [[1, 2], [3, 4], [5]]
    assert tarvel._iter_series_values([1, 2, 3, 4, 5], 3.0) == [[1, 2, 3], [4, 5]]
    assert tarvel._iter_series_values([], 2) == []
    with pytest.raises(TypeError):
        tarvel._iter_series_values((1, 2), 2)
    config = tarvel.CSV_SERIES[0]
    row = tarvel._base_history_row(asin="B1", csv_index=0, config=config, keepa_time=T)
    assert row == {"asin": "B1", "csvIndex": 0, "csvName": "AMAZON", "valueKind": "price", "keepaTime": T,
                   **converted(T)}
    tarvel._apply_csv_value(row, value=45, config=tarvel.CSV_SERIES[16], currency=USD)
    assert list(row)[-3:] == ["value", "ratingX10", "rating"]
    with pytest.raises(TypeError):
        tarvel._base_history_row(asin="B1", csv_index=None, config=config, keepa_time=T)


def random_series(rng, size):
    flat = []
    for _ in range(rng.randint(0, 40)):
        flat.append(rng.choice([T + rng.randint(0, 10**5), 0, -1, "7000000", None, 1.5]))
        flat.append(rng.choice([rng.randint(-5, 10**5), -1, -1.0, 0, 12.5, "x", None, " 99 ", True, 10**20]))
        if size == 3:
            flat.append(rng.choice([0, 499, -1, 2.675]))
    return flat[:len(flat) - rng.choice([0, 0, 1, 2])] if flat else flat


def test_rows_equal_the_plain_model_on_random_products():
    rng = random.Random(15)
    for _ in range(60):
        csv = []
        for index in range(rng.randint(0, 40)):
            config = tarvel.CSV_SERIES.get(index)
            csv.append(rng.choice([None, [], random_series(rng, config.tuple_size if config else 2)]))
        for currency in (USD, JPY):
            expected = reference.history_rows({"csv": csv}, asin="B7", code=currency.code,
                                              decimals=currency.decimals, times=STAND_IN)
            actual = tarvel.format_csv_history_rows({"csv": csv}, asin="B7", currency=currency)
            assert [list(r.items()) for r in actual] == [list(r.items()) for r in expected]


def test_history_rows_do_not_leak(cheap_conversions):
    source = product()
    assert_no_leak(lambda: tarvel.format_csv_history_rows(source, asin="B0", currency=USD), rounds=300)


def test_rows_are_independent_plain_dicts():
    import copy
    import json
    import pickle

    first, second, third = rows([[T, 1999, T + 1, 2999, T + 2, 3999]])
    first["note"] = "mine"
    del second["price"]
    second["price"] = 0
    assert type(first) is dict and "note" not in third and list(second)[-1] == "price"
    assert list(third) == ["asin", "csvIndex", "csvName", "valueKind", "keepaTime", *TIMES, "value", "price",
                           "priceAmount", "currencyCode", "currencyDecimals"]
    for clone in (dict(third), copy.deepcopy(third), pickle.loads(pickle.dumps(third)), json.loads(json.dumps(third))):
        assert clone == third and list(clone) == list(third)
