import dataclasses
import re
import sys

import pytest
from hypothesis import given, settings, strategies as st

from quarlo.query.services import kelvash
from quarlo.query.services.kelvash import IntentMatchOptions, match_catalog_intents
from support import intent_reference as ref
from support.leaks import assert_no_leak


def match(intents, query, **kwargs):
    return match_catalog_intents({"intents": intents}, query, **kwargs)


def score_of(intent, query):
    return kelvash._score_intent(intent, kelvash._normalize(query))[0]


# ---------------------------------------------------------------------------
# Scores

FIFTY = "-".join(f"t{i}" for i in range(50))
FIRST_29_REVERSED = ",".join(f"t{i}" for i in reversed(range(29)))


@pytest.mark.parametrize("intent, query, score", [
    # each field's weight for a value equal to the query
    ({"keywords": "BSR"}, " bsr ", 100),
    ({"use_case": "bsr"}, "BSR", 70),
    ({"scenario": "bsr"}, "BSR", 40),
    ({"intent_name": "Top  Seller"}, "top seller", 30),
    # substring either way: weight - 15, never below 1
    ({"dataset_name": "销量"}, "近30天销量排名", 15),
    ({"dataset_name": "销量", "priority": 1000}, "近30天销量排名", 25),
    ({"keywords": "近30天销量排名"}, "销量", 85),
    ({"keywords": ["销量", "排名"]}, "销量排名", 170),
    # the token ratio is taken against the value's tokens, in float arithmetic
    ({"keywords": "销量top10"}, "top10产品", 50),
    ({"keywords": FIFTY}, FIRST_29_REVERSED, 57),
    ({"keywords": "a-b-c"}, "c,x,y,z", 33),
    ({"keywords": "a-b-c"}, "x,y", 0),
    ({"keywords": "-,-"}, "x", 0),
    # every matching value adds its own score, repeats included
    ({"keywords": ["bsr", "bsr", "BSR "]}, "bsr", 300),
    # the last four fields are one value each, a list among them too
    ({"intent_name": ["bsr", "x"]}, "['bsr','x']", 30),
    ({"keywords": ("bsr", "x")}, "('bsr','x')", 100),
    # empty values and values without text are skipped
    ({"keywords": ["", None, 0, False, " \u3000 ", "bsr"]}, "bsr", 100),
    ({"keywords": [7]}, "top7", 85),
    ({"use_cases": [], "use_case": "bsr"}, "bsr", 70),
    ({"scenario_description": "", "scenario": "bsr"}, "bsr", 40),
    ({"scenario_description": "bsr", "scenario": "x"}, "x", 0),
])
def test_intent_scores(intent, query, score):
    assert score_of(intent, query) == score


@pytest.mark.parametrize("priority, bonus", [
    (250, 2), ("950", 9), (1500, 10), (-3, 0), ("abc", 0), (None, 0), (99, 0), (True, 0),
    (" 1_000 ", 10), ("1.5", 0), (750.9, 7), (float("inf"), 0), (float("nan"), 0), ([500], 0),
    (2**70, 10), (-(2**70), 0), ("9" * 5000, 0),
])
def test_priority_bonus(priority, bonus):
    assert score_of({"keywords": "bsr", "priority": priority}, "bsr") == 100 + bonus
    # an intent that matched nothing keeps 0 whatever its priority
    assert score_of({"keywords": "x", "priority": priority}, "bsr") == 0


@pytest.mark.parametrize("value, expected", [
    (7, 7), (True, 1), (False, 0), (-2.9, -2), (" -4 ", -4), ("1_0", 10), ("١٢", 12),
    ("1__0", 0), ("", 0), (None, 0), ({}, 0), (2**80, 2**80),
])
def test_safe_int_reads_like_int_and_never_raises(value, expected):
    result = kelvash._safe_int(value)
    assert result == expected and type(result) is int


def test_safe_int_lets_interrupts_through():
    class Interrupting:
        def __int__(self):
            raise KeyboardInterrupt

    with pytest.raises(KeyboardInterrupt):
        kelvash._safe_int(Interrupting())


