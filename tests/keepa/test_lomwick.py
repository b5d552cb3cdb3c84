"""The best-sellers export: a summary row and one row per ranked ASIN."""

import pytest

from support.keepa_products import T, best_sellers
from support.leaks import assert_no_leak
from quarlo.keepa import lomwick
from quarlo.keepa import time as keepa_time

ASIN_KEYS = ["domainId", "domain", "amazonHost", "categoryId", "categoryUrl", "lastUpdate", "lastUpdateUtc",
             "asinCount", "bestSellerRank", "asin", "rowSource"]


def summary(obj, **kwargs):
    return lomwick.format_best_sellers_object(obj, **kwargs)


def test_full_export():
    source = best_sellers()
    export = lomwick.format_best_sellers_export(source, site="US", domain_id=1, category_id=123)
    (row,) = export.list_rows
    assert list(row) == ["domainId", "lastUpdate", "categoryId", "asinList", "extra", "rowSource", "domain",
                         "amazonHost", "categoryUrl", "asinCount", "asinListJoined", "lastUpdateUnixSeconds",
                         "lastUpdateUnixMilliseconds", "lastUpdateUtc", "bestSellersListRaw"]
    host = lomwick.DOMAIN_INFO[3][1]
    assert (row["domainId"], row["domain"], row["amazonHost"]) == (3, "DE", host)
    assert row["categoryId"] == "123" and row["categoryUrl"] == f"https://{host}/b?node=123"
    assert (row["asinCount"], row["asinListJoined"]) == (3, "B1, B2, 3")
    assert row["lastUpdateUtc"] == keepa_time.keepa_minutes_to_utc_iso(T)
    assert row["bestSellersListRaw"] is source and source["categoryId"] == ""
    assert [list(r) for r in export.asin_rows] == [ASIN_KEYS] * 3
    assert [(r["bestSellerRank"], r["asin"]) for r in export.asin_rows] == [(1, "B1"), (2, "B2"), (3, "3")]
    assert export.asin_rows[2] == {
        "domainId": 3, "domain": "DE", "amazonHost": host, "categoryId": "123", "categoryUrl": row["categoryUrl"],
        "lastUpdate": T, "lastUpdateUtc": row["lastUpdateUtc"], "asinCount": 3, "bestSellerRank": 3, "asin": "3",
        "rowSource": "bestSellersList"}
    assert export.extra_sheets() == {"best_sellers_list": export.list_rows}
    assert list(export.to_dict()) == ["best_sellers_list", "best_seller_asins"]
    assert export.to_dict()["best_seller_asins"] is export.asin_rows


@pytest.mark.parametrize("obj, kwargs, expected", [
    ({"domainId": 3}, {"domain_id": 1}, (3, "DE")),
    ({}, {"domain_id": "2"}, (2, "GB")),
    ({}, {"site": "uk"}, (2, "GB")),
    ({}, {"site": "AU"}, (1, "US")),
    ({"domainId": 0}, {"domain_id": 5}, (5, "JP")),
    ({"domainId": True}, {"site": "FR"}, (4, "FR")),
    ({"domainId": "x"}, {"domain_id": 0, "site": "it"}, (8, "IT")),
    ({"domainId": "12"}, {}, (12, "BR")),
    ({"domainId": 7}, {"site": "DE"}, (7, "DE")),
    ({"domainId": -1}, {"site": "de"}, (-1, "DE")),
])
def test_domain_choice(obj, kwargs, expected):
    row = summary(obj, **kwargs)
    assert (row["domainId"], row["domain"]) == expected
    known = lomwick.DOMAIN_INFO.get(expected[0])
    assert row["amazonHost"] == (known or lomwick.DOMAIN_INFO[1])[1]


