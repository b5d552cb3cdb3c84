"""The product row: the copied Keepa object, its derived keys and their order."""

import random
from types import SimpleNamespace

import pytest

from support.keepa_products import T, product
from quarlo.keepa import stats_formatter, tarvel
from quarlo.keepa import time as keepa_time

BASE = tarvel.IMAGE_BASE_URL + "/"
USD = tarvel.CurrencyConfig("USD", 2)


def iso(value):
    return keepa_time.keepa_minutes_to_utc_iso(value)


def times(field):
    return (field + "UnixSeconds", field + "UnixMilliseconds", field + "Utc")


# The derived keys in their groups: within a field set the fields may come in
# any order, each field's own keys together and in their order; the other
# keys follow in exactly this order.
DERIVED = [
    [times("trackingSince"), times("listedSince"), times("lastUpdate"), times("lastSoldUpdate")],
    [("competitivePriceThresholdAmount", "competitivePriceThresholdCurrency"),
     ("suggestedLowerPriceAmount", "suggestedLowerPriceCurrency"),
     ("variableClosingFeeAmount", "variableClosingFeeCurrency")],
    [("publicationDateFormatted",), ("releaseDateFormatted",)],
    [("packageHeightCm",), ("packageLengthCm",), ("itemWidthCm",)],
    [("packageWeightKg",), ("itemWeightKg",)],
    [("eanListJoined",), ("upcListJoined",), ("gtinListJoined",)],
    [("fbaPickAndPackFeeAmount", "fbaPickAndPackFeeCurrency", "fbaFeesLastUpdateUtc",
      "imagesCount", "mainImageUrl", "imageUrls", "imageUrlsJoined", "categoryPathName", "categoryPathId",
      "variationCount", "variationAsins", "variationAsinsJoined", "hasAPlus", "aPlusImageCount", "videoCount",
      "hazardousMaterialCount", "dealCount", "couponOneTimeAmount", "couponOneTimeCurrency", "couponSNSPercent",
      "currentAmazonPrice", "currentAmazonPriceCurrency", "currentNewPrice", "currentNewPriceCurrency",
      "currentUsedPrice", "currentUsedPriceCurrency", "currentSalesRank", "currentListPrice",
      "currentListPriceCurrency", "currentNewFbaPrice", "currentNewFbaPriceCurrency", "currentRating",
      "currentReviewCount", "currentBuyBoxPrice", "currentBuyBoxPriceCurrency", "currentNewFbaOfferCount",
      "currentNewFbmOfferCount", "statsOutOfStockPercentage30", "statsBuyBoxSellerId", "currencyDecimals")],
]


def assert_derived_order(keys):
    position = 0
    for group in DERIVED:
        size = sum(len(block) for block in group)
        chunk = keys[position:position + size]
        blocks = []
        while chunk:
            block = next((b for b in group if tuple(chunk[:len(b)]) == b), None)
            assert block is not None, f"unexpected keys at {chunk}"
            blocks.append(block)
            chunk = chunk[len(block):]
        assert sorted(blocks) == sorted(group)
        position += size
    assert position == len(keys)


def test_product_row_keys_and_values():
    source = product()
    stats = stats_formatter.format_stats_for_product(source, site="US", domain_id=None)
    row = tarvel.format_product_object(source, stats_export=stats)
    keys = list(row)
    assert keys[:len(source)] == list(source)
    assert_derived_order(keys[len(source):])
    images = [BASE + "a.jpg", BASE + "c.jpg", BASE + "d.jpg", BASE + "e.jpg", "https://x.test/y.jpg"]
    expected = {
        "currencyCode": "USD", "currencyDecimals": 2,
        "lastUpdateUnixSeconds": keepa_time.keepa_minutes_to_unix_seconds(T), "lastSoldUpdateUtc": iso("7000001"),
        "competitivePriceThresholdAmount": 25.99, "competitivePriceThresholdCurrency": "USD",
        "suggestedLowerPriceAmount": None, "variableClosingFeeAmount": None, "variableClosingFeeCurrency": "USD",
        "publicationDateFormatted": "2020-01-15", "releaseDateFormatted": "2020-13",
        "packageHeightCm": 15.2, "packageLengthCm": 15.2, "itemWidthCm": 0.0,
        "packageWeightKg": 1.234, "itemWeightKg": 0.005,
        "eanListJoined": "0123, 4567", "upcListJoined": "12, None", "gtinListJoined": "",
        "fbaPickAndPackFeeAmount": 3.15, "fbaPickAndPackFeeCurrency": "USD", "fbaFeesLastUpdateUtc": iso(T + 100),
        "imagesCount": 5, "mainImageUrl": images[0], "imageUrls": images, "imageUrlsJoined": "\n".join(images),
        "categoryPathName": "A > C", "categoryPathId": "1 > 2",
        "variationCount": 4, "variationAsins": ["B1"], "variationAsinsJoined": "B1",
        "hasAPlus": True, "aPlusImageCount": 4, "videoCount": 1, "hazardousMaterialCount": 0, "dealCount": 1,
        "couponOneTimeAmount": 5.0, "couponOneTimeCurrency": "USD", "couponSNSPercent": 10.0,
        "currentAmazonPrice": None, "currentAmazonPriceCurrency": "USD", "currentNewPrice": 19.99,
        "currentUsedPrice": None, "currentSalesRank": 0, "currentListPrice": None, "currentNewFbaPrice": None,
        "currentRating": 4.5, "currentReviewCount": None, "currentBuyBoxPrice": 24.0,
        "currentNewFbaOfferCount": 3, "currentNewFbmOfferCount": 2,
        "statsOutOfStockPercentage30": 12,
    }
    assert {k: row[k] for k in expected} == expected
    assert row["csv"] is source["csv"] and row["stats"] is source["stats"]  # a shallow copy
    assert source["currencyCode"] == "XXX"