def test_match_text_score_takes_any_number_as_weight():
    assert kelvash._match_text_score("bsr", "bsr", 12.9) == 12
    assert kelvash._match_text_score("bs", "bsr", 10) == 1
    assert kelvash._match_text_score("a-b", "b", 2**70) == 2**70 - 15
    assert kelvash._match_text_score("a-b", "b,c", -50) == 1


# ---------------------------------------------------------------------------
# Text rules against the interpreter's own

def test_normalize_agrees_with_the_interpreter_on_every_code_point():
    chars = [chr(c) for c in range(sys.maxunicode + 1)]
    got = [kelvash._normalize(c) for c in chars]
    want = [ref.normalize(c) for c in chars]
    assert [hex(ord(c)) for c, g, w in zip(chars, got, want) if g != w] == []


@pytest.mark.parametrize("text, expected", [
    ("  Top  Seller ", "topseller"),
    ("ΣΑΣ ΟΔΟΣ", "σαςοδος"),              # final sigma depends on the neighbours
    ("\u0130STANBUL", "i\u0307stanbul"),    # two code points for one
    ("\u212aelvin", "kelvin"),             # the Kelvin sign lower-cases to ASCII
    ("ＢＳＲ\u3000排名\xa0\x1f", "ｂｓｒ排名"),   # full-width letters, ideographic space
    ("a\u200bb\ufeff", "a\u200bb\ufeff"),  # zero-width characters are no white space
])
def test_normalize_lower_cases_and_drops_white_space(text, expected):
    assert kelvash._normalize(text) == ref.normalize(text) == expected


TEXT = st.text(alphabet=st.sampled_from(
    list("aZ_9 -,销量排名近天卖Σσİ\u212a\u3000\xa0\u3400ｂ１é") + ["\ud800", "\U00020000"]), max_size=30)


@settings(max_examples=300, deadline=None)
@given(TEXT)
def test_tokens_are_the_token_pattern_matches(text):
    assert kelvash._TOKEN_PATTERN.pattern == r"[A-Za-z0-9_]+|[\u4e00-\u9fff]{2,}"
    assert kelvash._tokens(text) == kelvash._TOKEN_PATTERN.findall(text)
    assert kelvash._normalize(text) == ref.normalize(text)


@pytest.mark.parametrize("query, keywords", [
    ("best seller 排名", ["bestseller", "排名"]),
    ("top10-top10", ["top10", "top10"]),
    ("？", ["？"]),
    ("  卖 \u3000", ["卖"]),
    ("Ａ-b", ["b"]),
])
def test_fallback_keywords(query, keywords):
    assert kelvash._fallback_keywords(query) == keywords
    assert match_catalog_intents({}, query)["fallback_query_keywords"] == keywords


# ---------------------------------------------------------------------------
# Decisions

SALES = {"intent_code": "S1", "intent_name": "销量排名", "keywords": ["销量", "排名", "BSR"],
         "dataset_name": "sales_rank", "table_id": 7, "priority": 300}
TRAFFIC = {"intent_code": "T1", "intent_name": "流量来源", "keywords": ["流量", "关键词"], "priority": 100}


def test_one_intent_selected():
    catalog = {"version": "2024.1", "intents": [SALES, TRAFFIC, "junk"]}
    query = "BSR 销量"
    result = match_catalog_intents(catalog, query)
    assert list(result) == ["matched", "query", "catalog_version", "intent_count", "ask_user_question_required",
                            "fallback_required", "fallback_reason", "candidates", "selected", "agent_instruction"]
    assert result["query"] is query and result["catalog_version"] == "2024.1" and result["intent_count"] == 3
    assert (result["matched"], result["ask_user_question_required"], result["fallback_required"]) == (True, False, False)
    assert result["fallback_reason"] is None
    assert result["candidates"] == [result["selected"]] and result["selected"] is result["candidates"][0]
    selected = result["selected"]
    assert list(selected) == ["intent_code", "intent_name", "dataset_alias", "table_id", "dataset_name", "priority",
                              "score", "matched_terms", "reason", "intent_constraints"]
    assert selected == {
        "intent_code": "S1", "intent_name": "销量排名", "dataset_alias": None, "table_id": 7,
        "dataset_name": "sales_rank", "priority": 300, "score": 85 + 85 + 3, "matched_terms": ["销量", "BSR"],
        "reason": "keywords 命中 销量, BSR", "intent_constraints": selected["intent_constraints"],
    }
    assert result["agent_instruction"] == ref.MATCH_INSTRUCTION


