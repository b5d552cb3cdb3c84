"""Keepa csv history rows: 100 products of 20,000 data points each (2,000,000
rows), and a best-sellers list of 100,000 ASINs.

Baseline, measured in the same run: the plain-Python builder of the same rows
in tests/support (one dict per point, the conversions written the obvious
way); both builders' rows are compared on a sample before timing.

Two ways of counting the host's three time conversions (three calls a row,
the same for both builders):
  (a) replaced, for both builders alike, by the cheapest functions that give
      a number and a text (abs, abs, hex): the figure is the row building;
  (b) the test bed's stand-in conversions (quarlo.keepa.time): their calls
      alone are timed in the same run and set a floor no builder can beat;
      each builder's time above that floor is what it adds.
Also: traced memory per row of both builders, and the native time per row
for growing products (flat when the cost is linear in the points).

`--products N` runs fewer products, for a quick look.
"""

import argparse
import collections
import gc
import json
import random
import sys
import time
import tracemalloc
from pathlib import Path

sys.path.insert(0, str(Path(__file__).resolve().parents[1] / "tests"))

from support import keepa_history_reference as reference  # noqa: E402

from quarlo.keepa import lomwick, tarvel  # noqa: E402
from quarlo.keepa import time as keepa_time  # noqa: E402

POINTS = 20_000
USD = tarvel.CurrencyConfig("USD", 2)
CHEAP = (abs, abs, hex)
STAND_IN = (keepa_time.keepa_minutes_to_unix_seconds, keepa_time.keepa_minutes_to_unix_milliseconds,
            keepa_time.keepa_minutes_to_utc_iso)
NAMES = ("keepa_minutes_to_unix_seconds", "keepa_minutes_to_unix_milliseconds", "keepa_minutes_to_utc_iso")
# Share of a product's points per csv series, roughly as Keepa sends them:
# sales rank and prices dominate, then offer counts, buy box and ratings.
SHARES = {3: 30, 0: 10, 1: 12, 2: 6, 4: 2, 10: 6, 11: 8, 12: 3, 15: 2, 16: 2, 17: 3, 18: 8, 7: 3, 28: 1, 34: 2, 35: 2}


