import json

import pytest

from quarlo.xiyou.api import payloads as p
from support.leaks import assert_no_leak

DEFAULT = {"cycle": "daily", "period": "last7days",
           "startCycle": {"startDate": "", "endDate": ""}, "endCycle": {"startDate": "", "endDate": ""}}
MONTHS_3 = {"cycle": "monthly", "period": "",
            "startCycle": {"startDate": "2025-10-01", "endDate": "2025-10-31"},
            "endCycle": {"startDate": "2026-01-01", "endDate": "2026-01-31"}}
DAYS_30 = {"cycle": "daily", "period": "",
           "startCycle": {"startDate": "2025-12-16", "endDate": "2025-12-16"},
           "endCycle": {"startDate": "2026-01-14", "endDate": "2026-01-14"}}


def keyword_resource(country="US", keyword="earbuds"):
    return {"country": country, "searchTerm": keyword}


# (builder, params, body), all on the fixed day 2026-01-15.
BODIES = [
    (p.make_ranking_payload, {},
     {"biz": {"country": "US", "filed": "week", "page": 1, "pageSize": 50, "query": "", "rankPattern": None}}),
    (p.make_ranking_payload, {"site": "日本", "period": "month", "rank_pattern": "", "rankPattern": "top",
                              "page": "2", "pageSize": "20", "query": "earbuds"},
     {"biz": {"country": "JP", "filed": "month", "page": 2, "pageSize": 20, "query": "earbuds",
              "rankPattern": "top"}}),
    (p.make_ranking_payload, {"rank_pattern": "", "rankPattern": ""},
     {"biz": {"country": "US", "filed": "week", "page": 1, "pageSize": 50, "query": "", "rankPattern": ""}}),
    (p.make_ranking_payload, {"rank_pattern": "x", "rankPattern": "y", "period": 0},
     {"biz": {"country": "US", "filed": "week", "page": 1, "pageSize": 50, "query": "", "rankPattern": "x"}}),
    (p.make_reverse_keyword_payload, {"asin": "  b0abc ", "view_mode": "top_10", "keyword_type": "ad"},
     {"resource": {"country": "US", "asin": "B0ABC"},
      "biz": {"asin": "B0ABC", "country": "US", "page": 1, "pageSize": 50, "query": "",
              "orders": [{"field": "adTraffic", "order": "desc"}],
              "filters": [{"field": "asinResearchType", "filter": ["advertising"]}],
              "rangeFilters": [], "cycleFilter": DEFAULT, "tableType": "asinResearchOrganicTop10"}}),
    (p.make_reverse_keyword_payload, {"asin": "B0X", "view_mode": "趋势", "keyword_type": "organic", "site": "de",
                                      "page": 3, "page_size": 10, "query": "q", "cycle_period": "3m"},
     {"resource": {"country": "DE", "asin": "B0X"},
      "biz": {"asin": "B0X", "country": "DE", "page": 3, "pageSize": 10, "query": "q",
              "orders": [{"field": "organicTraffic", "order": "desc"}],
              "filters": [{"field": "asinResearchType", "filter": ["organic"]}],
              "rangeFilters": [], "cycleFilter": MONTHS_3,
              "tableType": "asinResearchTrendsViewOrganicSearchTerm"}}),
    (p.make_reverse_keyword_payload, {"asin": "B0X"},
     {"resource": {"country": "US", "asin": "B0X"},
      "biz": {"asin": "B0X", "country": "US", "page": 1, "pageSize": 50, "query": "",
              "orders": [{"field": "follow", "order": "desc"}],
              "filters": [{"field": "asinResearchType", "filter": ["all"]}],
              "rangeFilters": [], "cycleFilter": DEFAULT, "tableType": "asinResearchTotalList"}}),
    (p.make_reverse_keyword_payload, {"asin": "B0X", "view_mode": "trends", "keyword_type": "advertising"},
     {"resource": {"country": "US", "asin": "B0X"},
      "biz": {"asin": "B0X", "country": "US", "page": 1, "pageSize": 50, "query": "",
              "orders": [{"field": "adTraffic", "order": "desc"}],
              "filters": [{"field": "asinResearchType", "filter": ["advertising"]}],
              "rangeFilters": [], "cycleFilter": DEFAULT,
              "tableType": "asinResearchTrendsViewAdvertisingSearchTerm"}}),
    (p.make_asin_compare_payload, {"asins": "b01,b02", "view_mode": "top10", "keyword_type": "organic",
                                   "site": "gb", "start_month": "2025-10", "end_month": "2026-01"},
     {"resource": {"country": "UK", "asins": ["B01", "B02"]}, "asins": ["B01", "B02"], "country": "UK",
      "query": "", "page": 1, "pageSize": 50, "orders": [{"field": "follow", "order": "desc", "value": ""}],
      "filters": [{"field": "asinResearchType", "filter": ["organic"]}], "rangeFilters": [],
      "cycleFilter": MONTHS_3, "tableType": "multiAsinsComparisonOrTop10"}),
    (p.make_asin_compare_payload, {"asins": ["b01", "b02", "b03"], "keyword_type": "ad", "pageSize": 5},
     {"resource": {"country": "US", "asins": ["B01", "B02", "B03"]}, "asins": ["B01", "B02", "B03"],
      "country": "US", "query": "", "page": 1, "pageSize": 5,
      "orders": [{"field": "follow", "order": "desc", "value": ""}],
      "filters": [{"field": "asinResearchType", "filter": ["advertising"]}], "rangeFilters": [],
      "cycleFilter": DEFAULT, "tableType": "multiAsinsComparisonList"}),
    (p.make_keyword_analysis_payload, {"keyword": " earbuds ", "view_mode": "nonsense", "cycle_period": "3m",
                                       "query": "q"},
     {"resource": keyword_resource(), "query": "q", "searchTerm": "earbuds", "country": "US", "page": 1,
      "pageSize": 50, "orders": [{"field": "traffic", "order": "desc"}], "filters": [], "rangeFilters": [],
      "cycleFilter": MONTHS_3}),
    (p.make_keyword_explorer_payload, {"keyword": "earbuds", "country": "ca", "page": 2},
     {"resource": keyword_resource("CA"), "searchTerm": "earbuds", "country": "CA", "page": 2, "pageSize": 50,
      "orders": [], "filters": [], "cycleFilter": DEFAULT, "query": "", "rangeFilters": [],
      "correlationTierAsins": [], "customCorrelationTier": []}),
    (p.make_keyword_historical_traffic_payload, {"keyword": "earbuds"},
     {"resource": keyword_resource(),
      "biz": {"country": "US", "searchTerm": "earbuds", "cycleFilter": DAYS_30, "page": 1, "pageSize": 50,
              "trafficCampaignType": "organicCampaign"}}),
    (p.make_keyword_historical_traffic_payload, {"keyword": "earbuds", "start_date": "2024-02-28",
                                                 "end_date": "2024-03-01", "page_size": 100},
     {"resource": keyword_resource(),
      "biz": {"country": "US", "searchTerm": "earbuds",
              "cycleFilter": {"cycle": "daily", "period": "",
                              "startCycle": {"startDate": "2024-02-28", "endDate": "2024-02-28"},
                              "endCycle": {"startDate": "2024-03-01", "endDate": "2024-03-01"}},
              "page": 1, "pageSize": 100, "trafficCampaignType": "organicCampaign"}}),
    (p.make_keyword_ad_replay_payload, {"keyword": "earbuds"},
     {"resource": keyword_resource(), "country": "US", "searchTerm": "earbuds", "reportDate": "2026-01-15"}),
    (p.make_keyword_ad_replay_payload, {"keyword": "earbuds", "report_date": "2024-3-5", "site": "美国站"},
     {"resource": keyword_resource(), "country": "US", "searchTerm": "earbuds", "reportDate": "2024-03-05"}),
    (p.make_keyword_organic_replay_payload, {"keyword": "earbuds"},
     {"resource": keyword_resource(),
      "biz": {"country": "US", "searchTerm": "earbuds", "reportDate": "2026-01-15"}}),
    (p.make_keyword_ad_toppers_payload, {"keyword": "earbuds", "page": "x", "query": "q", "cycle_period": "bad",
                                         "start_date": "2024-02-30", "report_date": "nope"},
     {"resource": keyword_resource(), "biz": {"country": "US", "searchTerm": "earbuds"}}),
]