@pytest.mark.parametrize("second, asked", [(80, True), (79, False)])
def test_candidates_within_the_ambiguity_window(second, asked):
    # scores are 100 + priority bonus: exact keyword plus 0, and 70 (use case) + the rest
    top = {"intent_code": "A", "keywords": "bsr"}
    other = {"intent_code": "B", "use_cases": "bsr", "priority": (second - 70) * 100}
    result = match([other, top], "bsr")
    assert [c["score"] for c in result["candidates"]] == ([100, second] if asked else [100])
    assert result["ask_user_question_required"] is asked
    assert result["selected"] is (None if asked else result["candidates"][0])


def test_ambiguity_window_follows_the_options():
    intents = [{"intent_code": "A", "keywords": "bsr"}, {"intent_code": "B", "intent_name": "bsr"}]
    assert len(match(intents, "bsr")["candidates"]) == 1
    assert len(match(intents, "bsr", options=IntentMatchOptions(ambiguous_delta=70))["candidates"]) == 2
    assert match(intents, "bsr", options=IntentMatchOptions(101))["fallback_reason"] == "no_intent_match"
    # a negative window counts as none: the top score and its ties stay
    for delta in (-1, -(2**70), float("nan")):
        result = match([intents[1], intents[0], dict(intents[0])], "bsr", options=IntentMatchOptions(ambiguous_delta=delta))
        assert [c["intent_code"] for c in result["candidates"]] == ["A", "A"]
        alone = match(intents, "bsr", options=IntentMatchOptions(ambiguous_delta=delta))
        assert alone["selected"] is alone["candidates"][0] and alone["selected"]["intent_code"] == "A"
    # only the two fields are read from the options, and a false value means the defaults
    defaults = match(intents, "bsr", options=IntentMatchOptions(30, 20))
    assert match(intents, "bsr", options=None) == match(intents, "bsr", options=0) == defaults
    loose = type("Loose", (), {"min_score": 29.5, "ambiguous_delta": 70.0})()
    assert len(match(intents, "bsr", options=loose)["candidates"]) == 2


@pytest.mark.parametrize("catalog, count", [
    ({}, 0),
    ({"intents": []}, 0),
    ({"intents": {"a": {"keywords": "bsr"}}}, 0),
    ({"intents": "bsr"}, 0),
    ({"intents": None, "intent_count": None}, None),
    ({"intents": [], "intent_count": "12"}, "12"),
])
def test_empty_catalog_falls_back(catalog, count):
    result = match_catalog_intents(catalog, "Best Seller 排名")
    assert list(result) == ["matched", "query", "catalog_version", "intent_count", "ask_user_question_required",
                            "fallback_required", "fallback_reason", "fallback_query_keywords", "candidates",
                            "selected", "agent_instruction"]
    assert result == {
        "matched": False, "query": "Best Seller 排名", "catalog_version": catalog.get("version"),
        "intent_count": count, "ask_user_question_required": False, "fallback_required": True,
        "fallback_reason": "empty_catalog", "fallback_query_keywords": ["bestseller", "排名"], "candidates": [],
        "selected": None, "agent_instruction": ref.FALLBACK_INSTRUCTION,
    }


def test_no_match_falls_back_without_counting_intents():
    only_junk = match_catalog_intents({"version": 3, "intents": ["x", 1, None]}, "bsr")
    assert (only_junk["fallback_reason"], only_junk["intent_count"], only_junk["catalog_version"]) == ("no_intent_match", 0, 3)
    too_low = match_catalog_intents({"intents": [{"dataset_name": "销量", "priority": 1000}], "intent_count": 40}, "近30天销量")
    assert (too_low["fallback_reason"], too_low["intent_count"]) == ("no_intent_match", 40)
    assert too_low["fallback_query_keywords"] == ["30", "天销量"]


