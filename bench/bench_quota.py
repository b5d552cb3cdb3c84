"""One guarded MCP tool call (before_call, then after_call of a successful
response) against the floor: the same SQLite statements run through sqlite3
from plain Python, one connection per call, in the same run.

Also: how the cost of a call grows with the rows already in the database,
and the calls per second that 1, 2, 4 and 8 processes reach together on one
database file.
"""

import asyncio
import datetime as dt
import hashlib
import json
import os
import sqlite3
import statistics
import subprocess
import sys
import tempfile
import time
import zoneinfo
from pathlib import Path

ROUNDS = 9
CALLS = 300
TZ = zoneinfo.ZoneInfo("Asia/Shanghai")
IDENTITY = "email:bench@example.com"

CREATE_DAILY = (
    "CREATE TABLE IF NOT EXISTS mcp_quota_daily (service TEXT NOT NULL, day TEXT NOT NULL, "
    "identity_hash TEXT NOT NULL, identity_type TEXT NOT NULL, identity_key TEXT NOT NULL DEFAULT '', "
    "calls INTEGER NOT NULL DEFAULT 0, failures INTEGER NOT NULL DEFAULT 0, limit_count INTEGER NOT NULL, "
    "reset_at TEXT NOT NULL, updated_at TEXT NOT NULL, PRIMARY KEY (service, day, identity_hash))")
CREATE_BONUS = (
    "CREATE TABLE IF NOT EXISTS mcp_quota_bonus_daily (service TEXT NOT NULL, email TEXT NOT NULL, "
    "bonus_daily_limit INTEGER NOT NULL DEFAULT 0, created_at TEXT NOT NULL, updated_at TEXT NOT NULL, "
    "PRIMARY KEY (service, email))")


def floor_call(db: str, service: str = "bench", limit: int = 10**9) -> None:
    """The statements of one reservation, written directly."""
    now = dt.datetime.now(dt.timezone.utc)
    local = now.astimezone(TZ)
    day = local.strftime("%Y%m%d")
    reset = dt.datetime.combine(local.date() + dt.timedelta(days=1), dt.time(0), tzinfo=TZ).isoformat()
    updated = local.isoformat()
    kind, _, key = IDENTITY.partition(":")
    digest = hashlib.sha256(IDENTITY.encode()).hexdigest()
    conn = sqlite3.connect(db, timeout=5, isolation_level=None)
    try:
        conn.row_factory = sqlite3.Row
        conn.execute("PRAGMA busy_timeout = 5000")
        conn.execute("PRAGMA journal_mode = WAL")
        conn.execute(CREATE_DAILY)
        {r[1] for r in conn.execute("PRAGMA table_info(mcp_quota_daily)")}
        conn.execute(CREATE_BONUS)
        with conn:
            conn.execute("BEGIN IMMEDIATE")
            bonus = conn.execute("SELECT bonus_daily_limit FROM mcp_quota_bonus_daily WHERE service = ? AND email = ?",
                                 (service, key)).fetchone()
            effective = limit + (int(bonus["bonus_daily_limit"]) if bonus else 0)
            row = conn.execute("SELECT calls, failures FROM mcp_quota_daily WHERE service = ? AND day = ? AND "
                               "identity_hash = ?", (service, day, digest)).fetchone()
            calls, failures = (int(row["calls"]), int(row["failures"])) if row else (0, 0)
            if row is None:
                conn.execute("INSERT INTO mcp_quota_daily (service, day, identity_hash, identity_type, identity_key, "
                             "calls, failures, limit_count, reset_at, updated_at) VALUES (?, ?, ?, ?, ?, ?, ?, ?, ?, ?)",
                             (service, day, digest, kind, key, 0, 0, limit, reset, updated))
            conn.execute("UPDATE mcp_quota_daily SET identity_key = ?, calls = ?, failures = ?, limit_count = ?, "
                         "reset_at = ?, updated_at = ? WHERE service = ? AND day = ? AND identity_hash = ?",
                         (key, calls + 1, failures, effective, reset, updated, service, day, digest))
            conn.commit()
    finally:
        conn.close()


