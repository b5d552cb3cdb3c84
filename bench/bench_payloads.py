"""Cost of building Xiyou request bodies from loose input.

Baseline, measured in the same run: the same work written as plain Python
(strip and case-fold the inputs, look the words up in the alias tables,
int() the page texts, build the body dictionaries). Figures are the native
module's time as a ratio of that baseline, and how the ASIN comparison's
cost grows with the number of ASINs.
"""

import timeit

from quarlo.xiyou.api import payloads

SITE_ALIASES = dict(payloads.SITE_ALIASES)
SITES = frozenset(payloads.SUPPORTED_SITES)
VIEWS = {"data": "data", "trends_view": "trends", "trends": "trends", "top_10": "top10", "top10": "top10"}
TYPES = {"all": "all", "ad": "advertising", "advertising": "advertising", "organic": "organic"}
ORDER = {"all": "follow", "organic": "organicTraffic", "advertising": "adTraffic"}


def py_site(params):
    text = (params.get("site") or params.get("country") or "").strip()
    if not text:
        return "US"
    code = SITE_ALIASES.get(text) or SITE_ALIASES.get(text.lower())
    if code:
        return code
    if text.upper() in SITES:
        return text.upper()
    raise ValueError(text)


def py_word(value, table, default):
    text = None if value is None else (str(value).strip() or None)
    if text is None:
        return default
    return table[text.lower().replace("-", "_")]


def py_default_filter():
    return {"cycle": "daily", "period": "last7days", "startCycle": {"startDate": "", "endDate": ""},
            "endCycle": {"startDate": "", "endDate": ""}}


def py_reverse_keyword(params):
    country = py_site(params)
    asin = str(params.get("asin") or "").strip().upper()
    view = py_word(params.get("view_mode"), VIEWS, "data")
    kind = py_word(params.get("keyword_type"), TYPES, "all")
    table = ("asinResearchTotalList" if view == "data" else
             "asinResearchOrganicTop10" if view == "top10" else "asinResearchTrendsView")
    return {"resource": {"country": country, "asin": asin},
            "biz": {"asin": asin, "country": country, "page": int(params.get("page") or 1),
                    "pageSize": int(params.get("page_size") or params.get("pageSize") or 50),
                    "query": params.get("query") or "", "orders": [{"field": ORDER[kind], "order": "desc"}],
                    "filters": [{"field": "asinResearchType", "filter": [kind]}], "rangeFilters": [],
                    "cycleFilter": py_default_filter(), "tableType": table}}


def py_asin_compare(params):
    country = py_site(params)
    raw = params.get("asins")
    items = raw.split(",") if isinstance(raw, str) else list(raw) if isinstance(raw, list) else []
    asins, seen = [], set()
    for item in items:
        one = str(item or "").strip().upper()
        if one and one not in seen:
            seen.add(one)
            asins.append(one)
    view = py_word(params.get("view_mode"), VIEWS, "data")
    kind = py_word(params.get("keyword_type"), TYPES, "all")
    return {"resource": {"country": country, "asins": asins}, "asins": asins, "country": country,
            "query": params.get("query") or "", "page": int(params.get("page") or 1),
            "pageSize": int(params.get("page_size") or params.get("pageSize") or 50),
            "orders": [{"field": "follow", "order": "desc", "value": ""}],
            "filters": [{"field": "asinResearchType", "filter": [kind]}], "rangeFilters": [],
            "cycleFilter": py_default_filter(),
            "tableType": "multiAsinsComparisonList" if view == "data" else "multiAsinsComparisonOrTop10"}


def race(native, python, arg, number, rounds=9):
    """Best time per call of each, measured in turns so that load on the
    machine falls on both alike."""
    times = {native: [], python: []}
    for _ in range(rounds):
        for fn in times:
            times[fn].append(timeit.timeit(lambda: fn(arg), number=number) / number)
    return min(times[native]), min(times[python])


def main():
    reverse = {"site": " 英国站 ", "asin": " b0c1x2y3z4 ", "view_mode": "Top-10", "keyword_type": "AD",
               "page": "2", "pageSize": "20"}
    assert payloads.make_reverse_keyword_payload(reverse)["biz"]["orders"] == py_reverse_keyword(reverse)["biz"]["orders"]
    native, python = race(payloads.make_reverse_keyword_payload, py_reverse_keyword, reverse, 20000)
    print(f"reverse keyword body: {native * 1e6:.2f} us, {native / python:.2f} x the plain-Python build")

    print(f"{'ASINs':>8} {'us per call':>12} {'ns per ASIN':>12} {'x plain Python':>15}")
    for count in (10, 100, 1000, 10000):
        params = {"asins": ",".join(f" b{i:09d} " for i in range(count)), "view_mode": "top10"}
        assert payloads.make_asin_compare_payload(params)["asins"] == py_asin_compare(params)["asins"]
        number = max(20, 200000 // count)
        native, python = race(payloads.make_asin_compare_payload, py_asin_compare, params, number)
        print(f"{count:8d} {native * 1e6:12.2f} {native / count * 1e9:12.1f} {native / python:15.2f}")


if __name__ == "__main__":
    main()