def test_min_score_zero_makes_every_dictionary_a_candidate():
    intents = [{"intent_code": "B", "priority": 900}, "junk", {"intent_code": "A"}, {}]
    result = match(intents, "bsr", options=IntentMatchOptions(min_score=0))
    assert [(c["intent_code"], c["score"]) for c in result["candidates"]] == [("B", 0), ("", 0), ("A", 0)]
    assert result["intent_count"] == 4 and result["ask_user_question_required"] is True
    assert match(intents[2:3], "bsr", options=IntentMatchOptions(0, 0))["selected"]["intent_code"] == "A"


def test_sort_order():
    def intent(code, priority, tag):
        return {"intent_code": code, "keywords": "bsr", "priority": priority, "table_id": tag}

    intents = [
        intent("Z", 0, 1), intent("A9", 50, 2), intent("A10", 50, 3), intent("A10", 50, 4),
        intent("", 2**70, 5), intent("", 2**70 + 1, 6), intent("B", -(2**70), 7), intent("\U0001F600", 0, 8),
        intent("\uff21", 0, 9), {"keywords": ["bsr", "bsr"], "table_id": 10},
    ]
    result = match(intents, "bsr", options=IntentMatchOptions(ambiguous_delta=1000))
    assert [c["table_id"] for c in result["candidates"]] == [10, 6, 5, 3, 4, 2, 1, 9, 8, 7]
    assert [c["score"] for c in result["candidates"]] == [200, 110, 110] + [100] * 7


def test_reason_and_matched_terms():
    intent = {
        "keywords": ["Best Seller", "BSR", "bsr", "排名", "销量"],
        "use_cases": ["best seller"],
        "intent_name": "BSR",
    }
    score, terms, reasons = kelvash._score_intent(intent, kelvash._normalize("BSR best seller 销量排名"))
    assert terms == ["Best Seller", "BSR", "bsr", "排名", "销量", "best seller"]
    assert reasons == ["keywords 命中 Best Seller, BSR, bsr", "use_cases 命中 best seller", "intent_name 命中 BSR"]
    [candidate] = match([intent], "BSR best seller 销量排名")["candidates"]
    assert candidate["reason"] == "；".join(reasons) and candidate["matched_terms"] == terms
    assert candidate["score"] == score == 5 * 85 + 55 + 15


def test_intent_constraints_carry_the_intents_own_objects():
    filters, rules, strategy = [{"site": "US"}], {"max": 1}, {"mode": "yoy"}
    intent = {"keywords": "bsr", "scenario": "排名场景", "notes": "n", "default_filters": filters,
              "comparison_strategy": strategy, "recommended_metrics": [], "select_columns": False,
              "metric_rules": rules, "rules": None, "query_rules": "q", "unrelated": 1}
    constraints = match([intent], "bsr")["selected"]["intent_constraints"]
    assert constraints == {
        "scenario_description": "排名场景", "notes": "n", "default_filters": filters,
        "comparison_strategy": strategy, "recommended_dimensions": [], "recommended_metrics": [],
        "select_columns": False, "extra_rules": {"query_rules": "q", "rules": None, "metric_rules": rules},
    }
    assert list(constraints["extra_rules"]) == ["query_rules", "rules", "metric_rules"]
    assert constraints["default_filters"] is filters and constraints["comparison_strategy"] is strategy
    assert constraints["extra_rules"]["metric_rules"] is rules
    assert constraints["recommended_metrics"] is intent["recommended_metrics"]
    # defaults are new objects on every call
    first, second = kelvash._intent_constraints({}), kelvash._intent_constraints({})
    assert first["default_filters"] is not second["default_filters"]
    assert first["comparison_strategy"] is not second["comparison_strategy"]
    assert first["extra_rules"] == {} and first["scenario_description"] is None


