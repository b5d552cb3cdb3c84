import asyncio
import hashlib
import sqlite3
from contextlib import closing
from pathlib import Path

import pytest

from quarlo.mcp import quota
from quarlo.mcp.quota import QuotaPolicy, QuotaUnavailableError, SQLiteQuotaStore
from support.quota import clock, complete, rows, run  # noqa: F401  (fixture)

POLICY = QuotaPolicy("seller_sprite_run", "seller_sprite", 5)
ANN = "email:ann@example.com"


def sha(text: str) -> str:
    return hashlib.sha256(text.encode()).hexdigest()


@pytest.fixture
def db(tmp_path):
    return tmp_path / "quota" / "quota.sqlite3"


@pytest.fixture
def store(db):
    return SQLiteQuotaStore(db)


def used(snapshot):
    return snapshot["used"], snapshot["remaining"], snapshot["failures"]


def test_reserve_up_to_the_limit_then_refuse_and_refund(store, db, clock):
    clock.at("2025-03-09T17:30:00+00:00")
    results = [run(store.reserve(POLICY, ANN)) for _ in range(6)]
    assert [allowed for allowed, _ in results] == [True] * 5 + [False]
    assert [used(s) for _, s in results] == [(1, 4, 0), (2, 3, 0), (3, 2, 0), (4, 1, 0), (5, 0, 0), (5, 0, 0)]
    assert results[0][1] == {"service": "seller_sprite", "limit": 5, "used": 1, "remaining": 4, "failures": 0,
                             "reset_at": "2025-03-11T00:00:00+08:00"}
    assert rows(db) == [{
        "service": "seller_sprite", "day": "20250310", "identity_hash": sha(ANN), "identity_type": "email",
        "identity_key": "ann@example.com", "calls": 5, "failures": 0, "limit_count": 5,
        "reset_at": "2025-03-11T00:00:00+08:00", "updated_at": "2025-03-10T01:30:00+08:00",
    }]
    clock.at("2025-03-09T18:00:00.250000+00:00")
    assert used(run(store.refund_failure(POLICY, ANN))) == (4, 1, 1)
    assert rows(db)[0]["updated_at"] == "2025-03-10T02:00:00.250000+08:00"
    allowed, snapshot = run(store.reserve(policy=POLICY, identity=ANN))
    assert allowed is True and used(snapshot) == (5, 0, 1)
    assert used(run(store.snapshot(POLICY, ANN))) == (5, 0, 1)


def test_refused_reservation_leaves_the_row_as_it_was(store, db, clock):
    policy = QuotaPolicy("t", "svc", 1)
    clock.at("2025-03-10T01:00:00+00:00")
    run(store.reserve(policy, ANN))
    before = rows(db)
    clock.at("2025-03-10T02:00:00+00:00")
    assert run(store.reserve(policy, ANN))[0] is False
    assert rows(db) == before


def test_refund_without_calls_counts_the_failure_only(store, db):
    assert used(run(store.refund_failure(POLICY, ANN))) == (0, 5, 1)
    assert used(run(store.refund_failure(POLICY, ANN))) == (0, 5, 2)
    assert rows(db)[0]["calls"] == 0 and rows(db)[0]["failures"] == 2


def test_snapshot_creates_todays_row_with_the_base_limit(store, db, clock):
    run(store.upsert_bonus_daily_limit("seller_sprite", "ann@example.com", 3))
    assert run(store.snapshot(POLICY, ANN)) == {
        "service": "seller_sprite", "limit": 8, "used": 0, "remaining": 8, "failures": 0,
        "reset_at": "2025-03-11T00:00:00+08:00"}
    [row] = rows(db)
    assert (row["calls"], row["failures"], row["limit_count"]) == (0, 0, 5)
    run(store.reserve(POLICY, ANN))
    assert rows(db)[0]["limit_count"] == 8


def test_each_beijing_day_counts_afresh_and_a_late_refund_lands_on_the_new_day(store, db, clock):
    clock.at("2025-01-01T15:59:59.900000+00:00")
    for _ in range(5):
        run(store.reserve(POLICY, ANN))
    assert run(store.reserve(POLICY, ANN))[0] is False
    clock.at("2025-01-01T16:00:00+00:00")
    snapshot = run(store.refund_failure(POLICY, ANN))
    assert used(snapshot) == (0, 5, 1) and snapshot["reset_at"] == "2025-01-03T00:00:00+08:00"
    assert [(r["day"], r["calls"], r["failures"]) for r in rows(db)] == [("20250101", 5, 0), ("20250102", 0, 1)]
    assert run(store.reserve(POLICY, ANN))[0] is True