def module_limiter(db: str):
    from quarlo.mcp.quota import QuotaLimiter, QuotaPolicy, SQLiteQuotaStore

    policy = QuotaPolicy("bench_run", "bench", 10**9)
    return QuotaLimiter(policies={"bench_run": policy}, store=SQLiteQuotaStore(db), identity_resolver=lambda: IDENTITY)


def guarded_calls(limiter, n: int) -> None:
    async def calls():
        for _ in range(n):
            decision = await limiter.before_call("bench_run")
            await limiter.after_call(decision.ticket, {"success": True, "data": None})

    asyncio.run(calls())


def per_call(fn, n: int) -> float:
    start = time.perf_counter()
    fn(n)
    return (time.perf_counter() - start) / n


def compare(folder: Path, label: str, prefill: int = 0) -> None:
    module_db = str(folder / f"module-{label}.sqlite3")
    floor_db = str(folder / f"floor-{label}.sqlite3")
    for db in (module_db, floor_db):
        floor_call(db)
        if prefill:
            fill(db, prefill)
    limiter = module_limiter(module_db)
    guarded_calls(limiter, 20)
    module_t, floor_t = [], []
    for _ in range(ROUNDS):  # interleaved, so drift hits both alike
        module_t.append(per_call(lambda n: guarded_calls(limiter, n), CALLS))
        floor_t.append(per_call(lambda n: [floor_call(floor_db) for _ in range(n)], CALLS))
    m, f = statistics.median(module_t), statistics.median(floor_t)
    print(f"{label:>16} {1e6 * m:10.1f} {1e6 * f:10.1f} {m / f:8.3f}")


def fill(db: str, rows: int) -> None:
    conn = sqlite3.connect(db)
    with conn:
        conn.executemany(
            "INSERT OR IGNORE INTO mcp_quota_daily VALUES (?, ?, ?, 'email', ?, 1, 0, 5, 'r', 'u')",
            ((f"svc{i % 7}", f"2025{i % 12 + 1:02d}{i % 28 + 1:02d}", hashlib.sha256(str(i).encode()).hexdigest(),
              f"u{i}@x") for i in range(rows)))
    conn.close()


WORKER = """
import asyncio, sys, time
sys.path.insert(0, sys.argv[4])
from bench_quota import module_limiter, guarded_calls
limiter = module_limiter(sys.argv[1])
go, seconds = sys.argv[2], float(sys.argv[3])
import os
while not os.path.exists(go):
    time.sleep(0.0005)
done, start = 0, time.perf_counter()
while time.perf_counter() - start < seconds:
    guarded_calls(limiter, 20)
    done += 20
print(done / (time.perf_counter() - start))
"""


def processes_together(folder: Path, count: int, seconds: float = 3.0) -> float:
    db = str(folder / f"together-{count}.sqlite3")
    floor_call(db)
    go = folder / f"go-{count}"
    here = str(Path(__file__).resolve().parent)
    children = [subprocess.Popen([sys.executable, "-c", WORKER, db, str(go), str(seconds), here],
                                 stdout=subprocess.PIPE, text=True) for _ in range(count)]
    time.sleep(0.5)
    go.touch()
    return sum(float(child.communicate()[0]) for child in children)


def main():
    with tempfile.TemporaryDirectory(prefix="quarlo-bench-quota-") as tmp:
        folder = Path(tmp)
        print(f"database folder: {folder} (every commit waits for the disk)")
        print(f"{'rows in table':>16} {'module us':>10} {'floor us':>10} {'ratio':>8}")
        compare(folder, "1")
        for rows in (10_000, 100_000):
            compare(folder, f"{rows}", prefill=rows)
        print()
        print(f"{'processes':>10} {'calls/s':>10} {'per process':>12}")
        for count in (1, 2, 4, 8):
            total = processes_together(folder, count)
            print(f"{count:>10} {total:10.0f} {total / count:12.0f}")


if __name__ == "__main__":
    main()
