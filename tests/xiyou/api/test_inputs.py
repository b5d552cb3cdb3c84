import pytest

from quarlo.xiyou.api import payloads as p
from quarlo.xiyou.domain.exceptions import XiyouConfigError
from support.processes import python

SITES_ERROR = "；支持：AE, AU, BR, CA, DE, ES, FR, IT, JP, MX, SA, UK, US（中文名如'美国'、'日本'也可识别）"


def test_site_tables():
    assert type(p.SUPPORTED_SITES) is frozenset
    assert p.SUPPORTED_SITES == {"US", "CA", "MX", "BR", "DE", "UK", "FR", "IT", "ES", "JP", "AE", "SA", "AU"}
    assert type(p.SITE_ALIASES) is dict and len(p.SITE_ALIASES) == 30
    assert list(p.SITE_ALIASES)[:3] == ["美国", "美国站", "加拿大"]
    assert list(p.SITE_ALIASES)[-2:] == ["澳洲", "澳洲站"]
    assert p.SITE_ALIASES["gb"] == "UK" and p.SITE_ALIASES["沙特阿拉伯"] == "SA"
    assert set(p.SITE_ALIASES.values()) == p.SUPPORTED_SITES
    assert not set(p.SITE_ALIASES) & p.SUPPORTED_SITES
    assert p.XiyouConfigError is XiyouConfigError


@pytest.mark.parametrize("value, code", [
    (None, "US"), ("", "US"), ("  \t", "US"),
    ("us", "US"), ("Us", "US"), (" US ", "US"),
    ("gb", "UK"), ("GB", "UK"), ("Gb", "UK"), ("uk", "UK"),
    ("英国站", "UK"), ("\u3000日本 ", "JP"), ("沙特阿拉伯", "SA"), ("澳洲站", "AU"),
    ("ıt", "IT"),  # the interpreter's full case mapping: dotless i upper-cases to I
])
def test_normalize_site(value, code):
    assert p.normalize_site(value) == code
    assert p.normalize_site(value=value) == code


@pytest.mark.parametrize("value, shown", [
    ("IN", "'IN'"), ("usa", "'usa'"), ("美", "'美'"), (" in ", "' in '"), ("it's", "\"it's\""),
    ("\ud800", "'\\ud800'"),
])
def test_normalize_site_refuses_unknown_sites_showing_the_input_as_given(value, shown, refused):
    error = refused(lambda: p.normalize_site(value), "西柚不支持站点 " + shown + SITES_ERROR)
    assert error.__cause__ is None


class Text(str):
    pass


@pytest.mark.parametrize("value, given", [(1, "int"), (Text("US"), "Text"), (b"US", "bytes"), (["US"], "list")])
def test_normalize_site_takes_only_str_or_none(value, given):
    with pytest.raises(TypeError, match=f"^value must be str or None, not {given}$"):
        p.normalize_site(value)


@pytest.mark.parametrize("params, result", [
    ({}, "US"),
    ({"site": "", "country": "de"}, "DE"),
    ({"site": "jp", "country": "de"}, "JP"),
    ({"site": None, "country": " 英国 "}, "UK"),
    ({"site": 0, "country": None}, "US"),
    ({"site": 1}, TypeError),
    ({"site": ["us"]}, TypeError),
    ({"site": "", "country": 0}, TypeError),
    ({"country": "IN"}, XiyouConfigError),
])
def test_site_of_a_request(params, result):
    if isinstance(result, type):
        with pytest.raises(result):
            p._site(params)
    else:
        assert p._site(params) == result


@pytest.mark.parametrize("reader, params, result", [
    (p._page, {}, 1), (p._page, {"page": None}, 1), (p._page, {"page": 0}, 1), (p._page, {"page": ""}, 1),
    (p._page, {"page": "3"}, 3), (p._page, {"page": " 3 "}, 3), (p._page, {"page": 2.9}, 2),
    (p._page, {"page": -5}, -5), (p._page, {"page": True}, 1), (p._page, {"page": "1_000"}, 1000),
    (p._page, {"page": "１２"}, 12),
    (p._page, {"page": "abc"}, ValueError), (p._page, {"page": " "}, ValueError),
    (p._page, {"page": [1]}, TypeError), (p._page, {"page": float("inf")}, OverflowError),
    (p._page_size, {}, 50), (p._page_size, {"pageSize": 20}, 20),
    (p._page_size, {"page_size": 0, "pageSize": 30}, 30),
    (p._page_size, {"page_size": "100", "pageSize": 30}, 100),
    (p._page_size, {"page_size": None, "pageSize": None}, 50),
    (p._page_size, {"pageSize": "x"}, ValueError),
])
def test_page_and_page_size(reader, params, result):
    if isinstance(result, type):
        with pytest.raises(result) as err:
            reader(params)
        assert not isinstance(err.value, XiyouConfigError)
    else:
        got = reader(params)
        assert got == result and type(got) is int