@pytest.mark.parametrize("builder, params, body", BODIES)
def test_bodies(today, builder, params, body):
    today(2026, 1, 15)
    before = json.dumps(params)
    got = builder(params)
    assert got == body
    # Key order is the order of the serialised body.
    assert json.dumps(got, ensure_ascii=False) == json.dumps(body, ensure_ascii=False)
    assert builder(params=params) == body
    assert json.dumps(params) == before


NOT_A_NUMBER = ValueError
# (builder, params, what is raised: a refusal message or an exception type)
FIRST_FAILURE = [
    (p.make_ranking_payload, {"site": "IN", "page": "x"}, "西柚不支持站点 'IN'"),
    (p.make_ranking_payload, {"page": "x", "pageSize": "y"}, NOT_A_NUMBER),
    (p.make_reverse_keyword_payload, {"site": "IN", "asin": ""}, "西柚不支持站点 'IN'"),
    (p.make_reverse_keyword_payload, {"view_mode": "bad"}, "缺少参数：asin"),
    (p.make_reverse_keyword_payload, {"asin": "B0X", "view_mode": "bad", "keyword_type": "bad"},
     "reverse-keyword view_mode 仅支持：data, trends, top10"),
    (p.make_reverse_keyword_payload, {"asin": "B0X", "keyword_type": "bad", "page": "x"},
     "keyword_type 仅支持：all, organic, advertising"),
    (p.make_reverse_keyword_payload, {"asin": "B0X", "page": "x", "cycle_period": "bad"}, NOT_A_NUMBER),
    (p.make_reverse_keyword_payload, {"asin": "B0X", "cycle_period": "bad"}, "cycle_period 仅支持："),
    (p.make_asin_compare_payload, {"asins": "B01", "view_mode": "bad"}, "asin-compare 至少需要 2 个 ASIN"),
    (p.make_asin_compare_payload, {"asins": "B01,B02", "view_mode": "trends", "keyword_type": "bad"},
     "asin-compare view_mode 仅支持：data, top10"),
    (p.make_asin_compare_payload, {"asins": "B01,B02", "pageSize": [1], "start_month": "2024-06",
                                   "end_month": "2024-05"}, TypeError),
    (p.make_asin_compare_payload, {"asins": "B01,B02", "start_month": "2024-06", "end_month": "2024-05"},
     "start_month 不能晚于 end_month"),
    (p.make_keyword_analysis_payload, {"site": "xx"}, "西柚不支持站点 'xx'"),
    (p.make_keyword_analysis_payload, {"keyword": " ", "page": "x"}, "缺少参数：keyword"),
    (p.make_keyword_analysis_payload, {"keyword": "k", "page_size": "x", "cycle_period": "bad"}, NOT_A_NUMBER),
    (p.make_keyword_explorer_payload, {"keyword": "k", "cycle_period": "custom"}, "自定义月区间需要同时提供"),
    (p.make_keyword_historical_traffic_payload, {"keyword": "k", "start_date": "2024-02-30",
                                                 "end_date": "2024-03-01", "page": "x"},
     "日期格式错误：2024-02-30，应为 YYYY-MM-DD"),
    (p.make_keyword_historical_traffic_payload, {"keyword": "k", "start_date": "2024-02-01", "page": "x"},
     "start_date 和 end_date 需要同时提供，格式 YYYY-MM-DD"),
    (p.make_keyword_historical_traffic_payload, {"keyword": "k", "page": "x"}, NOT_A_NUMBER),
    (p.make_keyword_ad_replay_payload, {"report_date": "bad"}, "缺少参数：keyword"),
    (p.make_keyword_ad_replay_payload, {"keyword": "k", "report_date": "bad"}, "日期格式错误：bad，应为 YYYY-MM-DD"),
    (p.make_keyword_organic_replay_payload, {"keyword": "k", "report_date": "2024-02-30"}, "日期格式错误："),
    (p.make_keyword_ad_toppers_payload, {"site": "IN"}, "西柚不支持站点 'IN'"),
    (p.make_keyword_ad_toppers_payload, {}, "缺少参数：keyword"),
]