def test_intents_may_be_dictionary_subclasses():
    class Intent(dict):
        def get(self, key, default=None):
            return "bsr" if key == "intent_name" else super().get(key, default)

    [candidate] = match([Intent(intent_code="X")], "bsr")["candidates"]
    assert (candidate["intent_code"], candidate["intent_name"], candidate["score"]) == ("X", "bsr", 30)


def test_the_call_keeps_nothing_and_changes_nothing():
    catalog = {"version": 1, "intents": [dict(SALES), dict(TRAFFIC)]}
    snapshot = repr(catalog)
    first = match_catalog_intents(catalog, "流量 关键词")
    first["selected"]["matched_terms"].append("changed")
    second = match_catalog_intents(catalog, "流量 关键词")
    assert repr(catalog) == snapshot and second["selected"]["matched_terms"] == ["流量", "关键词"]
    assert second["selected"] is not first["selected"]


# ---------------------------------------------------------------------------
# Against the plain model on random catalogs

VALUES = st.one_of(TEXT, st.integers(-5, 5), st.none(), st.just(""), st.booleans())
INTENTS = st.one_of(
    st.fixed_dictionaries({}, optional={
        "intent_code": st.one_of(TEXT, st.integers()),
        "intent_name": VALUES, "dataset_name": VALUES, "dataset_alias": VALUES, "table_id": VALUES,
        "keywords": st.one_of(VALUES, st.lists(VALUES, max_size=6)),
        "use_cases": st.one_of(VALUES, st.lists(VALUES, max_size=3)), "use_case": VALUES,
        "scenario_description": VALUES, "scenario": VALUES,
        "priority": st.one_of(st.integers(-(2**70), 2**70), st.sampled_from(["950", "abc", " 1_2 ", 3.7])),
        "notes": VALUES, "rules": VALUES, "default_filters": st.one_of(st.none(), st.lists(VALUES, max_size=2)),
    }),
    st.sampled_from(["junk", 0, None]),
)


def _texts(intents):
    for intent in intents:
        if isinstance(intent, dict):
            for value in intent.values():
                for v in value if isinstance(value, list) else [value]:
                    if isinstance(v, str):
                        yield v


@settings(max_examples=400, deadline=None)
@given(intents=st.lists(INTENTS, max_size=8), data=st.data(), min_score=st.integers(-10, 120),
       delta=st.integers(-30, 120))
def test_agrees_with_the_plain_model(intents, data, min_score, delta):
    # queries built from the catalog's own texts, so that intents match
    texts = sorted(set(_texts(intents)))
    parts = data.draw(st.lists(st.sampled_from(texts), min_size=1, max_size=3)) if texts else []
    query = " ".join(parts) + data.draw(TEXT)
    catalog = {"version": "v", "intents": intents}
    try:
        want = ref.match(catalog, query, min_score, delta)
    except ValueError as error:
        with pytest.raises(ValueError, match=re.escape(str(error))):
            match_catalog_intents(catalog, query, options=IntentMatchOptions(min_score, delta))
        return
    got = match_catalog_intents(catalog, query, options=IntentMatchOptions(min_score, delta))
    assert got == want and list(got) == list(want)


# ---------------------------------------------------------------------------
# Arguments

class Dict(dict):
    pass


class Str(str):
    pass


@pytest.mark.parametrize("args, message", [
    (([], "q"), "catalog must be dict, not list"),
    ((None, None), "catalog must be dict, not NoneType"),
    ((Dict(), "q"), "catalog must be dict, not Dict"),
    (({}, None), "query must be str, not NoneType"),
    (({}, b"q"), "query must be str, not bytes"),
    (({}, Str("q")), "query must be str, not Str"),
])
def test_arguments_of_the_wrong_type_are_refused(args, message):
    with pytest.raises(TypeError) as error:
        match_catalog_intents(*args)
    assert str(error.value) == message


@pytest.mark.parametrize("catalog", [{}, {"intents": [{"keywords": "x"}]}])
@pytest.mark.parametrize("query", ["", " \t\u3000\xa0\x1c "])
def test_blank_query_is_refused(catalog, query):
    with pytest.raises(ValueError) as error:
        match_catalog_intents(catalog, query)
    assert str(error.value) == "query 不能为空"