@pytest.mark.parametrize("reader, value, result", [
    (p._asin, " b0abc ", "B0ABC"), (p._asin, 123, "123"), (p._asin, "ß", "SS"),
    (p._asin, None, "缺少参数：asin"), (p._asin, 0, "缺少参数：asin"), (p._asin, " \u3000", "缺少参数：asin"),
    (p._keyword, "  Wireless  Earbuds ", "Wireless  Earbuds"), (p._keyword, 5, "5"),
    (p._keyword, None, "缺少参数：keyword"), (p._keyword, 0, "缺少参数：keyword"),
    (p._keyword, "\t\n", "缺少参数：keyword"),
    (p._optional_text, None, None), (p._optional_text, "", None), (p._optional_text, "  ", None),
    (p._optional_text, " a ", "a"), (p._optional_text, 0, "0"), (p._optional_text, False, "False"),
    (p._optional_text, ["x"], "['x']"),
])
def test_text_readers(reader, value, result, refused):
    if result and result.startswith("缺少参数"):
        refused(lambda: reader(value), result)
    else:
        assert reader(value) == result


@pytest.mark.parametrize("value, result", [
    ("b01, b02,,B01", ["B01", "B02"]),
    (["b01", None, " b02 "], ["B01", "B02"]),
    (["b03", 7, "b03 ", "", "b01"], ["B03", "7", "B01"]),
    (Text("a,b"), ["A", "B"]),
    ("b01", None), (["b01", "B01"], None), (None, None), (("b01", "b02"), None), ({"b01", "b02"}, None),
])
def test_asin_list(value, result, refused):
    if result is None:
        refused(lambda: p._asins(value), "asin-compare 至少需要 2 个 ASIN")
    else:
        assert p._asins(value) == result


def test_asin_list_is_new_and_leaves_the_callers_list_alone():
    given = [" b01", "b02", "b01"]
    taken = p._asins(given)
    assert taken == ["B01", "B02"] and taken is not given
    assert given == [" b01", "b02", "b01"]
    assert len(p._asins([f"b{i}" for i in range(500)])) == 500


def test_site_tables_are_read_from_the_module_when_used(monkeypatch):
    monkeypatch.setitem(p.SITE_ALIASES, "印度", "IN")
    monkeypatch.setattr(p, "SUPPORTED_SITES", p.SUPPORTED_SITES | {"IN"})
    assert p.normalize_site("印度") == "IN" and p.normalize_site("in") == "IN"
    monkeypatch.setattr(p, "SUPPORTED_SITES", frozenset({"US", "AE"}))
    with pytest.raises(XiyouConfigError, match="；支持：AE, US（"):
        p.normalize_site("de")


def test_refusals_use_the_exception_class_bound_in_the_module(monkeypatch):
    class Other(Exception):
        pass

    monkeypatch.setattr(p, "XiyouConfigError", Other)
    with pytest.raises(Other, match="缺少参数：keyword"):
        p._keyword("")


def test_import_fails_without_the_host_exception(tmp_path):
    host = tmp_path / "quarlo" / "xiyou" / "domain"
    host.mkdir(parents=True)
    (host / "exceptions.py").write_text("class SomethingElse(Exception):\n    pass\n")
    code = """
    import sys
    import quarlo.xiyou.domain
    sys.modules["quarlo.xiyou.domain"].__path__.insert(0, sys.argv[1])
    try:
        import quarlo.xiyou.api.payloads
    except ImportError as e:
        print("ImportError", e.name or "")
    """
    out = python(code, str(host)).stdout
    assert out.startswith("ImportError")
