"""The product export: eight tables from a list of Keepa product objects."""

from types import SimpleNamespace

import pytest

from support.keepa_products import T, product
from support.leaks import assert_no_leak
from quarlo.keepa import stats_formatter, tarvel


@pytest.fixture
def stats_calls():
    with stats_formatter.recorded_calls() as calls:
        yield calls


def test_export_of_the_full_product(stats_calls):
    source = product()
    export = tarvel.format_product_export([source, "text", source], site="us")
    assert len(export.products) == 3 and export.products[1] == {"value": "text"}
    assert export.products[0] == tarvel.format_product_object(
        source, site="us", stats_export=stats_formatter.format_stats_for_product(source))
    history = tarvel.format_csv_history_rows(source, asin="B0TEST0001", currency=tarvel.DOMAIN_CURRENCY[1])
    assert export.csv_history == history + history
    assert [r["offerIndex"] for r in export.offers] == [0, 1, 2, 0, 1, 2]
    assert [r["liveOfferRank"] for r in export.offers if "liveOfferRank" in r] == [2, 1, 2, 1]
    assert len(export.variations) == 8 and export.variations[3]["variation"] == "y"
    assert export.stats_price_types[0] == {"asin": "B0TEST0001", "csvIndex": 0, "current": -1}
    assert len(export.stats_offer_snapshot) == 2 and export.stats_buy_box_sellers == []
    assert [(c[1], c[2]) for c in stats_calls[:2]] == [("us", None), ("us", None)]
    assert list(export.extra_sheets()) == ["csv_history", "offers", "variations", "stats_price_types",
                                           "stats_extremes", "stats_offer_snapshot"]
    assert export.extra_sheets()["offers"] is export.offers
    tables = export.to_dict()
    assert list(tables) == ["products", "csv_history", "offers", "variations", "stats_price_types",
                            "stats_extremes", "stats_buy_box_sellers", "stats_offer_snapshot"]
    assert tables["stats_buy_box_sellers"] is export.stats_buy_box_sellers


def test_empty_and_non_dict_rows(stats_calls):
    export = tarvel.format_product_export([])
    assert export.extra_sheets() == {} and all(v == [] for v in export.to_dict().values())
    items = ["B1", None, 42]
    export = tarvel.format_product_export(items)
    assert export.products == [{"value": "B1"}, {"value": None}, {"value": 42}]
    assert export.extra_sheets() == {} and stats_calls == []


def test_history_currency_is_the_calls(stats_calls):
    jp = {"asin": "J1", "domainId": 5, "csv": [[T, 1500]]}
    export = tarvel.format_product_export([jp])
    assert export.products[0]["currencyCode"] == "JPY"
    assert (export.csv_history[0]["currencyCode"], export.csv_history[0]["priceAmount"]) == ("USD", 15.0)
    assert tarvel.format_product_export([jp], site="uk").csv_history[0]["currencyCode"] == "GBP"
    assert tarvel.format_product_export([jp], site="JP", domain_id="3").csv_history[0]["currencyCode"] == "EUR"


def test_missing_asin_and_stats_none(monkeypatch):
    monkeypatch.setattr(tarvel, "format_stats_for_product", lambda product, *, site, domain_id: None)
    export = tarvel.format_product_export([{"asin": None, "csv": [[T, 1]], "offers": [{}], "variations": [{}]}])
    assert export.csv_history[0]["asin"] == "" and export.offers[0]["asin"] == ""
    assert export.variations[0]["parentAsin"] == "" and export.stats_price_types == []


def test_stats_rows_pass_through_without_copies(monkeypatch):
    row = {"asin": "B1", "kind": "min"}
    stats = SimpleNamespace(main_fields={}, price_type_rows=(), extreme_rows=[row], buy_box_seller_rows=[],
                            offer_snapshot_rows=iter([{"n": 1}]))
    monkeypatch.setattr(tarvel, "format_stats_for_product", lambda product, *, site, domain_id: stats)
    export = tarvel.format_product_export([{"asin": "B1"}], domain_id=4)
    assert export.stats_extremes[0] is row and export.stats_offer_snapshot == [{"n": 1}]
    assert list(export.extra_sheets()) == ["stats_extremes", "stats_offer_snapshot"]


