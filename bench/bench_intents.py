"""Intent matching: 1,000 questions against catalogs of 1,000, 10,000 and
100,000 intents with keyword lists, use cases and scenario texts of the
kind a query catalog holds (Chinese and English, 5 to 20 keywords each).

Figures: time per question for each catalog, that time per intent (flat when
the cost grows linearly with the catalog), and the ratio against the plain
Python matcher of the test suite, run on a sample of the same questions in
the same process.

`--questions N` runs fewer questions, for a quick look.
"""

import argparse
import json
import random
import sys
import time
from pathlib import Path

sys.path.insert(0, str(Path(__file__).resolve().parents[1] / "tests"))

from support import intent_reference  # noqa: E402

from quarlo.query.services.kelvash import match_catalog_intents  # noqa: E402

SIZES = (1_000, 10_000, 100_000)
BASELINE_BUDGET_S = 4.0  # plain-Python time spent per catalog size

ZH_METRICS = ["销量", "排名", "搜索量", "点击率", "转化率", "评论数", "评分", "价格", "利润", "库存", "广告花费",
              "自然流量", "广告流量", "关键词", "类目", "品牌", "卖家", "变体", "上架时间", "退货率"]
ZH_SCOPES = ["月度", "周度", "近30天", "近7天", "同比", "环比", "头部", "新品", "长尾", "竞品"]
EN_TERMS = ["BSR", "ASIN", "best seller", "top10", "search volume", "CTR", "CVR", "ACoS", "PPC", "FBA",
            "keyword", "reverse ASIN", "market share", "buy box", "review", "rating", "price", "sales rank",
            "traffic", "listing"]
SITES = ["US", "UK", "DE", "JP", "FR", "CA"]
CATEGORIES = ["蓝牙耳机", "瑜伽垫", "宠物玩具", "厨房收纳", "手机壳", "户外帐篷", "儿童绘本", "咖啡机", "汽车配件",
              "美妆工具", "露营灯", "办公椅", "保温杯", "电动牙刷", "行李箱", "猫砂盆", "园艺工具", "充电宝", "跑步鞋",
              "床上用品", "led strip", "phone stand", "yoga mat", "dog leash", "water bottle"]
FILLERS = ["帮我看一下", "请问", "查询一下", "分析", "对比", "统计", "show me", "what is", "list", "最近"]


def vocabulary(rng):
    # compound terms, as catalogs list them; the bare metrics appear in
    # names, use cases and scenarios
    terms = [scope + metric for scope in ZH_SCOPES for metric in ZH_METRICS]
    terms += [f"{site} {term}" for site in SITES for term in EN_TERMS]
    terms += [f"{category}{metric}" for category in CATEGORIES for metric in ZH_METRICS]
    terms += [f"{category} {term}" for category in CATEGORIES for term in EN_TERMS]
    rng.shuffle(terms)
    return terms


def catalog(size, terms, rng):
    intents = []
    for i in range(size):
        keywords = rng.sample(terms, rng.randint(5, 20))
        metric, scope = rng.choice(ZH_METRICS), rng.choice(ZH_SCOPES)
        intents.append({
            "intent_code": f"Q{i:06d}",
            "intent_name": f"{scope}{metric}分析{i}",
            "dataset_name": f"dataset_{rng.choice(EN_TERMS).replace(' ', '_')}_{i}",
            "dataset_alias": f"{metric}数据集{i}",
            "table_id": 1000 + i,
            "keywords": keywords,
            "use_cases": [f"查看{scope}{rng.choice(ZH_METRICS)}", f"{rng.choice(EN_TERMS)} {rng.choice(ZH_METRICS)}对比"],
            "scenario_description": f"用于{rng.choice(SITES)}站点{scope}{metric}与{rng.choice(EN_TERMS)}的{rng.choice(ZH_METRICS)}分析",
            "priority": rng.randint(0, 1000),
            "notes": "按站点过滤",
            "default_filters": [{"field": "site", "value": rng.choice(SITES)}],
            "query_rules": ["必须指定站点"],
        })
    # Through JSON text, as the host reads its catalog: every string is an
    # object of its own, not one shared vocabulary object.
    return json.loads(json.dumps({"version": "bench", "intents": intents}, ensure_ascii=False))


def questions(count, terms, rng):
    out = []
    for _ in range(count):
        words = [rng.choice(FILLERS), rng.choice(SITES)] + rng.sample(terms, rng.randint(1, 2))
        if rng.random() < 0.3:
            words.append(rng.choice(ZH_SCOPES) + "的数据")
        out.append(" ".join(words))
    return out


def timed(fn, qs):
    """Mean seconds per question, and the results."""
    start = time.perf_counter()
    results = [fn(q) for q in qs]
    return (time.perf_counter() - start) / len(qs), results


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--questions", type=int, default=1000)
    args = parser.parse_args()
    rng = random.Random(20240601)
    terms = vocabulary(rng)
    qs = questions(args.questions, terms, rng)
    print(f"{len(qs)} questions; vocabulary of {len(terms)} terms")
    print(f"{'intents':>8} {'native ms/q':>12} {'ns/intent':>10} {'growth':>7} {'python ms/q':>12} {'python/native':>14} "
          f"{'candidates':>10} {'selected':>9} {'asked':>6}")
    first_per_intent = None
    for size in SIZES:
        cat = catalog(size, terms, rng)
        for q in qs[:20]:  # warm up caches and allocator pools
            match_catalog_intents(cat, q)
        native, results = timed(lambda q: match_catalog_intents(cat, q), qs)
        sample = max(2, min(len(qs), int(BASELINE_BUDGET_S / (native * 40))))
        python, expected = timed(lambda q: intent_reference.match(cat, q), qs[:sample])
        assert results[:sample] == expected, "the module and the plain model disagree"
        per_intent = native / size * 1e9
        first_per_intent = first_per_intent or per_intent
        # intents that reached the minimum score, per question: they cost a
        # candidate record each
        scored = sum(len(r["candidates"]) for r in results) / len(results)
        selected = 100 * sum(r["selected"] is not None for r in results) // len(results)
        asked = 100 * sum(r["ask_user_question_required"] for r in results) // len(results)
        print(f"{size:>8} {native * 1e3:>12.3f} {per_intent:>10.1f} {per_intent / first_per_intent:>6.2f}x "
              f"{python * 1e3:>12.3f} {python / native:>13.1f}x {scored:>10.1f} {selected:>8}% {asked:>5}%",
              flush=True)
    print("growth: time per intent against the smallest catalog (1.00x throughout is linear growth); "
          "python: the plain model on the first questions of the same run")


if __name__ == "__main__":
    main()