@pytest.mark.parametrize("builder, params, raised", FIRST_FAILURE)
def test_the_first_bad_input_is_the_one_refused(builder, params, raised):
    if isinstance(raised, str):
        with pytest.raises(p.XiyouConfigError) as err:
            builder(params)
        assert str(err.value).startswith(raised)
    else:
        with pytest.raises(raised) as err:
            builder(params)
        assert not isinstance(err.value, p.XiyouConfigError)


BUILDERS = [p.make_ranking_payload, p.make_reverse_keyword_payload, p.make_asin_compare_payload,
            p.make_keyword_analysis_payload, p.make_keyword_explorer_payload,
            p.make_keyword_historical_traffic_payload, p.make_keyword_ad_replay_payload,
            p.make_keyword_organic_replay_payload, p.make_keyword_ad_toppers_payload]
VALID = {"asin": "B0X", "asins": "B01,B02", "keyword": "k"}


class Params(dict):
    pass


@pytest.mark.parametrize("builder", BUILDERS)
def test_builders_take_exactly_a_dict(builder):
    for value, given in ((Params(VALID), "Params"), (None, "NoneType"), (list(VALID.items()), "list")):
        with pytest.raises(TypeError) as err:
            builder(value)
        assert str(err.value) == f"params must be dict, not {given}"
    with pytest.raises(TypeError):
        builder()
    with pytest.raises(TypeError):
        builder(VALID, VALID)
    with pytest.raises(TypeError):
        builder(body=VALID)