def test_record_is_a_mutable_dataclass():
    fields = dict.fromkeys(["products", "csv_history", "offers", "variations", "stats_price_types",
                            "stats_extremes", "stats_buy_box_sellers", "stats_offer_snapshot"], [])
    record = tarvel.FormattedProductExport(**fields)
    assert record == tarvel.FormattedProductExport(**fields)
    record.offers = [{"a": 1}]
    assert record.extra_sheets() == {"offers": [{"a": 1}]}
    with pytest.raises(TypeError):
        tarvel.FormattedProductExport(products=[])


@pytest.mark.parametrize("call, error", [
    (lambda: tarvel.format_product_export(({},)), TypeError),
    (lambda: tarvel.format_product_export([], site=None), TypeError),
    (lambda: tarvel.format_product_export([], "US"), TypeError),
    (lambda: tarvel.format_product_export([{}], domain_id="nan"), ValueError),
    (lambda: tarvel.format_product_export([{}], domain_id="inf"), OverflowError),
])
def test_export_refusals(call, error):
    with pytest.raises(error):
        call()


def test_type_errors_name_the_argument_and_both_types():
    with pytest.raises(TypeError, match="^rows must be list, not tuple$"):
        tarvel.format_product_export(({},))
    with pytest.raises(TypeError, match="^site must be str, not NoneType$"):
        tarvel.format_product_export([], site=None)


def test_export_does_not_leak(cheap_conversions):
    # The history has a leak check of its own; without it the rounds are quick
    # enough to outnumber what the interpreter's free lists hold on to. The
    # date fields are left out too: datetime.strptime keeps caches of its own.
    left_out = ("csv", "publicationDate", "releaseDate")
    source = {k: v for k, v in product().items() if k not in left_out}
    assert_no_leak(lambda: tarvel.format_product_export([source, 1]), rounds=1000)


# ---------------------------------------------------------------------------
# Offers and variations


@pytest.mark.parametrize("order, ranks", [
    ([2, 0], [2, None, 1]), ([1, 1], [None, 2, None]), (None, [None, None, None]), ("201", [None, None, None]),
    ([1.0, True], [None, 2, None]),
])
def test_live_offer_ranks(order, ranks):
    out = tarvel.format_offer_rows({"offers": [{}, {}, {}], "liveOffersOrder": order}, asin="B1")
    assert [r["liveOfferRank"] for r in out] == ranks


def test_offer_rows():
    offer = {"sellerId": "S1", "isFBA": True, "extra": 1}
    out = tarvel.format_offer_rows({"offers": [None, offer]}, asin="B1")
    assert out[0] == {"asin": "B1", "offerIndex": 0, "rawOffer": None}
    assert list(out[1]) == ["asin", "offerIndex", "liveOfferRank", "sellerId", "condition", "isFBA", "isPrime",
                            "isAmazon", "isMAP", "shipsFromChina", "offer"]
    assert out[1]["isFBA"] is True and out[1]["isPrime"] is None and out[1]["offer"] is offer
    for offers in (None, {"a": {}}):
        assert tarvel.format_offer_rows({"offers": offers}, asin="B1") == []
    with pytest.raises(TypeError):
        tarvel.format_offer_rows({"offers": [{}], "liveOffersOrder": [[0]]}, asin="B1")
    with pytest.raises(TypeError):
        tarvel.format_offer_rows({}, asin=None)


def test_variation_rows():
    variation = {"asin": "C1", "attributes": [{"dimension": "Color", "value": "Red"}]}
    out = tarvel.format_variation_rows({"variations": [variation, "C2", {}]}, asin="")
    assert out[0] == {"parentAsin": "", "variationIndex": 0, "asin": "C1", "image": None,
                      "attributesText": "Color=Red", "attributes": variation["attributes"], "variation": variation}
    assert out[1] == {"parentAsin": "", "variationIndex": 1, "variation": "C2"}
    assert out[2]["attributes"] is None and out[2]["attributesText"] == ""
    assert tarvel.format_variation_rows({"variations": "C1"}, asin="B1") == []
    with pytest.raises(TypeError):
        tarvel.format_variation_rows(None, asin="B1")


def test_entry_point_doc_text():
    text = "Format Keepa product rows into a main table plus optional detail tables."
    assert tarvel.format_product_export.__doc__.splitlines()[-1] == text