def make_product(rng, asin, points):
    csv = [None] * 36
    total = sum(SHARES.values())
    for index, share in SHARES.items():
        size = tarvel.CSV_SERIES[index].tuple_size
        count = max(1, points * share // total)
        minute = 6_000_000 + rng.randint(0, 1000)
        flat = []
        for _ in range(count):
            minute += rng.randint(1, 300)
            if index == 3:
                value = rng.choice((-1, rng.randint(1, 500_000)))
            elif index == 16:
                value = rng.randint(10, 50)
            elif index in (11, 12, 15, 17, 34, 35):
                value = rng.randint(-20, 400)
            else:
                value = rng.choice((-1, rng.randint(99, 99_999)))
            flat += [minute, value] if size == 2 else [minute, value, rng.choice((0, 0, 499))]
        csv[index] = flat
    # through JSON text, as the host reads Keepa's answer: every number is an object of its own
    return json.loads(json.dumps({"asin": asin, "csv": csv}))


def native(products):
    rows = []
    for p in products:
        rows.extend(tarvel.format_csv_history_rows(p, asin=p["asin"], currency=USD))
    return rows


def python(products, times):
    rows = []
    for p in products:
        rows.extend(reference.history_rows(p, asin=p["asin"], code="USD", decimals=2, times=times))
    return rows


def use_conversions(functions):
    for name, fn in zip(NAMES, functions):
        setattr(tarvel, name, fn)


def timed(fn, *args, runs=2):
    """The best of `runs` runs (the first also maps the memory the rows take)."""
    best = None
    for _ in range(runs):
        gc.collect()
        gc.disable()
        try:
            start = time.perf_counter()
            result = fn(*args)
            seconds = time.perf_counter() - start
        finally:
            gc.enable()
        count = len(result)
        del result
        best = seconds if best is None else min(best, seconds)
    return best, count


def floor(products, functions):
    """The three conversions alone, called for every valid time a row carries."""
    times = [t for p in products for i, s in enumerate(p["csv"]) if s
             for t in s[::tarvel.CSV_SERIES[i].tuple_size] if reference.is_valid_time(t)]
    gc.collect()
    start = time.perf_counter()
    for fn in functions:
        collections.deque(map(fn, times), maxlen=0)
    return time.perf_counter() - start


def traced_per_row(fn, *args):
    gc.collect()
    tracemalloc.start()
    try:
        before = tracemalloc.get_traced_memory()[0]
        rows = fn(*args)
        used = tracemalloc.get_traced_memory()[0] - before
    finally:
        tracemalloc.stop()
    return used / len(rows)


def history(count):
    rng = random.Random(20240601)
    products = [make_product(rng, f"B{i:09d}", POINTS) for i in range(count)]
    sample = products[:2]
    use_conversions(STAND_IN)
    assert native(sample) == python(sample, STAND_IN), "the module and the plain builder disagree"

    print(f"{count} products x {POINTS} points")
    print(f"{'conversions':>12} {'rows':>9} {'native s':>9} {'python s':>9} {'floor s':>8} "
          f"{'native ns/row':>14} {'python ns/row':>14} {'python/native':>14}")
    for label, functions in (("(a) cheap", CHEAP), ("(b) stand-in", STAND_IN)):
        use_conversions(functions)
        native_s, rows = timed(native, products)
        python_s, python_rows = timed(python, products, functions)
        assert rows == python_rows
        base = floor(products, functions) if functions is STAND_IN else 0.0
        n, p = (native_s - base) / rows * 1e9, (python_s - base) / rows * 1e9
        print(f"{label:>12} {rows:>9} {native_s:>9.2f} {python_s:>9.2f} {base:>8.2f} {n:>14.0f} {p:>14.0f} "
              f"{p / n:>13.1f}x", flush=True)
        if functions is STAND_IN:
            print(f"{'':>12} floor: {base / rows * 1e9:.0f} ns/row for the stand-in's three calls alone; "
                  f"in total native {native_s / rows * 1e9:.0f}, python {python_s / rows * 1e9:.0f} ns/row "
                  f"({python_s / native_s:.2f}x)")
    print("(b): ns/row above the floor, the stand-in conversions' own time for the same calls")

    use_conversions(CHEAP)
    small = products[:5]
    native_b, python_b = traced_per_row(native, small), traced_per_row(python, small, CHEAP)
    print(f"memory per row: native {native_b:.0f} B, python {python_b:.0f} B ({native_b / python_b:.2f}x)")

    print(f"{'points':>8} {'native ns/row':>14} {'growth':>7} {'bytes/row':>10}")
    first = None
    for points in (2_000, 20_000, 200_000):
        grown = [make_product(rng, "G", points) for _ in range(max(1, 400_000 // points))]
        seconds, rows = timed(native, grown)
        per_row = seconds / rows * 1e9
        first = first or per_row
        print(f"{points:>8} {per_row:>14.0f} {per_row / first:>6.2f}x {traced_per_row(native, grown[:1]):>10.0f}",
              flush=True)
    use_conversions(STAND_IN)


def py_asin_rows(best, summary):
    rows = []
    for rank, item in enumerate(best["asinList"], 1):
        rows.append({"domainId": summary.get("domainId"), "domain": summary.get("domain"),
                     "amazonHost": summary.get("amazonHost"), "categoryId": summary.get("categoryId"),
                     "categoryUrl": summary.get("categoryUrl"), "lastUpdate": summary.get("lastUpdate"),
                     "lastUpdateUtc": summary.get("lastUpdateUtc"), "asinCount": summary.get("asinCount"),
                     "bestSellerRank": rank, "asin": item if isinstance(item, str) else str(item),
                     "rowSource": "bestSellersList"})
    return rows


def py_best_sellers(best):
    summary = dict(best)
    asins = best["asinList"]
    summary.update(rowSource="bestSellersList", domainId=1, domain="US", amazonHost="www.amazon.com",
                   categoryId=str(best["categoryId"]),
                   categoryUrl=f"https://www.amazon.com/b?node={best['categoryId']}", asinCount=len(asins),
                   asinListJoined=", ".join(a if isinstance(a, str) else str(a) for a in asins))
    summary["bestSellersListRaw"] = best
    return [summary], py_asin_rows(best, summary)


def best_sellers():
    best = json.loads(json.dumps({"domainId": 1, "categoryId": 172282, "lastUpdate": 7_000_000,
                                  "asinList": [f"B{i:09d}" for i in range(100_000)]}))
    export = lomwick.format_best_sellers_export(best)
    expected = py_asin_rows(best, export.list_rows[0])
    assert export.asin_rows == expected
    native_s, _ = timed(lambda: lomwick.format_best_sellers_export(best).asin_rows)
    python_s, _ = timed(lambda: py_best_sellers(best)[1])
    print(f"best sellers, 100000 ASINs: native {native_s * 1e3:.1f} ms, python {python_s * 1e3:.1f} ms "
          f"({python_s / native_s:.1f}x)")


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--products", type=int, default=100)
    args = parser.parse_args()
    history(args.products)
    best_sellers()


if __name__ == "__main__":
    main()