def test_bare_product_gets_only_the_currency():
    assert tarvel.format_product_object({"x": 1}) == {"x": 1, "currencyCode": "USD", "currencyDecimals": 2}


@pytest.mark.parametrize("domain_id, product_domain, site, currency", [
    (None, 3, "US", ("EUR", 2)), (0, 3, "US", ("EUR", 2)), ("", 3, "US", ("EUR", 2)), (5, 1, "US", ("JPY", 0)),
    (None, None, "uk", ("GBP", 2)), ("2", 5, "US", ("GBP", 2)),
])
def test_product_currency_choice(domain_id, product_domain, site, currency):
    row = tarvel.format_product_object({"domainId": product_domain, "suggestedLowerPrice": 1999}, site=site,
                                       domain_id=domain_id)
    assert (row["currencyCode"], row["currencyDecimals"]) == currency
    assert row["suggestedLowerPriceAmount"] == (1999 if currency[1] == 0 else 19.99)
    assert type(row["suggestedLowerPriceAmount"]) is (int if currency[1] == 0 else float)


def test_stats_main_fields_replace_in_place():
    stats = SimpleNamespace(main_fields={"currentNewPrice": "from stats", "statsExtra": 1})
    row = tarvel.format_product_object({"stats": {"current": [-1, 1999]}}, stats_export=stats)
    assert list(row) == ["stats", "currentAmazonPrice", "currentAmazonPriceCurrency", "currentNewPrice",
                         "currentNewPriceCurrency", "statsExtra", "currencyCode", "currencyDecimals"]
    assert row["currentNewPrice"] == "from stats"


@pytest.mark.parametrize("call", [
    lambda: tarvel.format_product_object(None),
    lambda: tarvel.format_product_object(type("D", (dict,), {})()),
    lambda: tarvel.format_product_object({}, site=None),
    lambda: tarvel.format_product_object({}, "US"),
    lambda: tarvel._add_money_field([], "x", USD),
    lambda: tarvel._add_fba_fee_fields({}),
])
def test_product_argument_refusals(call):
    with pytest.raises(TypeError):
        call()


# ---------------------------------------------------------------------------
# Adders


@pytest.mark.parametrize("adder, value, key, expected", [
    ("_add_dimension_field", 152, "fCm", 15.2), ("_add_dimension_field", "152", "fCm", 15.2),
    ("_add_dimension_field", 0.04, "fCm", 0.0), ("_add_dimension_field", 1.25, "fCm", round(0.125, 2)),
    ("_add_weight_field", 1234, "fKg", 1.234), ("_add_weight_field", 5, "fKg", 0.005),
    ("_add_weight_field", 0.04, "fKg", 0.0), ("_add_joined_array_field", ["0123", "4567"], "fJoined", "0123, 4567"),
    ("_add_joined_array_field", [12, None], "fJoined", "12, None"), ("_add_joined_array_field", [], "fJoined", ""),
    ("_add_date_int_field", 20200115, "fFormatted", "2020-01-15"),
])
def test_adders_write_their_key(adder, value, key, expected):
    row = {"f": value}
    getattr(tarvel, adder)(row, "f")
    assert list(row) == ["f", key] and row[key] == expected


@pytest.mark.parametrize("adder, value", [
    ("_add_dimension_field", 0), ("_add_dimension_field", -1), ("_add_dimension_field", None),
    ("_add_dimension_field", True), ("_add_dimension_field", "abc"), ("_add_weight_field", 0),
    ("_add_weight_field", -1), ("_add_joined_array_field", "0123"), ("_add_joined_array_field", {"a": 1}),
    ("_add_date_int_field", 20200230),
])
def test_adders_leave_unreadable_values_out(adder, value):
    row = {"f": value}
    getattr(tarvel, adder)(row, "f")
    assert row == {"f": value}


