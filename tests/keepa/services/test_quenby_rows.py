import pytest

from quarlo.keepa.services.quenby import (
    _primary_row_items,
    _rows_from_response_value,
    _scalar_item_field,
    extract_rows,
    raw_response_to_export_rows,
)

B1 = {"asinList": ["B1"], "categoryId": 7}

# response, extract_rows result, export rows
SHAPES = [
    ({}, [], [{}]),
    ({"sellers": {"A1": {"sellerId": "A1", "n": 1}, "A2": {"sellerId": "A2"}}},
     [{"sellerId": "A1", "n": 1}, {"sellerId": "A2"}],
     [{"rowSource": "sellers", "sellerId": "A1", "n": 1}, {"rowSource": "sellers", "sellerId": "A2"}]),
    ({"products": [], "asinList": ["B1"], "tokensLeft": 5}, [],
     [{"products": [], "tokensLeft": 5, "rowSource": "asinList", "asin": "B1"}]),
    ({"asinList": ["B1", "B2"], "totalResults": 2, "searchInsights": {"x": 1}}, ["B1", "B2"],
     [{"totalResults": 2, "rowSource": "asinList", "asin": "B1"},
      {"totalResults": 2, "rowSource": "asinList", "asin": "B2"}]),
    ({"sellerIdList": ["S1"]}, ["S1"], [{"rowSource": "sellerIdList", "sellerId": "S1"}]),
    ({"bestSellersList": B1, "tokensLeft": 1}, ["B1"], [{"tokensLeft": 1, "rowSource": "bestSellersList", "asin": "B1"}]),
    ({"deals": {"dr": [], "count": 3}}, [], [{"deals": {"dr": [], "count": 3}}]),
    ({"deals": {"count": 3}}, [{"count": 3}], [{"rowSource": "deals", "value": 3}]),
    ({"totalResults": 0}, [{"totalResults": 0}], [{"totalResults": 0}]),
    ({"totalResults": None}, [], [{"totalResults": None}]),
    ({"sellers": [{"a": 1}], "products": [{"b": 2}]}, [{"a": 1}], [{"sellers": [{"a": 1}], "rowSource": "products", "b": 2}]),
    ({"categories": [{"c": 1}]}, [], [{"rowSource": "categories", "c": 1}]),
    ({"products": {"p": {"asin": "B9"}}}, [], [{"rowSource": "products", "asin": "B9"}]),
    ({"bestSellersList": {"categoryId": 7}}, [{"categoryId": 7}], [{"rowSource": "bestSellersList", "asin": 7}]),
    # An item key equal to a top-level key takes that column's place.
    ({"tokensLeft": 1, "products": ["text", {"tokensLeft": 9, "asin": "B2"}]}, ["text", {"tokensLeft": 9, "asin": "B2"}],
     [{"tokensLeft": 1, "rowSource": "products", "value": "text"},
      {"tokensLeft": 9, "rowSource": "products", "asin": "B2"}]),
    ({"rowSource": "mine", "asinList": ["B1"]}, ["B1"], [{"rowSource": "asinList", "asin": "B1"}]),
]


@pytest.mark.parametrize("response,rows,export", SHAPES)
def test_response_shapes(response, rows, export):
    assert extract_rows(response) == rows
    got = raw_response_to_export_rows(response)
    assert got == export
    assert [list(r) for r in got] == [list(r) for r in export]


def test_found_lists_are_the_response_own_and_rows_are_new():
    products = [{"asin": "B1"}]
    response = {"products": products, "meta": {"m": 1}}
    assert extract_rows(response) is products
    assert _rows_from_response_value("products", products) is products
    rows = raw_response_to_export_rows(response)
    assert rows[0] is not products[0] and rows[0]["meta"] is response["meta"]
    assert response == {"products": [{"asin": "B1"}], "meta": {"m": 1}}


def test_private_steps():
    assert _primary_row_items({"products": [], "categories": {"a": 1}}) == ("categories", [1])
    assert _primary_row_items({"products": []}) == (None, [])
    assert _rows_from_response_value("deals", {"dr": "x", "deals": []}) == []
    assert _rows_from_response_value("other", {"dr": [1]}) == [[1]]
    assert _rows_from_response_value("x", None) == [] and _rows_from_response_value("x", "text") == []
    assert [_scalar_item_field(k) for k in ("sellerIdList", "asinList", "bestSellersList", "products", None)] == [
        "sellerId", "asin", "asin", "value", "value"]


def test_steps_are_looked_up_when_used(monkeypatch):
    from quarlo.keepa.services import quenby

    monkeypatch.setattr(quenby, "_rows_from_response_value", lambda key, value: [key] if key == "asinList" else [])
    monkeypatch.setattr(quenby, "_scalar_item_field", lambda key: f"{key}Item")
    assert raw_response_to_export_rows({"products": [{"a": 1}], "n": 1}) == [
        {"products": [{"a": 1}], "n": 1, "rowSource": "asinList", "asinListItem": "asinList"}]


@pytest.mark.parametrize("call,arg", [
    (lambda v: extract_rows(v), "payload"),
    (lambda v: raw_response_to_export_rows(v), "payload"),
    (lambda v: _primary_row_items(v), "payload"),
    (lambda v: _rows_from_response_value(v, []), "key"),
    (lambda v: _scalar_item_field(v if v is not None else 1), "row_source_key"),
])
def test_argument_types(call, arg):
    for bad in (None, ["x"]):
        with pytest.raises(TypeError, match=arg):
            call(bad)


class Meddler:
    """A key that shares `twin`'s hash and, when compared, empties `victim`."""

    def __init__(self, twin):
        self.twin = twin
        self.victim = None

    def __hash__(self):
        return hash(self.twin)

    def __eq__(self, other):
        victim, self.victim = self.victim, None
        if victim is not None:
            victim.clear()
        return False


def test_a_key_that_empties_the_response_while_it_is_read():
    # The inner object is looked into after the response has let go of it.
    for outer, twin in [("deals", "dr"), ("bestSellersList", "asinList")]:
        meddler = Meddler(twin)
        response = {outer: {meddler: [1]}}
        meddler.victim = response
        assert extract_rows(response) == [{meddler: [1]}]
    # The base row's values outlive the response's entries.
    meddler = Meddler("x")
    response = {meddler: ["kept", 1], "asinList": ["B1"]}
    meddler.victim = response
    rows = raw_response_to_export_rows(response)
    assert rows == [{meddler: ["kept", 1], "rowSource": "asinList", "asin": "B1"}] and response == {}
