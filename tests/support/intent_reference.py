"""A plain-Python model of the intent matcher of quarlo.query.services.kelvash,
written from its rules for clarity rather than speed: the tests compare the
module with it on random catalogs, and the benchmark uses it as baseline."""

import re

TOKEN_PATTERN = re.compile(r"[A-Za-z0-9_]+|[\u4e00-\u9fff]{2,}")

MATCH_INSTRUCTION = (
    "后续构造查询时必须优先遵循 selected.intent_constraints 中的业务口径、规则和约束，"
    "再执行 query_metadata 字段校验；若约束与硬性查询铁律冲突，以硬性铁律为准。"
)
FALLBACK_INSTRUCTION = "catalog 未命中时应静默回退到本地关键词搜索，再按候选数量进行结构化确认。"
EXTRA_RULE_KEYS = ("query_rules", "rules", "constraints", "query_constraints", "field_rules", "filter_rules", "metric_rules")


def normalize(value):
    return re.sub(r"\s+", "", value.strip().lower())


def tokens(value):
    return TOKEN_PATTERN.findall(value)


def text_score(value, query, weight):
    if value == query:
        return weight
    if value in query or query in value:
        return max(weight - 15, 1)
    value_tokens, query_tokens = set(tokens(value)), set(tokens(query))
    if not value_tokens or not query_tokens:
        return 0
    shared = value_tokens & query_tokens
    if not shared:
        return 0
    return max(1, int(weight * (len(shared) / max(len(value_tokens), 1))))


def safe_int(value):
    try:
        return int(value)
    except Exception:
        return 0


def _split(value):
    if not value:
        return []
    return list(value) if isinstance(value, list) else [value]


def _fields(intent):
    return [
        ("keywords", _split(intent.get("keywords")), 100),
        ("use_cases", _split(intent.get("use_cases") or intent.get("use_case")), 70),
        ("scenario_description", [intent.get("scenario_description") or intent.get("scenario")], 40),
        ("intent_name", [intent.get("intent_name")], 30),
        ("dataset_name", [intent.get("dataset_name")], 30),
        ("dataset_alias", [intent.get("dataset_alias")], 30),
    ]


def score_intent(intent, normalized_query):
    score, terms, reasons = 0, [], []
    for name, values, weight in _fields(intent):
        hits = []
        for value in values:
            if not value:
                continue
            text = str(value)
            normalized = normalize(text)
            if not normalized:
                continue
            points = text_score(normalized, normalized_query, weight)
            if points <= 0:
                continue
            score += points
            hits.append(text)
            terms.append(text)
        if hits:
            reasons.append(f"{name} 命中 {', '.join(hits[:3])}")
    if score > 0:
        score += min(max(safe_int(intent.get("priority")), 0), 1000) // 100
    return score, [t for t in dict.fromkeys(terms) if t], reasons


def _or_default(value, default):
    return default if value is None else value


def intent_constraints(intent):
    return {
        "scenario_description": intent.get("scenario_description") or intent.get("scenario"),
        "notes": intent.get("notes"),
        "default_filters": _or_default(intent.get("default_filters"), []),
        "comparison_strategy": _or_default(intent.get("comparison_strategy"), {}),
        "recommended_dimensions": _or_default(intent.get("recommended_dimensions"), []),
        "recommended_metrics": _or_default(intent.get("recommended_metrics"), []),
        "select_columns": _or_default(intent.get("select_columns"), []),
        "extra_rules": {key: intent[key] for key in EXTRA_RULE_KEYS if key in intent},
    }


def candidate(intent, score, terms, reason):
    def text(key):
        value = intent.get(key)
        return str(value) if value else ""

    return {
        "intent_code": text("intent_code"),
        "intent_name": text("intent_name"),
        "dataset_alias": intent.get("dataset_alias"),
        "table_id": intent.get("table_id"),
        "dataset_name": intent.get("dataset_name"),
        "priority": safe_int(intent.get("priority")),
        "score": score,
        "matched_terms": terms,
        "reason": reason,
        "intent_constraints": intent_constraints(intent),
    }


def fallback_keywords(query):
    return tokens(normalize(query)) or [query.strip()]


def fallback_result(query, reason, catalog):
    return {
        "matched": False,
        "query": query,
        "catalog_version": catalog.get("version"),
        "intent_count": catalog["intent_count"] if "intent_count" in catalog else 0,
        "ask_user_question_required": False,
        "fallback_required": True,
        "fallback_reason": reason,
        "fallback_query_keywords": fallback_keywords(query),
        "candidates": [],
        "selected": None,
        "agent_instruction": FALLBACK_INSTRUCTION,
    }


def match(catalog, query, min_score=30, ambiguous_delta=20):
    normalized = normalize(query)
    if not normalized:
        raise ValueError("query 不能为空")
    intents = catalog.get("intents")
    if not isinstance(intents, list) or not intents:
        return fallback_result(query, "empty_catalog", catalog)
    scored = []
    for intent in intents:
        if not isinstance(intent, dict):
            continue
        score, terms, reasons = score_intent(intent, normalized)
        if score >= min_score:
            scored.append(candidate(intent, score, terms, "；".join(reasons)))
    if not scored:
        return fallback_result(query, "no_intent_match", catalog)
    scored.sort(key=lambda c: c["intent_code"])
    scored.sort(key=lambda c: (c["score"], c["priority"]), reverse=True)
    top = scored[0]["score"]
    candidates = [c for c in scored if c["score"] >= top - max(ambiguous_delta, 0)]
    ask = len(candidates) >= 2
    return {
        "matched": True,
        "query": query,
        "catalog_version": catalog.get("version"),
        "intent_count": catalog["intent_count"] if "intent_count" in catalog else len(intents),
        "ask_user_question_required": ask,
        "fallback_required": False,
        "fallback_reason": None,
        "candidates": candidates,
        "selected": None if ask else candidates[0],
        "agent_instruction": MATCH_INSTRUCTION,
    }