def test_argument_forms():
    assert match_catalog_intents(query="bsr", catalog={})["fallback_reason"] == "empty_catalog"
    with pytest.raises(TypeError):
        match_catalog_intents({}, "bsr", None)
    with pytest.raises(TypeError):
        match_catalog_intents({})
    assert match_catalog_intents.__doc__.splitlines()[-1] == "Match a natural language query against catalog intents."


@pytest.mark.parametrize("call, message", [
    (lambda: kelvash._normalize(1), "value must be str, not int"),
    (lambda: kelvash._tokens(None), "value must be str, not NoneType"),
    (lambda: kelvash._match_text_score("a", b"a", 1), "query must be str, not bytes"),
    (lambda: kelvash._match_text_score("a", "a", "1"), "weight must be int, not str"),
    (lambda: kelvash._score_intent([], "a"), "intent must be dict, not list"),
    (lambda: kelvash._score_intent({}, None), "normalized_query must be str, not NoneType"),
    (lambda: kelvash._candidate(intent={}, score=1, matched_terms=(), reason=""), "matched_terms must be list, not tuple"),
    (lambda: kelvash._candidate(intent={}, score=None, matched_terms=[], reason=""), "score must be int, not NoneType"),
    (lambda: kelvash._intent_constraints(None), "intent must be dict, not NoneType"),
    (lambda: kelvash._fallback_keywords(b""), "query must be str, not bytes"),
    (lambda: kelvash._fallback_result(query="q", reason="r", catalog=[]), "catalog must be dict, not list"),
])
def test_private_functions_refuse_wrong_types(call, message):
    with pytest.raises(TypeError) as error:
        call()
    assert str(error.value) == message


def test_private_record_builders():
    terms = ["x"]
    record = kelvash._candidate(intent={"intent_code": 5, "priority": "7"}, score=9.9, matched_terms=terms, reason="r")
    assert (record["intent_code"], record["intent_name"], record["priority"], record["score"]) == ("5", "", 7, 9)
    assert record["matched_terms"] is terms
    with pytest.raises(TypeError):
        kelvash._candidate({}, 1, [], "")
    sentinel = object()
    assert kelvash._value_or_default(None, sentinel) is sentinel
    assert kelvash._value_or_default(0, sentinel) == 0
    fallback = kelvash._fallback_result(query=" q ", reason="no_intent_match", catalog={"intent_count": 2})
    assert fallback["fallback_query_keywords"] == ["q"] and fallback["intent_count"] == 2
    assert kelvash._intent_constraints.__doc__.splitlines()[-1] == "Carry all intent-provided query guidance to downstream callers."


def test_options_record():
    assert dataclasses.is_dataclass(IntentMatchOptions)
    assert IntentMatchOptions() == IntentMatchOptions(30, 20) == IntentMatchOptions(ambiguous_delta=20, min_score=30)
    assert [f.name for f in dataclasses.fields(IntentMatchOptions)] == ["min_score", "ambiguous_delta"]
    assert hash(IntentMatchOptions(1, 2)) == hash(IntentMatchOptions(1, 2))
    assert IntentMatchOptions.__doc__ == "Scoring knobs for catalog intent matching."
    assert IntentMatchOptions.__module__ == "quarlo.query.services.kelvash"
    with pytest.raises(dataclasses.FrozenInstanceError):
        IntentMatchOptions().min_score = 0


def test_no_reference_is_leaked():
    catalog = {"version": 1, "intents": [SALES, TRAFFIC, "junk", {"keywords": [1, None, "a-b"], "priority": 2**70}]}
    assert_no_leak(lambda: match_catalog_intents(catalog, "BSR 销量"))
    assert_no_leak(lambda: match_catalog_intents(catalog, "BSR", options=IntentMatchOptions(0, 100)))
    assert_no_leak(lambda: match_catalog_intents(catalog, "无关 question"))

    def refused():
        for args in (([], "q"), ({}, " ")):
            try:
                match_catalog_intents(*args)
            except (TypeError, ValueError):
                pass

    assert_no_leak(refused)