def test_the_moment_is_taken_before_the_write_lock_is_waited_for(store, db, clock):
    clock.at("2025-01-01T15:59:59+00:00")

    class LateLock(SQLiteQuotaStore):
        def _connect(self):
            clock.at("2025-01-01T16:00:30+00:00")
            return super()._connect()

    run(LateLock(db).reserve(POLICY, ANN))
    assert [(r["day"], r["updated_at"]) for r in rows(db)] == [("20250101", "2025-01-01T23:59:59+08:00")]


def test_bonus_applies_to_email_identities_of_its_service_only(store, db):
    run(store.upsert_bonus_daily_limit("seller_sprite", " Ann@Example.COM ", 3))
    run(store.upsert_bonus_daily_limit("other", "bob@x", 100))
    results = [run(store.reserve(POLICY, ANN))[0] for _ in range(9)]
    assert results == [True] * 8 + [False]
    # Another tool of the same service shares the count and the bonus.
    sibling = QuotaPolicy("seller_sprite_other", "seller_sprite", 5)
    assert run(store.snapshot(sibling, ANN))["used"] == 8
    # An identity key with blanks and capitals finds the trimmed bonus row.
    assert run(store.snapshot(POLICY, "email: ANN@example.com "))["limit"] == 8
    # API-key and colon-less identities never get a bonus, whatever their key.
    assert run(store.snapshot(POLICY, "api_key:ann@example.com"))["limit"] == 5
    assert run(store.snapshot(POLICY, "ann@example.com"))["limit"] == 5
    assert run(store.snapshot(POLICY, "email:bob@x"))["limit"] == 5


def test_identity_without_colon_and_services_are_taken_as_given(store, db):
    run(store.reserve(POLICY, "plain-caller"))
    run(store.reserve(QuotaPolicy("t", " Seller_Sprite", 5), ANN))
    by_service = {(r["service"], r["identity_type"], r["identity_key"]): r["calls"] for r in rows(db)}
    assert by_service == {("seller_sprite", "unknown", "plain-caller"): 1, (" Seller_Sprite", "email", "ann@example.com"): 1}


def test_zero_limit_refuses_every_call_and_still_leaves_the_row(store, db):
    allowed, snapshot = run(store.reserve(QuotaPolicy("t", "svc", 0), ANN))
    assert allowed is False and used(snapshot) == (0, 0, 0)
    assert [(r["calls"], r["failures"]) for r in rows(db)] == [(0, 0)]


def test_bonus_rows_are_upserted(store, db, clock):
    clock.at("2025-03-10T00:00:00+00:00")
    assert run(store.upsert_bonus_daily_limit("svc", "  Ann@X.com ", 2.9)) is None
    clock.at("2025-03-11T00:00:00+00:00")
    run(store.upsert_bonus_daily_limit(service="svc", email="ann@x.com", bonus_daily_limit=0))
    run(store.upsert_bonus_daily_limit("svc", "", -0.5))
    assert rows(db, "SELECT * FROM mcp_quota_bonus_daily ORDER BY email") == [
        {"service": "svc", "email": "", "bonus_daily_limit": 0, "created_at": "2025-03-11T08:00:00+08:00",
         "updated_at": "2025-03-11T08:00:00+08:00"},
        {"service": "svc", "email": "ann@x.com", "bonus_daily_limit": 0, "created_at": "2025-03-10T08:00:00+08:00",
         "updated_at": "2025-03-11T08:00:00+08:00"},
    ]
    run(store.upsert_bonus_daily_limit("svc", "ann@x.com", 7))
    assert rows(db, "SELECT bonus_daily_limit FROM mcp_quota_bonus_daily WHERE email = 'ann@x.com'") == [
        {"bonus_daily_limit": 7}]


def test_negative_or_oversized_bonus_is_refused_and_writes_nothing(store, db):
    with pytest.raises(ValueError) as caught:
        run(store.upsert_bonus_daily_limit("svc", "a@x", -1))
    assert str(caught.value) == "bonus_daily_limit 不能为负数"
    assert not db.exists()
    with pytest.raises(QuotaUnavailableError) as caught:
        run(store.upsert_bonus_daily_limit("svc", "a@x", 2**63))
    assert isinstance(caught.value.__cause__, OverflowError)
    assert rows(db, "SELECT * FROM mcp_quota_bonus_daily") == []