def test_centimetres_and_kilograms_round_as_the_interpreter_does():
    rng = random.Random(3)
    values = [rng.randint(1, 10**7) for _ in range(2000)] + [rng.uniform(0, 1e4) for _ in range(2000)]
    values += [rng.randint(1, 10**6) + rng.choice((0.05, 0.5, 0.25, 0.125)) for _ in range(2000)]
    for value in values:
        row = {"d": value, "w": value}
        tarvel._add_dimension_field(row, "d")
        tarvel._add_weight_field(row, "w")
        assert (row["dCm"], row["wKg"]) == (round(value / 10, 2), round(value / 1000, 4)), value


def test_money_field_is_written_when_the_key_is_present():
    row = {"f": None}
    tarvel._add_money_field(row, "f", USD)
    tarvel._add_money_field(row, "absent", USD)
    assert row == {"f": None, "fAmount": None, "fCurrency": "USD"}


@pytest.mark.parametrize("fees, expected", [
    ({"pickAndPackFee": -1}, {"fbaPickAndPackFeeAmount": None, "fbaPickAndPackFeeCurrency": "USD"}),
    ({"lastUpdate": T}, {"fbaFeesLastUpdateUtc": iso(T)}),
    ({"lastUpdate": 0, "other": 1}, {}),
    ([{"pickAndPackFee": 5}], {}),
])
def test_fba_fee_fields(fees, expected):
    row = {"fbaFees": fees}
    tarvel._add_fba_fee_fields(row, USD)
    del row["fbaFees"]
    assert row == expected


def test_image_addresses():
    assert tarvel._image_url("x.jpg") == tarvel._image_url("/x.jpg") == tarvel._image_url("//x.jpg") == BASE + "x.jpg"
    assert tarvel._image_url("https://h.test/a.jpg") == "https://h.test/a.jpg"
    assert tarvel._image_url("HTTPS://h.test/a.jpg") == BASE + "HTTPS://h.test/a.jpg"
    # names from `images` are used as they stand; names from `imagesCSV` are trimmed
    assert tarvel._image_urls({"images": [{"l": " a.jpg "}], "imagesCSV": " a.jpg "}) == [BASE + " a.jpg ", BASE + "a.jpg"]
    row = {"images": [{"l": " "}], "imagesCSV": " , "}
    tarvel._add_images_fields(row)
    assert list(row) == ["images", "imagesCSV"]
    with pytest.raises(TypeError):
        tarvel._image_url(None)


@pytest.mark.parametrize("tree, expected", [
    ([], {}),
    ([{"name": ""}, {"name": "B", "catId": 9}], {"categoryPathName": " > B", "categoryPathId": "9"}),
    ({"name": "A"}, {}),
])
def test_category_fields(tree, expected):
    row = {"categoryTree": tree}
    tarvel._add_category_fields(row)
    del row["categoryTree"]
    assert row == expected


def test_variation_summary_of_an_empty_list():
    row = {"variations": []}
    tarvel._add_variation_summary(row)
    assert row == {"variations": [], "variationCount": 0, "variationAsins": [], "variationAsinsJoined": ""}


@pytest.mark.parametrize("content, expected", [
    ({"aPlus": []}, {"hasAPlus": False, "aPlusImageCount": 0}),
    ({"aPlus": None, "videos": "v", "deals": {}}, {}),
    ({"aPlus": {"image": "A.JPG"}}, {"hasAPlus": True, "aPlusImageCount": 2}),
    ({"aPlus": {"images": ["a.png", "b.gif"]}, "videos": []}, {"hasAPlus": True, "aPlusImageCount": 2, "videoCount": 0}),
    ({"aPlus": {"image": ""}}, {"hasAPlus": True, "aPlusImageCount": 0}),
    ({"aPlus": {"IMAGE": 1, 2: "x.PNG", "n": (".jpg",)}}, {"hasAPlus": True, "aPlusImageCount": 2}),
])
def test_content_summary(content, expected):
    row = dict(content)
    tarvel._add_content_summary(row)
    assert {k: v for k, v in row.items() if k not in content} == expected


def test_deep_content_raises_recursion_error():
    deep = []
    for _ in range(200_000):
        deep = [deep]
    with pytest.raises(RecursionError):
        tarvel._count_nested_image_refs(deep)
    looped = {"image": "a.jpg"}
    looped["self"] = looped
    with pytest.raises(RecursionError):
        tarvel._count_nested_image_refs(looped)
    nested = "a.jpg"
    for _ in range(200):
        nested = {"x": [nested]}
    assert tarvel._count_nested_image_refs(nested) == 1


