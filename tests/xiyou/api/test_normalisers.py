import pytest

from quarlo.xiyou.api import payloads as p

VIEW = "view_mode 仅支持：data, trends"
REVERSE = "reverse-keyword view_mode 仅支持：data, trends, top10"
COMPARE = "asin-compare view_mode 仅支持：data, top10"
REPLAY = "replay_type 仅支持：ac, oor"
KEYWORD_TYPE = "keyword_type 仅支持：all, organic, advertising"

view, reverse, compare = p.normalize_view_mode, p.normalize_reverse_keyword_view, p.normalize_asin_compare_view
replay, keyword_type = p.normalize_replay_type, p.normalize_asin_compare_keyword_type

# (normaliser, input, canonical word or refusal message)
CASES = [
    *[(fn, empty, default) for fn, default in [(view, "data"), (reverse, "data"), (compare, "data"),
                                                 (replay, "oor"), (keyword_type, "all")]
      for empty in (None, "", " \u3000 ")],
    (view, " Trends-View ", "trends"), (reverse, " Trends-View ", "trends"), (compare, " Trends-View ", COMPARE),
    (view, "DATA_LIST", "data"), (view, "数据视图", "data"), (view, "趋势", "trends"), (view, "top10", VIEW),
    (reverse, "top10", "top10"), (compare, "top10", "top10"), (reverse, "TOP-10", "top10"),
    (reverse, "Natural-Top10", "top10"), (compare, "自然TOP10视图", "top10"), (reverse, "自然top-10", "top10"),
    (reverse, "natural top10", REVERSE), (reverse, "trends view", REVERSE), (reverse, "trends.view", REVERSE),
    (reverse, "TRENDSVIEW", "trends"), (compare, "trends", COMPARE),
    (replay, "AC_RANK", "ac"), (replay, "natural-oor", "oor"), (replay, "自然-oor", "oor"),
    (replay, "自然排名-AC", "ac"), (replay, "ac rank", REPLAY),
    (keyword_type, "AD", "advertising"), (keyword_type, "Ad-Keywords", "advertising"),
    (keyword_type, "广告关键词", "advertising"), (keyword_type, "ads", KEYWORD_TYPE),
    (keyword_type, "Organic_Keywords", "organic"), (keyword_type, "所有关键词", "all"),
    *[(fn, falsy, message) for fn, message in [(view, VIEW), (reverse, REVERSE), (compare, COMPARE),
                                                 (replay, REPLAY), (keyword_type, KEYWORD_TYPE)]
      for falsy in (0, False)],
    (view, "\ud800", VIEW),
]


@pytest.mark.parametrize("fn, value, result", CASES)
def test_normalisers(fn, value, result, refused):
    if "仅支持" in result:
        error = refused(lambda: fn(value), result)
        assert error.__cause__ is None
    else:
        assert fn(value) == result
        assert fn(value=value) == result


@pytest.mark.parametrize("args, result", [
    (("data", "all"), "asinResearchTotalList"),
    (("data", "anything"), "asinResearchTotalList"),
    (("top10", "advertising"), "asinResearchOrganicTop10"),
    (("trends", "all"), "asinResearchTrendsViewSearchTerm"),
    (("trends", "organic"), "asinResearchTrendsViewOrganicSearchTerm"),
    (("trends", "advertising"), "asinResearchTrendsViewAdvertisingSearchTerm"),
    (("whatever", "organic"), "asinResearchTrendsViewOrganicSearchTerm"),
    (("trends", "ads"), KeyError("ads")),
    (("Data", "Organic"), KeyError("Organic")),
    ((None, "all"), TypeError("view_mode must be str, not NoneType")),
    ((1, 2), TypeError("view_mode must be str, not int")),
    (("data", None), TypeError("keyword_type must be str, not NoneType")),
])
def test_reverse_keyword_table_type(args, result):
    if isinstance(result, Exception):
        with pytest.raises(type(result)) as err:
            p._reverse_keyword_table_type(*args)
        assert err.value.args == result.args
    else:
        assert p._reverse_keyword_table_type(*args) == result
        assert p._reverse_keyword_table_type(view_mode=args[0], keyword_type=args[1]) == result


@pytest.mark.parametrize("keyword_type, result", [
    ("all", "follow"), ("organic", "organicTraffic"), ("advertising", "adTraffic"),
    ("Organic", KeyError("Organic")), ("ad", KeyError("ad")),
    (None, TypeError("keyword_type must be str, not NoneType")),
])
def test_reverse_keyword_order_field(keyword_type, result):
    if isinstance(result, Exception):
        with pytest.raises(type(result)) as err:
            p._reverse_keyword_order_field(keyword_type)
        assert err.value.args == result.args
    else:
        assert p._reverse_keyword_order_field(keyword_type=keyword_type) == result