@pytest.mark.parametrize("operation, arguments, message", [
    ("reserve", (POLICY, None), "identity must be str, not NoneType"),
    ("refund_failure", (POLICY, 1), "identity must be str, not int"),
    ("snapshot", (POLICY, b"email:a"), "identity must be str, not bytes"),
    ("upsert_bonus_daily_limit", (None, "a@x", 1), "service must be str, not NoneType"),
    ("upsert_bonus_daily_limit", ("svc", ["a@x"], 1), "email must be str, not list"),
    ("upsert_bonus_daily_limit", ("svc", "a@x", "3"), "bonus_daily_limit must be int, not str"),
])
def test_argument_types_are_refused_by_the_call_itself(store, db, operation, arguments, message):
    with pytest.raises(TypeError) as caught:
        getattr(store, operation)(*arguments)
    assert str(caught.value) == message
    with pytest.raises(TypeError):
        getattr(quota.QuotaStore(), operation if operation != "upsert_bonus_daily_limit" else "reserve")(POLICY, None)
    assert not db.exists()


def test_protocol_operations_do_nothing():
    protocol = quota.QuotaStore()
    for operation in ("reserve", "refund_failure", "snapshot"):
        assert run(getattr(protocol, operation)(POLICY, identity=ANN)) is None


def test_operations_are_native_coroutines_that_complete_without_suspending(store):
    coroutine = store.reserve(POLICY, ANN)
    assert asyncio.iscoroutine(coroutine)
    with pytest.raises(StopIteration) as done:
        coroutine.send(None)
    assert done.value.value[0] is True

    async def main():
        return await asyncio.gather(asyncio.create_task(store.reserve(POLICY, ANN)), store.snapshot(POLICY, ANN))

    (allowed, reserved), snapshot = asyncio.run(main())
    assert allowed is True and reserved["used"] == snapshot["used"] == 2


def test_store_path(config_dir, monkeypatch, tmp_path):
    assert SQLiteQuotaStore().db_path == config_dir / "mcp_quota" / "quota.sqlite3"
    assert SQLiteQuotaStore("").db_path == config_dir / "mcp_quota" / "quota.sqlite3"
    assert SQLiteQuotaStore(None).db_path == config_dir / "mcp_quota" / "quota.sqlite3"
    assert SQLiteQuotaStore(db_path="~/q.sqlite3").db_path == Path("~/q.sqlite3")
    assert SQLiteQuotaStore(tmp_path / "x").db_path == tmp_path / "x"
    # A relative "~" path is a folder named "~" under the working folder.
    monkeypatch.chdir(tmp_path)
    run(SQLiteQuotaStore("~/q.sqlite3").snapshot(POLICY, ANN))
    assert (tmp_path / "~" / "q.sqlite3").is_file()
    assert not config_dir.exists()


def test_connection_is_prepared_and_the_database_created_with_its_folders(store, db):
    with closing(store._connect()) as conn:
        assert conn.isolation_level is None and conn.row_factory is sqlite3.Row
        assert conn.execute("PRAGMA busy_timeout").fetchone()[0] == 5000
        assert conn.execute("PRAGMA journal_mode").fetchone()[0] == "wal"
        tables = {r[0] for r in conn.execute("SELECT name FROM sqlite_master WHERE type = 'table'")}
        assert tables == {"mcp_quota_daily", "mcp_quota_bonus_daily"}
        columns = [r[1] for r in conn.execute("PRAGMA table_info(mcp_quota_daily)")]
        assert columns == ["service", "day", "identity_hash", "identity_type", "identity_key", "calls", "failures",
                           "limit_count", "reset_at", "updated_at"]


def test_every_operation_closes_its_connection_whatever_happens(store, db):
    opened = []

    class Spy(SQLiteQuotaStore):
        def _connect(self):
            opened.append(super()._connect())
            return opened[-1]

        def _update_record(self, *args):
            if self.fail:
                raise RuntimeError("update failed")
            return super()._update_record(*args)

    spy = Spy(db)
    spy.fail = False
    run(spy.reserve(POLICY, ANN))
    run(spy.upsert_bonus_daily_limit("svc", "a@x", 1))
    spy.fail = True
    with pytest.raises(QuotaUnavailableError):
        run(spy.refund_failure(POLICY, ANN))
    assert len(opened) == 3
    for conn in opened:
        with pytest.raises(sqlite3.ProgrammingError):
            conn.execute("SELECT 1")