@pytest.mark.parametrize("attributes, expected", [
    ([{"dimension": "Color", "value": "Red"}, {"dimension": "", "name": "Size", "value": 10}], "Color=Red; Size=10"),
    ([{"dimension": "Color"}, "x", {"name": None, "value": 1}, {"name": 3, "value": 4.0}], "3=4.0"),
    (None, ""), ({"dimension": "Color", "value": "Red"}, ""),
])
def test_attributes_text(attributes, expected):
    assert tarvel._attributes_text(attributes) == expected


# ---------------------------------------------------------------------------
# Coupons and current values


@pytest.mark.parametrize("coupon, expected", [
    ([500, -10], {"couponOneTimeAmount": 5.0, "couponOneTimeCurrency": "USD", "couponSNSPercent": 10.0}),
    ([0, 0], {}), ([], {}), (None, {}), (["a", "b"], {}), ((500,), {}),
    ([300], {"couponOneTimeAmount": 3.0, "couponOneTimeCurrency": "USD"}),
    ([-5.5], {"couponOneTimePercent": 5.5}),
    ([None, "250"], {"couponSNSAmount": 2.5, "couponSNSCurrency": "USD"}),
])
def test_coupon_fields(coupon, expected):
    row = {"coupon": coupon}
    tarvel._add_coupon_fields(row, USD)
    del row["coupon"]
    assert row == expected


def current_fields(product_object):
    row = {}
    tarvel._add_stats_current_fields(row, product_object, USD)
    return row


def test_current_values_from_stats_win_over_history():
    csv = [[T, 1500, T + 1, 1299]]
    assert current_fields({"stats": {"current": [-1]}, "csv": csv}) == {
        "currentAmazonPrice": None, "currentAmazonPriceCurrency": "USD"}
    assert current_fields({"stats": {"current": [None]}, "csv": csv}) == {
        "currentAmazonPrice": 12.99, "currentAmazonPriceCurrency": "USD"}
    assert current_fields({"stats": [1999], "csv": csv})["currentAmazonPrice"] == 12.99


@pytest.mark.parametrize("index, series, key, expected", [
    (18, [T, 2500, 0, T + 1, 2400, 499], "currentBuyBoxPrice", 24.0),
    (18, [T, 2500, 0, T + 1, 2400], "currentBuyBoxPrice", 25.0),  # the last complete point
    (0, [T, 1500, T + 1], "currentAmazonPrice", 15.0),
    (3, [T, -1], "currentSalesRank", None),
    (3, [T, 0], "currentSalesRank", 0),
    (16, [T, 45], "currentRating", 4.5),
    (16, [T, -1], "currentRating", None),
    (17, [T, -1.0], "currentReviewCount", None),
    (35, [T, 2, T + 1, 3], "currentNewFbmOfferCount", 3),
])
def test_current_values_from_history(index, series, key, expected):
    csv = [None] * 36
    csv[index] = series
    # a current list with no usable element, and too short for 34 and 35
    row = current_fields({"csv": csv, "stats": {"current": [None] * 30}})
    money = tarvel.CSV_SERIES[index].kind in ("price", "shipping_price")
    assert row == ({key: expected, key + "Currency": "USD"} if money else {key: expected})


def test_no_source_writes_no_key():
    assert current_fields({"csv": [[T]]}) == {}
    assert current_fields({}) == {}


@pytest.mark.parametrize("csv, index, expected", [
    ([[T, 1]], 0, 1), ([[T, 1]], 1, None), ([[T]], 0, None), ("x", 0, None), ([None], 0, None),
    ([[T, 1, T + 1]], 0, 1), ([None] * 18 + [[T, 1]], 18, None), ([[T, 1]], 0.9, 1),
])
def test_latest_csv_value(csv, index, expected):
    assert tarvel._latest_csv_value(csv, index) == expected


def test_latest_csv_value_reads_the_series_after_its_configuration(monkeypatch):
    series = [T, 1, T + 1, 2, T + 2, 3]

    class Shrinking:
        name, kind = "AMAZON", "price"

        @property
        def tuple_size(self):
            del series[2:]
            return 2

    monkeypatch.setattr(tarvel, "CSV_SERIES", {0: Shrinking()})
    assert tarvel._latest_csv_value([series], 0) == 1


def test_stats_value_and_index_rules():
    assert tarvel._stats_value([5, 6], 1) == 6
    assert tarvel._stats_value([5, 6], 2) is None
    assert tarvel._stats_value((5, 6), 0) is None
    with pytest.raises(TypeError):
        tarvel._stats_value([5], None)
    with pytest.raises(TypeError):
        tarvel._add_stats_current_fields({}, None, USD)
