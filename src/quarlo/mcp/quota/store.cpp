// SQLiteQuotaStore: the counts of guarded calls in one SQLite file, shared
// by every MCP server process of the machine.
//
// Every operation opens its own connection through the interpreter's
// sqlite3 and closes it when it ends. The counting operations take the
// write lock with BEGIN IMMEDIATE before today's count is read, so the
// read, the decision and the update are one step against every other
// writer, and no more calls than the limit are ever granted.
#include "quota.hpp"

#include "quarlo/coro.hpp"

#include <algorithm>
#include <sys/stat.h>
#include <chrono>
#include <thread>


namespace quarlo::quota {

namespace {

// Keeps one row of counts per service, Beijing day and identity hash, plus a table of standing
// e-mail bonuses. reserve, refund_failure and snapshot all run through count(), which opens a
// connection, takes the write lock, reads limit and row, decides, writes and commits. connect()
// prepares the file and schema for each connection, so no setup call is needed first. Ordinary
// database failures surface as QuotaUnavailableError, which the limiter turns into a refusal. The
// struct holds no data; db_path is a Python attribute.
struct SQLiteQuotaStore {};

constexpr int BUSY_TIMEOUT_MS = 5000;


// The day is part of the key, so a new day starts from a new row and no job has to reset counts;
// old rows stay. The hash identifies the caller, while identity_type and identity_key keep the
// readable parts.
const char* const CREATE_DAILY =
    "CREATE TABLE IF NOT EXISTS mcp_quota_daily ("
    "service TEXT NOT NULL, "
    "day TEXT NOT NULL, "
    "identity_hash TEXT NOT NULL, "
    "identity_type TEXT NOT NULL, "
    "identity_key TEXT NOT NULL DEFAULT '', "
    "calls INTEGER NOT NULL DEFAULT 0, "
    "failures INTEGER NOT NULL DEFAULT 0, "
    "limit_count INTEGER NOT NULL, "
    "reset_at TEXT NOT NULL, "
    "updated_at TEXT NOT NULL, "
    "PRIMARY KEY (service, day, identity_hash))";
// There is no day column: a bonus applies each day until it is overwritten.
const char* const CREATE_BONUS =
    "CREATE TABLE IF NOT EXISTS mcp_quota_bonus_daily ("
    "service TEXT NOT NULL, "
    "email TEXT NOT NULL, "
    "bonus_daily_limit INTEGER NOT NULL DEFAULT 0, "
    "created_at TEXT NOT NULL, "
    "updated_at TEXT NOT NULL, "
    "PRIMARY KEY (service, email))";
// SQLite accepts a new NOT NULL column only with a default that is not NULL; the empty default
// also fills the rows already present.
const char* const ADD_IDENTITY_KEY = "ALTER TABLE mcp_quota_daily ADD COLUMN identity_key TEXT NOT NULL DEFAULT ''";
const char* const SELECT_COUNTS =
    "SELECT calls, failures FROM mcp_quota_daily WHERE service = ? AND day = ? AND identity_hash = ?";
const char* const INSERT_COUNTS =
    "INSERT INTO mcp_quota_daily (service, day, identity_hash, identity_type, identity_key, calls, failures, "
    "limit_count, reset_at, updated_at) VALUES (?, ?, ?, ?, ?, ?, ?, ?, ?, ?)";
// identity_type is left alone because the hash covers the prefix, so the type cannot change within
// a row.
const char* const UPDATE_COUNTS =
    "UPDATE mcp_quota_daily SET identity_key = ?, calls = ?, failures = ?, limit_count = ?, reset_at = ?, "
    "updated_at = ? WHERE service = ? AND day = ? AND identity_hash = ?";
const char* const SELECT_BONUS = "SELECT bonus_daily_limit FROM mcp_quota_bonus_daily WHERE service = ? AND email = ?";
// On a conflict created_at is not in the SET list and keeps its first value; the new bonus
// replaces the old one and is not added to it.
const char* const UPSERT_BONUS =
    "INSERT INTO mcp_quota_bonus_daily (service, email, bonus_daily_limit, created_at, updated_at) "
    "VALUES (?, ?, ?, ?, ?) ON CONFLICT(service, email) DO UPDATE SET "
    "bonus_daily_limit = excluded.bonus_daily_limit, updated_at = excluded.updated_at";

nb::object int_of(nb::handle value) {
    nb::object r = nb::steal(PyNumber_Long(value.ptr()));
    if (!r.is_valid()) throw nb::python_error();
    return r;
}

// `with conn: body()`: commits when the body ends normally, rolls back when
// it fails; it does not close the connection.
template <class Body>
nb::object in_transaction(nb::handle conn, Body&& body) {
    // Entering a sqlite3 connection starts no transaction, so a body that needs the lock issues
    // its own BEGIN.
    conn.attr("__enter__")();
    nb::object result;
    try {
        result = body();
    } catch (nb::python_error& e) {
        nb::object traceback = e.traceback();  // none for an error raised in C and never seen by Python
        // The result of __exit__ is ignored and the error is thrown again, so the context manager
        // cannot swallow it.
        conn.attr("__exit__")(e.type(), e.value(), traceback.is_valid() ? traceback : nb::none());
        throw;
    }
    // After a body that has already committed, this commit finds no open transaction and does
    // nothing.
    conn.attr("__exit__")(nb::none(), nb::none(), nb::none());
    return result;
}

// `try: body() finally: conn.close()`
template <class Body>
nb::object closing(nb::handle conn, Body&& body) {
    nb::object result;
    try {
        result = body();
    } catch (nb::python_error&) {
        // Closes on failure too, which releases the file handle and the locks that go with it. If
        // close() itself raises, that error replaces the first one.
        conn.attr("close")();
        throw;
    }
    conn.attr("close")();
    return result;
}

nb::object execute(nb::handle conn, const char* sql) { return conn.attr("execute")(sql); }

template <class... Params>
nb::object execute(nb::handle conn, const char* sql, Params&&... params) {
    // The values are bound to the ? marks in order and never become part of the SQL text, so the
    // argument order at each call must match the statement.
    return conn.attr("execute")(sql, nb::make_tuple(std::forward<Params>(params)...));
}

void init_store(nb::pointer_and_handle<SQLiteQuotaStore> self, nb::handle db_path) {
    new (self.p) SQLiteQuotaStore();
    // None and an empty string both select the default path, which is looked up through the module
    // when the store is created.
    bool empty = db_path.is_none() || (PyUnicode_Check(db_path.ptr()) && PyUnicode_GET_LENGTH(db_path.ptr()) == 0);
    nb::setattr(self.h, "db_path", empty ? name("_default_sqlite_path")() : quarlo::path(db_path));
}

// The folder that holds the database, made with its parents when missing.
// An existing folder is the common case and costs one stat.
void ensure_parent_folder(nb::handle db_path) {
    // Takes the parent from the text: "/var/q/a.db" gives "/var/q", "/a.db" gives "/", and a bare
    // "a.db" gives ".". Trailing slashes are dropped first, or the last component would be taken
    // as empty.
    std::string folder = quarlo::fspath(db_path);
    while (folder.size() > 1 && folder.back() == '/') folder.pop_back();
    auto slash = folder.find_last_of('/');
    folder = slash == std::string::npos ? "." : slash == 0 ? "/" : folder.substr(0, slash);
    struct stat info {};
    bool present;
    {
        // stat can block on a slow file system, so other Python threads may run meanwhile; only
        // C++ data is touched in this scope.
        nb::gil_scoped_release release;
        present = ::stat(folder.c_str(), &info) == 0 && S_ISDIR(info.st_mode);
    }
    if (!present) {
        // exist_ok covers another process creating the folder between the stat and this call. A
        // non-folder at that path still makes mkdir fail.
        quarlo::path(db_path).attr("parent").attr("mkdir")(nb::arg("parents") = true, nb::arg("exist_ok") = true);
    }
}

bool busy(const nb::python_error& error, nb::handle operational_error) {
    if (!error.matches(operational_error)) return false;
    nb::object code = nb::getattr(error.value(), "sqlite_errorcode", nb::none());
    // The low byte is the primary result code, so extended codes match as well: 261 & 0xff is 5.
    // An error without sqlite_errorcode gives None, which is not an int and counts as not busy.
    return PyLong_Check(code.ptr()) && (PyLong_AsLong(code.ptr()) & 0xff) == 5;  // SQLITE_BUSY
}

// Switching a database file into write-ahead-log mode takes an exclusive
// lock. When several processes open a fresh file at the same moment,
// SQLite answers "database is locked" at once instead of waiting (waiting
// could deadlock), so the switch waits here, within the same allowance as
// every other lock.
void enter_wal(nb::handle conn, nb::handle operational_error) {
    using clock = std::chrono::steady_clock;
    // A steady clock keeps the allowance unaffected by changes to the system time.
    const auto deadline = clock::now() + std::chrono::milliseconds(BUSY_TIMEOUT_MS);
    auto pause = std::chrono::milliseconds(1);
    for (;;) {
        try {
            execute(conn, "PRAGMA journal_mode = WAL");
            return;
        } catch (nb::python_error& e) {
            // Only a busy database is retried, and only until the deadline; after that the last
            // error leaves the loop and connect() reports it.
            if (!busy(e, operational_error) || clock::now() >= deadline) throw;
        }
        // The GIL is released just for the sleep and taken back at the end of the iteration,
        // before execute() runs Python code again.
        nb::gil_scoped_release release;
        std::this_thread::sleep_for(pause);
        // The pauses grow as 1, 2, 4, 8, 16, 32 and then 50 ms, so a short collision costs little
        // and a long one does not spin.
        pause = std::min(pause * 2, std::chrono::milliseconds(50));
    }
}

nb::object connect(nb::handle self) {
    nb::object conn;
    try {
        nb::object db_path = self.attr("db_path");
        ensure_parent_folder(db_path);
        nb::object sqlite3 = quarlo::import("sqlite3");
        // isolation_level None turns off sqlite3's implicit transactions, which leaves count() in
        // control of where BEGIN IMMEDIATE and the commit stand.
        conn = sqlite3.attr("connect")(quarlo::py_str(db_path), nb::arg("timeout") = 5,
                                       nb::arg("isolation_level") = nb::none());
        // Rows of this type can be read by column name, as in row["calls"], and by position, as
        // has_identity_key() does.
        nb::setattr(conn, "row_factory", sqlite3.attr("Row"));
        // Set before the WAL switch and the schema statements, so they already run with this lock
        // timeout.
        execute(conn, "PRAGMA busy_timeout = 5000");
        enter_wal(conn, sqlite3.attr("OperationalError"));
        // Called through self, so an override in a subclass or on the instance takes effect. It
        // runs outside a transaction, and each schema statement commits by itself.
        self.attr("_ensure_schema")(conn);
        return conn;
    } catch (nb::python_error& e) {
        if (conn.is_valid()) {
            try {
                conn.attr("close")();
            } catch (nb::python_error&) {
                // The failure that made the connection useless is the one to report.
            }
        }
        // The connection is closed by now in either case; ordinary errors, a failed mkdir or
        // import included, become QuotaUnavailableError.
        if (!quarlo::is_ordinary(e)) throw;
        raise_unavailable(e);
    }
}

bool has_identity_key(nb::handle conn) {
    nb::object names = nb::steal(PySet_New(nullptr));
    if (!names.is_valid()) throw nb::python_error();
    // table_info gives one row per column, with the column name at index 1.
    for (nb::handle row : execute(conn, "PRAGMA table_info(mcp_quota_daily)")) {
        if (PySet_Add(names.ptr(), row[1].ptr()) < 0) throw nb::python_error();
    }
    int found = PySet_Contains(names.ptr(), nb::str("identity_key").ptr());
    if (found < 0) throw nb::python_error();
    return found == 1;
}

void ensure_schema(nb::handle, nb::handle conn) {
    execute(conn, CREATE_DAILY);
    // CREATE TABLE IF NOT EXISTS leaves an older table as it is, so a missing identity_key column
    // has to be found and added separately.
    if (!has_identity_key(conn)) {
        try {
            execute(conn, ADD_IDENTITY_KEY);
        } catch (nb::python_error& e) {
            // Another process may have migrated the table in the meantime.
            if (!quarlo::is_ordinary(e) || !has_identity_key(conn)) throw;
        }
    }
    execute(conn, CREATE_BONUS);
}

nb::object read_or_create_record(nb::handle, nb::handle conn, nb::handle policy, nb::handle identity_type,
                                 nb::handle identity_key, nb::handle identity_hash, nb::handle now) {
    quarlo::require_str(identity_type, "identity_type");
    quarlo::require_str(identity_key, "identity_key");
    quarlo::require_str(identity_hash, "identity_hash");
    nb::object service = policy.attr("service");
    nb::object day = name("_beijing_day_key")(now);
    // Under count()'s write lock no other process can insert the same key between this SELECT and
    // the INSERT below; without that lock the primary key could reject the second insert.
    nb::object row = execute(conn, SELECT_COUNTS, service, day, identity_hash).attr("fetchone")();
    if (!row.is_none()) return nb::make_tuple(int_of(row["calls"]), int_of(row["failures"]));
    nb::int_ zero(0);
    // limit_count starts as the policy's base limit; _update_record later replaces it with the
    // effective limit, bonus included.
    execute(conn, INSERT_COUNTS, service, day, identity_hash, identity_type, identity_key, zero, zero,
            policy.attr("daily_limit"), name("_reset_at_iso")(now), name("_updated_at_iso")(now));
    return nb::make_tuple(zero, zero);
}

// Writes absolute counts, not increments, so the values must come from a read under the same write
// lock or another process's update would be lost. When the row does not exist the UPDATE changes
// nothing and raises no error.
void update_record(nb::handle, nb::handle conn, nb::handle policy, nb::handle identity_key, nb::handle identity_hash,
                   nb::handle calls, nb::handle failures, nb::handle effective_limit, nb::handle now) {
    quarlo::require_str(identity_key, "identity_key");
    quarlo::require_str(identity_hash, "identity_hash");
    nb::object calls_i = quarlo::to_int(calls, "calls");
    nb::object failures_i = quarlo::to_int(failures, "failures");
    nb::object limit_i = quarlo::to_int(effective_limit, "effective_limit");
    execute(conn, UPDATE_COUNTS, identity_key, calls_i, failures_i, limit_i, name("_reset_at_iso")(now),
            name("_updated_at_iso")(now), policy.attr("service"), name("_beijing_day_key")(now), identity_hash);
}

nb::object effective_daily_limit(nb::handle, nb::handle conn, nb::handle policy, nb::handle identity_type,
                                 nb::handle identity_key) {
    quarlo::require_str(identity_type, "identity_type");
    quarlo::require_str(identity_key, "identity_key");
    nb::object base = policy.attr("daily_limit");
    // Only e-mail identities can have a bonus; other types get the policy limit without a query.
    if (PyUnicode_CompareWithASCIIString(identity_type.ptr(), "email") != 0) return base;
    // Uses the same trimming and lower-casing as upsert_bonus(), because the lookup compares the
    // text exactly.
    nb::object email = identity_key.attr("strip")().attr("lower")();
    nb::object row = execute(conn, SELECT_BONUS, policy.attr("service"), email).attr("fetchone")();
    nb::object bonus = row.is_none() ? nb::object(nb::int_(0)) : int_of(row["bonus_daily_limit"]);
    // A daily limit of 10 with a bonus of 5 gives 15; no bonus row counts as 0.
    return add(base, bonus);
}

// Selects the step count() performs between reading the row and writing it back.
enum class Count { reserve, refund, snapshot };

nb::object count(nb::handle self, nb::handle policy, nb::handle identity, Count op) {
    // One moment serves the day key, the reset time and the update stamp, so an operation that
    // crosses midnight cannot read one day's row and write another's.
    nb::object moment = now();
    // Outside the try on purpose of its effect: a fault in splitting the identity surfaces as
    // itself and not as an unavailable store.
    auto [identity_type, identity_key, identity_hash] = unpack<3>(name("_identity_public_parts")(identity));
    try {
        nb::object conn = self.attr("_connect")();
        return closing(conn, [&] {
            return in_transaction(conn, [&]() -> nb::object {
                // Takes the write lock before the first read. snapshot needs it too, since
                // _read_or_create_record may insert a row.
                execute(conn, "BEGIN IMMEDIATE");
                // Read under the lock, so the limit that decides is the one written to the row and
                // shown in the snapshot.
                nb::object limit = self.attr("_effective_daily_limit")(conn, policy, identity_type, identity_key);
                auto [calls, failures] = unpack<2>(self.attr("_read_or_create_record")(
                    conn, policy, identity_type, identity_key, identity_hash, moment));
                nb::object service = policy.attr("service");
                nb::object allowed = nb::bool_(true);
                nb::int_ one(1), zero(0);
                if (op == Count::reserve) {
                    // With a limit of 3, a count of 2 is granted and becomes 3, and the next call
                    // is refused. Py_GE also refuses when the count is already above a limit that
                    // was lowered.
                    if (compare(calls, limit, Py_GE)) {
                        allowed = nb::bool_(false);
                    } else {
                        calls = add(calls, one);
                    }
                } else if (op == Count::refund) {
                    calls = subtract(calls, one);
                    // A call reserved before midnight and refunded after it meets the new day's
                    // row with 0 calls: 0 - 1 is raised back to 0, while failures still becomes 1.
                    if (less(calls, zero)) calls = zero;
                    failures = add(failures, one);
                }
                // A refusal leaves the counts and stamps as they are, though a row created during
                // this operation is still committed.
                if (op != Count::snapshot && quarlo::truthy(allowed)) {
                    self.attr("_update_record")(conn, policy, identity_key, identity_hash, calls, failures, limit,
                                                moment);
                }
                // Built before the commit: a call is never counted when its
                // answer cannot be given.
                nb::object snapshot = name("_snapshot")(service, limit, calls, failures, moment);
                // Ends the transaction and frees the lock before the answer is returned; if an
                // error comes earlier, in_transaction() rolls back the count and any new row.
                conn.attr("commit")();
                if (op == Count::reserve) return nb::make_tuple(allowed, snapshot);
                return snapshot;
            });
        });
    } catch (nb::python_error& e) {
        // An error _connect() has already converted passes through unchanged, so it is not wrapped
        // a second time.
        if (!quarlo::is_ordinary(e) || e.matches(name("QuotaUnavailableError"))) throw;
        raise_unavailable(e);
    }
}

void upsert_bonus(nb::handle self, nb::handle service, nb::handle email, nb::handle bonus_daily_limit) {
    // Stands before the try, so a negative bonus reaches the caller as ValueError; 0 is accepted
    // and cancels an earlier bonus.
    if (less(bonus_daily_limit, nb::int_(0))) quarlo::raise(PyExc_ValueError, "bonus_daily_limit 不能为负数");
    nb::object moment = now();
    nb::object normalized = email.attr("strip")().attr("lower")();
    try {
        nb::object conn = self.attr("_connect")();
        closing(conn, [&] {
            return in_transaction(conn, [&] {
                // One stamp fills both time columns of a new row; for an existing row only
                // updated_at takes it.
                nb::object stamp = name("_updated_at_iso")(moment);
                // A single statement needs no BEGIN: SQLite takes the write lock for it and
                // commits it on its own.
                return execute(conn, UPSERT_BONUS, service, normalized, bonus_daily_limit, stamp, stamp);
            });
        });
    } catch (nb::python_error& e) {
        if (!quarlo::is_ordinary(e)) throw;
        raise_unavailable(e);
    }
}

// The operations never suspend: all their database work, the wait for the
// write lock included, runs on the awaiting thread when first sent.
quarlo::Async<> count_body(nb::object self, nb::object policy, nb::object identity, Count op) {
    co_return count(self, policy, identity, op);
}

nb::object reserve(nb::handle self, nb::handle policy, nb::handle identity) {
    // The type check runs at the call, ahead of the await; a str without a known prefix is
    // accepted and counted as type "unknown".
    quarlo::require_str(identity, "identity");
    return quarlo::coroutine(count_body(nb::borrow(self), nb::borrow(policy), nb::borrow(identity), Count::reserve),
                             "SQLiteQuotaStore.reserve");
}

// Does not check that a reservation came first: each awaited refund lowers the count by one and
// adds a failure, so it must run at most once per ticket.
nb::object refund_failure(nb::handle self, nb::handle policy, nb::handle identity) {
    quarlo::require_str(identity, "identity");
    return quarlo::coroutine(count_body(nb::borrow(self), nb::borrow(policy), nb::borrow(identity), Count::refund),
                             "SQLiteQuotaStore.refund_failure");
}

nb::object snapshot(nb::handle self, nb::handle policy, nb::handle identity) {
    quarlo::require_str(identity, "identity");
    return quarlo::coroutine(count_body(nb::borrow(self), nb::borrow(policy), nb::borrow(identity), Count::snapshot),
                             "SQLiteQuotaStore.snapshot");
}

// Adapts the plain function to a coroutine; errors from upsert_bonus() are raised when it is
// awaited.
quarlo::Async<> upsert_body(nb::object self, nb::object service, nb::object email, nb::object bonus_daily_limit) {
    upsert_bonus(self, service, email, bonus_daily_limit);
    co_return nb::none();
}

nb::object upsert_bonus_daily_limit(nb::handle self, nb::handle service, nb::handle email,
                                    nb::handle bonus_daily_limit) {
    quarlo::require_str(service, "service");
    quarlo::require_str(email, "email");
    // Converted before the coroutine is made, so a value to_int() rejects fails at the call, while
    // a negative one fails only when awaited.
    nb::object bonus = quarlo::to_int(bonus_daily_limit, "bonus_daily_limit");
    return quarlo::coroutine(upsert_body(nb::borrow(self), nb::borrow(service), nb::borrow(email), bonus),
                             "SQLiteQuotaStore.upsert_bonus_daily_limit");
}

// The protocol's own operations check their identity and do nothing.
struct QuotaStore {};

// Finishes on the first send with None, which is not the pair before_call() unpacks; a store
// derived from QuotaStore has to supply its own reserve.
quarlo::Async<> nothing() { co_return nb::none(); }

// The qualified name is a template argument, so one body serves the three operations while each
// coroutine carries its own name.
template <const char* Qualname>
nb::object protocol_operation(nb::handle, nb::handle, nb::handle identity) {
    quarlo::require_str(identity, "identity");
    return quarlo::coroutine(nothing(), Qualname);
}

// Named arrays are needed here because a string literal cannot be a const char* template argument.
constexpr char PROTOCOL_RESERVE[] = "QuotaStore.reserve";
constexpr char PROTOCOL_REFUND[] = "QuotaStore.refund_failure";
constexpr char PROTOCOL_SNAPSHOT[] = "QuotaStore.snapshot";

void bind_protocol(nb::module_& m) {
    nb::class_<QuotaStore>(m, "QuotaStore", nb::dynamic_attr(),
                           "The operations a quota store offers the limiter; any object with them will do.")
        .def(nb::init<>())
        .def("reserve", &protocol_operation<PROTOCOL_RESERVE>, quarlo::arg("policy"), quarlo::arg("identity"),
             "Takes one call of today's quota if any is left: (allowed, snapshot).")
        .def("refund_failure", &protocol_operation<PROTOCOL_REFUND>, quarlo::arg("policy"), quarlo::arg("identity"),
             "Gives back one call after a failed call and counts the failure: the snapshot.")
        .def("snapshot", &protocol_operation<PROTOCOL_SNAPSHOT>, quarlo::arg("policy"), quarlo::arg("identity"),
             "Today's quota without taking a call.");
}

}  // namespace

// Both classes allow dynamic attributes, which init_store() relies on to set db_path.
// SQLiteQuotaStore is not registered as a subclass of QuotaStore; the limiter calls the operations
// by name and checks no base class.
void bind_store(nb::module_& m) {
    bind_protocol(m);
    auto cls = nb::class_<SQLiteQuotaStore>(m, "SQLiteQuotaStore", nb::dynamic_attr(),
                                            "The quota store on one SQLite file (`db_path`).")
                   .def("__init__", &init_store, quarlo::arg("db_path") = nb::none())
                   .def("reserve", &reserve, quarlo::arg("policy"), quarlo::arg("identity"),
                        "Takes one call of today's quota if any is left: (allowed, snapshot).")
                   .def("refund_failure", &refund_failure, quarlo::arg("policy"), quarlo::arg("identity"),
                        "Gives back one call of today's quota and counts the failure: the snapshot.")
                   .def("snapshot", &snapshot, quarlo::arg("policy"), quarlo::arg("identity"),
                        "Today's quota of an identity, without taking a call.")
                   .def("upsert_bonus_daily_limit", &upsert_bonus_daily_limit, quarlo::arg("service"),
                        quarlo::arg("email"), quarlo::arg("bonus_daily_limit"),
                        "Sets the standing extra calls a day of one e-mail for one service.");
    // The underscore steps are bound as Python methods because count(), connect() and
    // upsert_bonus() call them through self. Renaming one here, or changing its argument order,
    // breaks those calls at run time, not at compile time.
    cls.def("_connect", &connect, "A new connection, prepared and with the schema in place.")
        .def("_ensure_schema", &ensure_schema, quarlo::arg("conn"), "Makes sure both tables exist in their current shape.")
        .def("_read_or_create_record", &read_or_create_record, quarlo::arg("conn"), quarlo::arg("policy"),
             quarlo::arg("identity_type"), quarlo::arg("identity_key"), quarlo::arg("identity_hash"), quarlo::arg("now"),
             "(calls, failures) of today's row of an identity, created with zero counts when missing.")
        .def("_update_record", &update_record, quarlo::arg("conn"), quarlo::arg("policy"), quarlo::arg("identity_key"),
             quarlo::arg("identity_hash"), quarlo::arg("calls"), quarlo::arg("failures"),
             quarlo::arg("effective_limit"), quarlo::arg("now"), "Writes the new counts of today's row of an identity.")
        .def("_effective_daily_limit", &effective_daily_limit, quarlo::arg("conn"), quarlo::arg("policy"),
             quarlo::arg("identity_type"), quarlo::arg("identity_key"),
             "The policy's daily limit plus the bonus of an e-mail identity.");
}

}  // namespace quarlo::quota