def test_a_failed_operation_leaves_nothing_behind(store, db):
    class Broken(SQLiteQuotaStore):
        def _update_record(self, *args):
            raise TypeError("bad counts")

    with pytest.raises(QuotaUnavailableError) as caught:
        run(Broken(db).reserve(POLICY, ANN))
    assert str(caught.value) == "bad counts" and type(caught.value.__cause__) is TypeError
    # The row that the operation created is rolled back with it.
    assert rows(db) == []


def test_failure_mapping(store, db, monkeypatch):
    gone = QuotaUnavailableError("disk gone")

    class Down(SQLiteQuotaStore):
        def _connect(self):
            raise gone

    for operation in ("reserve", "refund_failure", "snapshot"):
        with pytest.raises(QuotaUnavailableError) as caught:
            run(getattr(Down(db), operation)(POLICY, ANN))
        assert caught.value is gone
    with pytest.raises(QuotaUnavailableError) as caught:
        run(Down(db).upsert_bonus_daily_limit("svc", "a@x", 1))
    assert caught.value is not gone and str(caught.value) == "disk gone" and caught.value.__cause__ is gone

    class Odd(SQLiteQuotaStore):
        def _read_or_create_record(self, *args):
            return (1, 2, 3)

    with pytest.raises(QuotaUnavailableError) as caught:
        run(Odd(db).reserve(POLICY, ANN))
    assert str(caught.value) == "too many values to unpack (expected 2)"

    # The identity split comes before the mapping.
    with pytest.raises(UnicodeEncodeError):
        run(store.reserve(POLICY, "email:\ud800"))


def test_interruptions_are_not_mapped(store, db):
    class Interrupted(SQLiteQuotaStore):
        def _effective_daily_limit(self, *args):
            raise KeyboardInterrupt

    with pytest.raises(KeyboardInterrupt):
        run(Interrupted(db).reserve(POLICY, ANN))


def test_garbage_in_the_database_file_or_a_file_where_the_folder_belongs(tmp_path):
    garbage = tmp_path / "garbage.sqlite3"
    garbage.write_bytes(b"this is not a database, only some bytes" * 100)
    for operation in ("reserve", "refund_failure", "snapshot"):
        with pytest.raises(QuotaUnavailableError) as caught:
            run(getattr(SQLiteQuotaStore(garbage), operation)(POLICY, ANN))
        assert str(caught.value) == "file is not a database"
        assert isinstance(caught.value.__cause__, sqlite3.DatabaseError)
    assert garbage.read_bytes().startswith(b"this is not a database")

    (tmp_path / "taken").write_text("a file")
    with pytest.raises(QuotaUnavailableError) as caught:
        run(SQLiteQuotaStore(tmp_path / "taken" / "q.sqlite3").reserve(POLICY, ANN))
    assert isinstance(caught.value.__cause__, (FileExistsError, NotADirectoryError))
    assert str(caught.value) == str(caught.value.__cause__)


OLD_LAYOUT = """CREATE TABLE mcp_quota_daily (
    service TEXT NOT NULL, day TEXT NOT NULL, identity_hash TEXT NOT NULL, identity_type TEXT NOT NULL,
    calls INTEGER NOT NULL DEFAULT 0, failures INTEGER NOT NULL DEFAULT 0, limit_count INTEGER NOT NULL,
    reset_at TEXT NOT NULL, updated_at TEXT NOT NULL, PRIMARY KEY (service, day, identity_hash))"""


def old_database(path: Path, day="20250310"):
    path.parent.mkdir(parents=True, exist_ok=True)
    with closing(sqlite3.connect(path)) as conn:
        conn.execute(OLD_LAYOUT)
        conn.execute("INSERT INTO mcp_quota_daily VALUES ('seller_sprite', ?, ?, 'email', 3, 1, 5, 'r', 'u')",
                     (day, sha(ANN)))
        conn.commit()


