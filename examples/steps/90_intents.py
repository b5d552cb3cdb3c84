"""Three data questions matched against a small query catalog: one picks an
intent, one is too close to call, one falls back to a keyword search."""

from quarlo.query.services.kelvash import match_catalog_intents

TITLE = "Query intents: a question matched to the catalog's datasets"

CATALOG = {
    "version": "2024.06",
    "intents": [
        {
            "intent_code": "BSR_RANK",
            "intent_name": "BSR 排名",
            "dataset_name": "best_seller_rank",
            "keywords": ["BSR", "排名", "best seller"],
            "use_cases": ["查看类目销量排名"],
            "priority": 300,
            "scenario_description": "按类目查看 BSR 排名变化",
            "default_filters": [{"field": "site", "value": "US"}],
            "query_rules": ["必须指定站点和类目"],
        },
        {
            "intent_code": "KEYWORD_TRAFFIC",
            "intent_name": "关键词流量",
            "dataset_name": "keyword_traffic",
            "keywords": ["关键词", "搜索量", "流量"],
            "priority": 200,
        },
        {
            "intent_code": "AD_TRAFFIC",
            "intent_name": "广告流量",
            "dataset_name": "ad_traffic",
            "keywords": ["广告", "流量", "ACoS"],
            "priority": 100,
        },
    ],
}

QUESTIONS = [
    "US 站蓝牙耳机类目的 BSR 排名",
    "最近30天的流量怎么样",
    "退货率最高的 listing",
]


def run(demo):
    for question in QUESTIONS:
        result = match_catalog_intents(CATALOG, question)
        demo.say(f"  question: {question}")
        if result["selected"]:
            chosen = result["selected"]
            demo.show("selected", f"{chosen['intent_code']} (score {chosen['score']}: {chosen['reason']})")
            demo.show("query rules", chosen["intent_constraints"]["extra_rules"]["query_rules"])
        elif result["ask_user_question_required"]:
            choices = ", ".join(f"{c['intent_code']} ({c['score']})" for c in result["candidates"])
            demo.show("ask the user", choices)
        else:
            demo.show("fallback", f"{result['fallback_reason']}, keywords {result['fallback_query_keywords']}")
