"""The Keepa runner's hot paths: writing a job's JSON file, and the
spreadsheet rows of a large ASIN-list response.

1. `_write_json` of a 100-product response (about 100 MB of indented JSON),
   against the plain-Python floor of the same run: `json.dumps(obj,
   indent=2, ensure_ascii=False)` plus one `Path.write_text`. The writer
   also writes through a temporary file that it flushes to disk and renames
   over the target. Each write runs in a fresh interpreter that reports its
   peak resident memory; the "object" line is the same interpreter that only
   builds the response. Times are medians of alternating runs; the target
   is at most 1.1 times the floor.
2. `raw_response_to_export_rows` on asinList responses of 25,000 to 200,000
   ASINs, against the same rows built in plain Python: the time per ASIN
   should stay flat as the list grows.
"""

import json
import statistics
import subprocess
import sys
import tempfile
import time

ROUNDS = 3
PRODUCTS = 100

CHILD = r"""
import json, resource, sys, time
from pathlib import Path

def response(products):
    out = {"timestamp": 1700000000000, "tokensLeft": 1180, "refillIn": 42000, "refillRate": 20, "products": []}
    for p in range(products):
        series = [[(p * 7919 + s * 104729 + i * 31) % 9_000_000 for i in range(1800)] for s in range(30)]
        out["products"].append({
            "asin": f"B0BENCH{p:04d}", "title": f"基准商品 {p} – stainless steel “bottle”", "domainId": 1,
            "lastUpdate": 7_300_000 + p, "csv": series, "stats": {"current": list(range(30)), "avg": [1.5] * 30},
            "offers": [{"sellerId": f"S{o}", "condition": 1, "isFBA": o % 2 == 0, "price": 1999.0 + o}
                       for o in range(20)],
            "categoryTree": [{"catId": 1000 + c, "name": f"类目 {c}"} for c in range(5)],
        })
    return out

kind, target = sys.argv[1:3]
payload = response(int(sys.argv[3]))
start = time.perf_counter()
if kind == "writer":
    from quarlo.keepa.services.quenby import _write_json
    _write_json(target, payload)
elif kind == "floor":
    Path(target).write_text(json.dumps(payload, indent=2, ensure_ascii=False), encoding="utf-8")
seconds = time.perf_counter() - start
size = Path(target).stat().st_size if kind != "object" else 0
print(json.dumps({"seconds": seconds, "peak_mb": resource.getrusage(resource.RUSAGE_SELF).ru_maxrss / 1024,
                  "bytes": size}))
"""


def measure(kind, target):
    out = subprocess.run([sys.executable, "-c", CHILD, kind, target, str(PRODUCTS)], check=True,
                         capture_output=True, text=True)
    return json.loads(out.stdout.strip().splitlines()[-1])


def job_files():
    with tempfile.TemporaryDirectory(prefix="bench-keepa-") as folder:
        runs = {"writer": [], "floor": [], "object": []}
        for _ in range(ROUNDS):
            for kind in runs:
                runs[kind].append(measure(kind, f"{folder}/{kind}.json"))
        with open(f"{folder}/writer.json", "rb") as a, open(f"{folder}/floor.json", "rb") as b:
            same = a.read() == b.read()
    t = {k: statistics.median(r["seconds"] for r in v) for k, v in runs.items()}
    peak = {k: max(r["peak_mb"] for r in v) for k, v in runs.items()}
    size = runs["writer"][0]["bytes"] / 1e6
    print(f"job file of {PRODUCTS} products: {size:.1f} MB, identical bytes: {same}")
    print(f"  floor  (json.dumps + write_text): {t['floor']:.3f} s, peak {peak['floor']:.0f} MB")
    print(f"  writer (_write_json, atomic):     {t['writer']:.3f} s, peak {peak['writer']:.0f} MB")
    print(f"  object alone:                                 peak {peak['object']:.0f} MB")
    print(f"  ratio writer/floor: {t['writer'] / t['floor']:.2f} (target <= 1.10); memory over the object: "
          f"writer {peak['writer'] - peak['object']:.0f} MB, floor {peak['floor'] - peak['object']:.0f} MB")


def python_rows(payload, source="asinList"):
    base = {k: v for k, v in payload.items() if k != source and k != "searchInsights"}
    rows = []
    for item in payload[source]:
        row = dict(base)
        row["rowSource"] = source
        if isinstance(item, dict):
            row.update(item)
        else:
            row["asin"] = item
        rows.append(row)
    return rows


def best(fn, arg, rounds=5):
    times = []
    for _ in range(rounds):
        start = time.perf_counter()
        fn(arg)
        times.append(time.perf_counter() - start)
    return min(times)


def export_rows():
    from quarlo.keepa.services.quenby import raw_response_to_export_rows

    print("raw_response_to_export_rows, asinList response:")
    for n in (25_000, 50_000, 100_000, 200_000):
        payload = {"timestamp": 1, "tokensLeft": 5, "totalResults": n, "asinList": [f"B{i:09d}" for i in range(n)],
                   "searchInsights": {"x": 1}}
        assert raw_response_to_export_rows(payload) == python_rows(payload)
        native, plain = best(raw_response_to_export_rows, payload), best(python_rows, payload)
        print(f"  {n:>7} ASINs: {native * 1e3:7.1f} ms ({native / n * 1e9:5.0f} ns per ASIN), plain Python "
              f"{plain * 1e3:7.1f} ms, ratio {native / plain:.2f}")


if __name__ == "__main__":
    job_files()
    export_rows()