def test_old_table_layout_is_migrated_and_its_counts_kept(store, db, clock):
    old_database(db)
    allowed, snapshot = run(store.reserve(POLICY, ANN))
    assert allowed and used(snapshot) == (4, 1, 1)
    [row] = rows(db)
    assert row["identity_key"] == "ann@example.com" and row["calls"] == 4
    assert "identity_key" in [r[1] for r in rows(db, "PRAGMA table_info(mcp_quota_daily)") for r in [tuple(r.values())]]


def test_migration_already_done_by_another_process_is_no_error(store, db):
    old_database(db)

    class StaleView:
        """A connection that read the table's columns just before another
        process added identity_key."""

        def __init__(self, conn):
            self.conn = conn
            self.stale = True

        def execute(self, sql, *args):
            if sql.startswith("PRAGMA table_info") and self.stale:
                self.stale = False
                return [r for r in self.conn.execute(sql) if r[1] != "identity_key"]
            return self.conn.execute(sql, *args)

    with closing(sqlite3.connect(db)) as conn:
        conn.execute("ALTER TABLE mcp_quota_daily ADD COLUMN identity_key TEXT NOT NULL DEFAULT ''")
        view = StaleView(conn)
        store._ensure_schema(view)
        assert not view.stale
    # A failing migration that is not explained by a finished one is reported.
    with closing(sqlite3.connect(db)) as conn:
        conn.execute("DROP TABLE mcp_quota_daily")
        conn.execute("CREATE VIEW mcp_quota_daily AS SELECT 1 AS service")
        with pytest.raises(sqlite3.OperationalError):
            store._ensure_schema(conn)


@pytest.mark.parametrize("argument, value", [("identity_type", None), ("identity_key", 1), ("identity_hash", b"h")])
def test_row_helpers_refuse_identity_parts_that_are_not_text(store, db, argument, value):
    parts = {"identity_type": "email", "identity_key": "a@x", "identity_hash": sha("email:a@x")}
    parts[argument] = value
    with closing(store._connect()) as conn:
        with pytest.raises(TypeError) as caught:
            store._read_or_create_record(conn, POLICY, now=quota._utc_now(), **parts)
        assert str(caught.value).startswith(f"{argument} must be str")
        if argument != "identity_hash":
            with pytest.raises(TypeError):
                store._effective_daily_limit(conn, POLICY, parts["identity_type"], parts["identity_key"])
        else:
            with pytest.raises(TypeError):
                store._update_record(conn, POLICY, "a@x", b"h", 1, 0, 5, quota._utc_now())
    assert rows(db) == []


def test_update_record_converts_counts_and_ignores_a_missing_row(store, db, clock):
    with closing(store._connect()) as conn:
        store._update_record(conn, POLICY, "k", "nothing-here", 1, 0, 5, clock.moment)
        assert store._read_or_create_record(conn, POLICY, "email", "k", "h", clock.moment) == (0, 0)
        store._update_record(conn, POLICY, identity_key="k2", identity_hash="h", calls=2.7, failures=True,
                             effective_limit=8.0, now=clock.moment)
        with pytest.raises(TypeError) as caught:
            store._update_record(conn, POLICY, "k2", "h", "2", 0, 5, clock.moment)
        assert str(caught.value) == "calls must be int, not str"
    [row] = rows(db)
    assert (row["identity_key"], row["calls"], row["failures"], row["limit_count"]) == ("k2", 2, 1, 8)


def test_operations_keep_no_references_behind(store, tmp_path):
    import gc
    import sys

    garbage = tmp_path / "garbage.sqlite3"
    garbage.write_bytes(b"x" * 4096)
    broken = SQLiteQuotaStore(garbage)
    identity = "".join(["email:", "refs@x"])  # an object of this test alone
    watched = (POLICY, identity, store, broken)

    def operations():
        complete(store.reserve(POLICY, identity))
        complete(store.refund_failure(POLICY, identity))
        complete(store.snapshot(POLICY, identity))
        complete(store.upsert_bonus_daily_limit("svc", identity, 1))
        for failing in (lambda: complete(broken.reserve(POLICY, identity)), lambda: store.reserve(POLICY, None)):
            try:
                failing()
            except (QuotaUnavailableError, TypeError):
                pass

    operations()
    gc.collect()
    before = [sys.getrefcount(o) for o in watched]
    for _ in range(100):
        operations()
    gc.collect()
    assert [sys.getrefcount(o) for o in watched] == before