@pytest.mark.parametrize("obj, category_id, category, url_node", [
    ({"categoryId": ""}, 123, "123", "123"),
    ({}, None, None, None),
    ({"categoryId": 0}, None, 0, None),
    ({"categoryId": 172282}, 5, "172282", "172282"),
])
def test_category_choice(obj, category_id, category, url_node):
    row = summary(obj, category_id=category_id)
    assert row.get("categoryId") == category
    assert row.get("categoryUrl") == (None if url_node is None else f"https://www.amazon.com/b?node={url_node}")
    if url_node is None:
        rows = lomwick._asin_rows({"asinList": ["A"]}, row)
        assert rows[0]["categoryUrl"] is None


@pytest.mark.parametrize("asins, count, joined, ranked", [
    ([], 0, "", 0), (None, None, None, 0), ("B1,B2", None, None, 0), (["B1", 7, None], 3, "B1, 7, None", 3),
])
def test_asin_list_forms(asins, count, joined, ranked):
    export = lomwick.format_best_sellers_export({"asinList": asins})
    row = export.list_rows[0]
    assert (row.get("asinCount"), row.get("asinListJoined")) == (count, joined)
    assert len(export.asin_rows) == ranked
    assert export.extra_sheets() == {"best_sellers_list": export.list_rows}


@pytest.mark.parametrize("last_update, time_keys, asin_last", [(None, False, None), (0, False, 0), (T, True, T)])
def test_last_update(last_update, time_keys, asin_last):
    obj = {"asinList": ["A"]} if last_update is None else {"asinList": ["A"], "lastUpdate": last_update}
    export = lomwick.format_best_sellers_export(obj)
    assert ("lastUpdateUtc" in export.list_rows[0]) is time_keys
    assert export.asin_rows[0]["lastUpdate"] == asin_last
    assert (export.asin_rows[0]["lastUpdateUtc"] is None) is not time_keys


@pytest.mark.parametrize("value", [None, [], "text"])
def test_not_a_dict_does_not_apply(value):
    assert lomwick.format_best_sellers_export(value) is None


@pytest.mark.parametrize("call, error", [
    (lambda: lomwick.format_best_sellers_export(None, site=None), TypeError),
    (lambda: lomwick.format_best_sellers_export({}, "US"), TypeError),
    (lambda: lomwick.format_best_sellers_object([], site="US"), TypeError),
    (lambda: lomwick.format_best_sellers_object({}, site=None), TypeError),
    (lambda: lomwick._asin_rows({}, None), TypeError),
    (lambda: summary({"domainId": "nan"}), ValueError),
    (lambda: summary({}, domain_id=float("inf")), OverflowError),
])
def test_refusals(call, error):
    with pytest.raises(error):
        call()


def test_records_and_conversions():
    empty = lomwick.FormattedBestSellersExport([], [])
    assert empty.extra_sheets() == {} and empty.to_dict() == {"best_sellers_list": [], "best_seller_asins": []}
    assert empty == lomwick.FormattedBestSellersExport(list_rows=[], asin_rows=[])
    empty.list_rows = [{}]
    assert empty.extra_sheets() == {"best_sellers_list": [{}]}
    assert list(lomwick.SITE_DOMAIN.items())[:3] == [("US", 1), ("GB", 2), ("UK", 2)] and len(lomwick.SITE_DOMAIN) == 12
    assert list(lomwick.DOMAIN_INFO) == [1, 2, 3, 4, 5, 6, 8, 9, 10, 11, 12]
    assert all(site == code for (site, _), code in zip(lomwick.DOMAIN_INFO.values(),
                                                        ["US", "GB", "DE", "FR", "JP", "CA", "IT", "ES", "IN", "MX", "BR"]))
    assert lomwick._parse_number(" 1_000 ") == 1000.0 and lomwick._parse_int(-3.7) == -3
    assert lomwick._is_valid_keepa_time("5") and not lomwick._is_valid_keepa_time(True)
    row = {"lastUpdate": "7000000"}
    with keepa_time.recorded_calls() as calls:
        lomwick._add_keepa_time_fields(row, "lastUpdate")
    assert [c[1] for c in calls] == ["7000000"] * 3 and len(row) == 4


def test_export_does_not_leak(cheap_conversions):
    source = best_sellers()
    assert_no_leak(lambda: lomwick.format_best_sellers_export(source, category_id=5), rounds=500)
