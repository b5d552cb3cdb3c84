from dataclasses import dataclass

import pytest

from quarlo.keepa.services import quenby
from quarlo.keepa.services.quenby import (
    _export_rows_for_xlsx,
    _format_best_sellers_if_needed,
    _format_deals_if_needed,
    _format_product_rows_if_needed,
    _format_search_insights_if_needed,
    _formatted_data_or_default,
    _merge_extra_sheets,
    _search_insights_query_name,
)


@dataclass
class Export:
    rows: list
    sheets: dict

    @property
    def products(self):
        return self.rows

    asin_rows = deals = products

    def extra_sheets(self):
        return self.sheets


@pytest.fixture
def formatters(monkeypatch):
    """Every formatter the module calls replaced by one that records its call."""
    calls = []

    def fake(label):
        def formatter(first, **kwargs):
            calls.append((label, first, kwargs))
            return Export([{"from": label}], {label: [{}]})
        return formatter

    for attr in ("format_product_export", "format_search_insights_export", "format_best_sellers_export",
                 "format_deal_export"):
        monkeypatch.setattr(quenby, attr, fake(attr))
    monkeypatch.setattr(quenby, "add_keepa_time_conversions", lambda rows: calls.append(("time", rows)) or ["timed"])
    return calls


RESPONSE = {"searchInsights": {"i": 1}, "bestSellersList": {"asinList": ["B1"]}}
PARAMS = {"domain": 3, "category": 77}


def dispatch(scenario, rows, request_params=None):
    common = dict(scenario=scenario, site="DE", normalized_params=PARAMS)
    return [
        _format_product_rows_if_needed(rows=rows, **common),
        _format_search_insights_if_needed(raw_response=RESPONSE, request_params=request_params or {}, **common),
        _format_best_sellers_if_needed(raw_response=RESPONSE, **common),
        _format_deals_if_needed(rows=rows, **common),
    ]


@pytest.mark.parametrize("scenario,called,data,main", [
    ("product", ("format_product_export", ["r"], {"site": "DE", "domain_id": 3}), "format_product_export", True),
    ("product-finder", ("format_search_insights_export", {"i": 1},
                        {"site": "DE", "domain_id": 3, "query_name": "shoes"}), None, False),
    ("bestsellers", ("format_best_sellers_export", {"asinList": ["B1"]},
                     {"site": "DE", "domain_id": 3, "category_id": 77}), "format_best_sellers_export", True),
    ("deals", ("format_deal_export", ["r"], {"site": "DE", "domain_id": 3}), "format_deal_export", True),
    ("Product", None, None, False),
    (" deals", None, None, False),
    ("seller", None, None, False),
])
def test_dispatch_by_scenario(formatters, scenario, called, data, main):
    rows = ["r"]
    results = dispatch(scenario, rows, {"queryName": "", "name": "shoes"})
    assert formatters == ([called] if called else [])
    product, insights, best, deals = results
    got = _formatted_data_or_default(raw_rows=rows, product_export=product, best_sellers_export=best,
                                     deal_export=deals)
    assert got == ([{"from": data}] if data else ["timed"])
    sheet = _export_rows_for_xlsx(raw_response=RESPONSE, product_export=product, best_sellers_export=best,
                                  deal_export=deals)
    assert sheet == ([{"from": data}] if main else quenby.raw_response_to_export_rows(RESPONSE))
    assert _merge_extra_sheets(*results) == ({called[0]: [{}]} if called else None)


def test_formatter_results_that_apply_or_not(monkeypatch):
    # A best-sellers response without its list object: the formatter says it does not apply.
    response = {"asinList": ["B1"]}
    assert _format_best_sellers_if_needed(scenario="bestsellers", raw_response=response, site="US",
                                          normalized_params={}) is None
    empty = Export([], {})
    assert _formatted_data_or_default(raw_rows=[], product_export=empty, best_sellers_export=None,
                                      deal_export=None) == []
    assert _merge_extra_sheets(empty, None, None, None) is None
    a = Export([], {"x": [1], "y": [2]})
    b = Export([], {"z": [3], "x": [4]})
    merged = _merge_extra_sheets(a, None, b, None)
    assert list(merged.items()) == [("x", [4]), ("y", [2]), ("z", [3])]
    with pytest.raises(TypeError, match="data"):
        _formatted_data_or_default(raw_rows=[], product_export=Export(("t",), {}), best_sellers_export=None,
                                   deal_export=None)
    assert _formatted_data_or_default(raw_rows=[], product_export=Export(None, {}), best_sellers_export=None,
                                      deal_export=None) is None


def test_query_name():
    cases = [({"queryName": "", "name": "shoes"}, "shoes"), ({"keyword": 42}, "42"), ({"term": " x "}, " x "),
             ({}, "product-finder"), ({"query_name": 0, "name": []}, "product-finder")]
    assert [_search_insights_query_name(p) for p, _ in cases] == [n for _, n in cases]


def test_argument_types_are_checked_for_every_scenario():
    common = dict(scenario="seller", site="US", normalized_params={})
    for call, arg in [
        (lambda: _format_product_rows_if_needed(**{**common, "rows": ()}), "rows"),
        (lambda: _format_deals_if_needed(**{**common, "rows": [], "site": None}), "site"),
        (lambda: _format_best_sellers_if_needed(**{**common, "raw_response": None}), "raw_response"),
        (lambda: _format_search_insights_if_needed(**common, raw_response={}, request_params=None), "request_params"),
        (lambda: _format_product_rows_if_needed(**{**common, "rows": [], "normalized_params": None}),
         "normalized_params"),
        (lambda: _formatted_data_or_default(raw_rows=None, product_export=None, best_sellers_export=None,
                                            deal_export=None), "raw_rows"),
        (lambda: _search_insights_query_name(None), "params"),
    ]:
        with pytest.raises(TypeError, match=arg):
            call()
