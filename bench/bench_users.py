"""Verifying an MCP API key against the user file.

Every verification reads and parses the whole user file, so the floor is
that same read and parse done with the interpreter's json in the same run.
The figure is verify / floor for the key of the last user (every record
compared, then the user's folder made sure of) and for a key that matches
no one; the target is at most 1.5 at 1,000 users.
"""

import json
import statistics
import tempfile
import time
from pathlib import Path

from quarlo.mcp.mirrow import MCPUserStore, generate_api_key

SIZES = (100, 1000, 10000)


def user_file(base: Path, count: int):
    store = MCPUserStore(base)
    keys = [generate_api_key() for _ in range(count)]
    now = "2026-01-01T00:00:00.000001+00:00"
    store._save([{"user_id": f"u_{i:08x}", "api_key_hash": store.hash_api_key(k),
                  "description": f"user {i} 用户", "created_at": now} for i, k in enumerate(keys)])
    return store, keys


def timed(fn, rounds: int) -> float:
    samples = []
    for _ in range(7):
        start = time.perf_counter()
        for _ in range(rounds):
            fn()
        samples.append((time.perf_counter() - start) / rounds)
    return statistics.median(samples)


def main():
    with tempfile.TemporaryDirectory(prefix="bench-users-") as tmp:
        print(f"{'users':>6} {'floor µs':>10} {'hit µs':>10} {'miss µs':>10} {'hit/floor':>10} {'miss/floor':>11}")
        for count in SIZES:
            store, keys = user_file(Path(tmp) / str(count), count)
            path = store.path
            rounds = max(5, 20000 // count)

            def floor():
                return json.loads(path.read_text(encoding="utf-8"))

            last = keys[-1]
            assert store.verify_api_key(last).user_id == f"u_{count - 1:08x}"
            miss = generate_api_key()
            t_floor = timed(floor, rounds)
            t_hit = timed(lambda: store.verify_api_key(last), rounds)
            t_miss = timed(lambda: store.verify_api_key(miss), rounds)
            print(f"{count:6d} {t_floor * 1e6:10.1f} {t_hit * 1e6:10.1f} {t_miss * 1e6:10.1f} "
                  f"{t_hit / t_floor:10.2f} {t_miss / t_floor:11.2f}")


if __name__ == "__main__":
    main()