@pytest.mark.parametrize("query, expected", [
    (None, ""), ("", ""), (0, ""), (False, ""), ([], ""), (5, 5), ("  ", "  "), (["a"], ["a"]),
])
def test_query_is_passed_on_as_it_is_when_truthy(query, expected):
    params = dict(VALID, query=query)
    bodies = [p.make_ranking_payload(params)["biz"], p.make_reverse_keyword_payload(params)["biz"],
              p.make_asin_compare_payload(params), p.make_keyword_analysis_payload(params),
              p.make_keyword_explorer_payload(params)]
    for body in bodies:
        assert body["query"] == expected and type(body["query"]) is type(expected)
        if query:
            assert body["query"] is query


def test_values_that_occur_twice_are_one_object_within_a_body_and_new_across_bodies():
    params = dict(VALID, period=["week"], rankPattern={"x": 1})
    ranking = p.make_ranking_payload(params)["biz"]
    assert ranking["filed"] is params["period"] and ranking["rankPattern"] is params["rankPattern"]

    compare = p.make_asin_compare_payload(params)
    assert compare["asins"] is compare["resource"]["asins"]
    assert compare["country"] is compare["resource"]["country"]
    compare["asins"].append("B03")
    assert compare["resource"]["asins"] == ["B01", "B02", "B03"]
    again = p.make_asin_compare_payload(params)
    assert again["asins"] == ["B01", "B02"] and again["filters"] is not compare["filters"]

    reverse = p.make_reverse_keyword_payload(params)
    assert reverse["biz"]["asin"] is reverse["resource"]["asin"]
    for builder in BUILDERS[3:]:
        body = builder(params)
        inner = body.get("biz", body)
        assert inner["searchTerm"] is body["resource"]["searchTerm"]
        assert inner["country"] is body["resource"]["country"]


def test_builders_do_not_leak(today):
    today(2024, 2, 29)
    params = {"asin": "b0x", "asins": ["b01", "b02"], "keyword": "k", "cycle_period": "6m", "query": "q",
              "start_date": "2024-01-01", "end_date": "2024-02-01", "report_date": "2024-02-02"}
    bad = {"asin": "b0x", "asins": "b01,b02", "keyword": "k", "start_month": "2024-13", "end_month": "2024-01",
           "start_date": "2024-02-30", "end_date": "2024-03-01", "report_date": "2024-99-01"}

    def operation():
        for builder in BUILDERS:
            builder(params)
            try:
                builder(bad)
            except p.XiyouConfigError:
                pass
        try:
            p.normalize_site("IN")
        except p.XiyouConfigError:
            pass

    # Each round makes some twenty bodies, so one leaked object a body still
    # stands far above the allowance.
    assert_no_leak(operation, rounds=500)
