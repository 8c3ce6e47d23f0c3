// The local SQLite store: the handle `Db` (a pool of connections, at most 20 open and 5 idle, each
// with busy_timeout 5000 and synchronous NORMAL) that the app opens once and hands to every module
// that stores or reads records, the schema and its migrations. The
// record operations live beside it, one header per area (keys, routers, events, traffic, metrics,
// blocked_keys); no SQL text is written outside this folder.
//
// Every value is bound as a parameter. A Time binds as the stored time text form of its instant in
// UTC ("2025-06-01 12:00:00 +0000 UTC"), so texts compare correctly with datetime('now').
#pragma once

#include <sqlite3.h>

#include <chrono>
#include <cstdint>
#include <functional>
#include <initializer_list>
#include <map>
#include <memory>
#include <optional>
#include <span>
#include <stop_token>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "support/error.h"
#include "support/runtime.h"
#include "support/timefmt.h"

namespace kerv {

// A value bound to a statement parameter: NULL (monostate or nullptr), an integer (any integer
// type, bool as 0/1), a double, a text (string literal, std::string, std::string_view) or a Time.
// A string_view or literal must outlive the statement call it is passed to.
struct SqlValue {
  std::variant<std::monostate, int64_t, double, std::string, std::string_view, Time> v;

  SqlValue() = default;
  SqlValue(std::monostate) {}
  SqlValue(std::nullptr_t) {}
  SqlValue(int x) : v(int64_t{x}) {}
  SqlValue(long x) : v(int64_t{x}) {}
  SqlValue(long long x) : v(static_cast<int64_t>(x)) {}
  SqlValue(unsigned x) : v(static_cast<int64_t>(x)) {}
  SqlValue(unsigned long x) : v(static_cast<int64_t>(x)) {}
  SqlValue(unsigned long long x) : v(static_cast<int64_t>(x)) {}
  SqlValue(double x) : v(x) {}
  SqlValue(const char* s) : v(std::string_view(s)) {}
  SqlValue(std::string s) : v(std::move(s)) {}
  SqlValue(std::string_view s) : v(s) {}
  SqlValue(Time t) : v(std::move(t)) {}
};

// One result row during a query; valid only inside the row callback.
struct SqlRow {
  sqlite3_stmt* stmt;
  bool isNull(int col) const;
  int64_t integer(int col) const;
  double real(int col) const;
  std::string text(int col) const;
  std::string_view textView(int col) const;
  // The column as a time: parses a stored time text (any stored form) when the column is declared
  // DATETIME, DATE or TIMESTAMP; nullopt for NULL, an unreadable text, or an expression column.
  std::optional<Time> time(int col) const;
};

// A leased connection, used by one thread at a time; returned to the pool when destroyed.
// Statements are prepared once per connection and cached by their SQL text; after each use a
// statement is reset and its bindings cleared. Errors carry SQLite's message (sqlite3_errmsg).
class DbConn {
 public:
  DbConn(const DbConn&) = delete;
  DbConn& operator=(const DbConn&) = delete;
  DbConn(DbConn&&) noexcept;
  DbConn& operator=(DbConn&&) = delete;
  ~DbConn();

  // Runs a statement (rows it yields are skipped); returns the number of rows it changed. A text
  // of several statements runs them in order, each taking as many of args as it has parameters.
  // A count of args that does not match fails with "sql: expected N arguments, got M".
  Result<int64_t> exec(std::string_view sql, std::initializer_list<SqlValue> args = {});
  // The same with an argument list built at run time (a multi-row INSERT, ...).
  Result<int64_t> exec(std::string_view sql, std::span<const SqlValue> args);
  // Runs a query (the first statement of sql); onRow is called per row (return false to stop
  // early). A failure while stepping ends the query with that error, after the rows already
  // handed over. args must match the parameters in number.
  Result<> query(std::string_view sql, std::initializer_list<SqlValue> args,
                 const std::function<bool(const SqlRow&)>& onRow);
  // Runs a multi-statement script (no parameters, not cached).
  Result<> execScript(std::string_view sql);
  sqlite3* raw() const { return conn_; }

  // Inside a Db::transaction: runs body under a SAVEPOINT, for a part of a change that may fail
  // without failing the change. When body fails and the transaction is still open, body's
  // changes are undone (ROLLBACK TO) and the transaction goes on: transactionEnded() is then
  // false, and body's error is returned for the caller to weigh. When the failure ended the
  // transaction (see Db::transaction), it stays ended and that error is returned.
  Result<> savepoint(const std::function<Result<>(DbConn&)>& body);
  // True inside a Db::transaction once a statement failure has ended it: every later statement
  // on this connection is then refused with that failure's error without running.
  bool transactionEnded() const;

  // The pooled connection behind a lease (the handle and its statement cache); internal.
  struct State;

 private:
  friend class Db;
  DbConn(class Db* owner, State* state);
  // exec and query without the ended-transaction rule, which settle() then applies to the result.
  Result<int64_t> run(std::string_view sql, std::span<const SqlValue> args);
  Result<> read(std::string_view sql, std::initializer_list<SqlValue> args,
                const std::function<bool(const SqlRow&)>& onRow);
  template <typename T>
  Result<T> settle(Result<T> r);
  class Db* owner_;
  sqlite3* conn_;
  State* state_;
};

// How checkpointDatabase (below) copies the WAL into the main file.
enum class CheckpointMode {
  Passive,   // copies what it can from the WAL into the main file, waiting for no one
  Truncate,  // waits (busy timeout) for writers and readers, copies all, empties the WAL
};

// A database handle: a pool of connections to one file, safe to use from every thread. Connections
// are opened on demand with READWRITE|CREATE|NOMUTEX, each given "PRAGMA busy_timeout=5000;" and
// "PRAGMA synchronous=NORMAL;".
class Db {
 public:
  // Prepares a pool for path; no file is opened until the first lease.
  explicit Db(std::string path);
  // Closes the idle connections. Leases must have been returned before.
  ~Db();

  // Leases a connection (opens one when none is idle and fewer than 20 are open; otherwise waits
  // for a return, at most kLeaseWait). Fails with SQLite's text when a new connection cannot be
  // opened ("unable to open database file"), with "sql: database is closed" after close(), or with
  // a Busy error "sql: no connection returned within 5000 ms" when every connection stayed leased
  // past the wait.
  Result<DbConn> lease();

  // Shorthands that lease a connection for one statement.
  Result<int64_t> exec(std::string_view sql, std::initializer_list<SqlValue> args = {});
  Result<> query(std::string_view sql, std::initializer_list<SqlValue> args,
                 const std::function<bool(const SqlRow&)>& onRow);

  // Runs body inside BEGIN IMMEDIATE ... COMMIT on one connection; rolls back when body fails (or
  // throws, the exception then propagating) or COMMIT fails, and returns that error.
  //
  // A statement failure that may have cost the transaction ends it, whatever body does next: a
  // full disk, an I/O error, a lock, no memory or an interrupt (SQLite may then have rolled the
  // whole transaction back by itself, and later statements would commit one by one), or any
  // failure after which SQLite no longer holds a transaction. The connection refuses every later
  // statement of body with that error, nothing is committed, and the transaction returns that
  // first error even when body returns success. Other failures (a constraint, a missing table)
  // undo only their own statement, as in SQLite, and body decides.
  Result<> transaction(const std::function<Result<>(DbConn&)>& body);

  // Closes every idle connection; leases still out close when returned; later leases fail.
  void close();

  // True while the file at the handle's path is not the file it opened (removed, or replaced by
  // another file), or its WAL or WAL index ("-wal", "-shm") is not the one the open connections
  // use: every write is then refused with a Storage error naming that file ("database file
  // replaced: <file> is no longer the file the agent opened; writes are refused"), and the first
  // refusal of each such episode is logged at error priority ("Database error: ..."). The main
  // file's identity (device and inode) is taken when the first connection opens, each companion's
  // when a check first finds it; stats before each write transaction (a Db::transaction, or a
  // lone write statement outside one) and each checkpoint compare them.
  bool fileReplaced() const;

  // Test seam, never armed by the agent: from the firstFailing-th write statement counted from
  // this call (1: the next one), count writes (-1: every one until clearWriteFaults) fail as
  // though SQLite had answered code (SQLITE_FULL, SQLITE_IOERR, SQLITE_BUSY, ...), with SQLite's
  // text for that code and its kind. A write is a statement that changes the database or takes
  // its write lock (BEGIN IMMEDIATE); COMMIT, ROLLBACK, savepoints and reads are not counted. The
  // failed statement changes nothing: SQLite never runs it, so the seam cannot show SQLite's own
  // reaction to a failing disk (the fault-injecting VFS of the tests does); it stands in for a
  // lock held by another process (SQLITE_BUSY), which no disk fault raises.
  void injectWriteFaults(int code, int64_t firstFailing = 1, int64_t count = -1);
  void clearWriteFaults();

  // Test seam, never used by the agent: the longest wait of lease() for a returned connection.
  void setLeaseWait(std::chrono::milliseconds wait);

  static constexpr int kMaxOpen = 20;
  static constexpr int kMaxIdle = 5;
  // The longest wait for a leased connection: as long as a statement waits for SQLite's own
  // locks (the busy timeout), so a caller gives up on a busy pool as it would on a busy file.
  static constexpr std::chrono::milliseconds kLeaseWait{5000};

 private:
  friend class DbConn;
  void release(DbConn::State* state);
  friend Result<> checkpointDatabase(Db& db, CheckpointMode mode);
  // The checks made before a write: the injected fault due, then the file's identity.
  Result<> beforeWrite(sqlite3_stmt* stmt, sqlite3* conn);
  Result<> checkFileIdentity();
  struct Pool;
  std::unique_ptr<Pool> pool_;
};

// Opens the database at path (handed to SQLite unchanged), runs "PRAGMA journal_mode=WAL;",
// "PRAGMA busy_timeout=5000;" and "PRAGMA synchronous=NORMAL;", the schema script, then the two
// column migrations (an existing column is silent, any other failure is logged as
// "Migration warning: ..." and start-up goes on). On failure returns SQLite's message. At shutdown
// the owner calls close(): idle connections close at once, leased ones when returned, and later
// statements fail with "sql: database is closed"; the handle itself stays allocated, so workers
// still running while the process exits never meet a dangling handle.
Result<std::unique_ptr<Db>> openDatabase(const std::string& path);

// The kind of a SQLite result code: BUSY and LOCKED are Busy; FULL, IOERR, READONLY, CORRUPT,
// CANTOPEN, NOTADB, PERM and NOLFS are Storage; anything else (a constraint, a misuse) Other.
ErrorKind sqliteErrorKind(int code);

// An integer column as Go-style scanning would accept it: an integer, a text of one, or a real
// without a fraction inside int64's range; nullopt otherwise (NULL, 1e30 and infinities included).
std::optional<int64_t> integerColumn(const SqlRow& row, int col);

// How often the running agent checkpoints: the main file alone holds every change older than
// this (the WAL holds the newer ones), so a copy of that file alone is a whole database.
inline constexpr std::chrono::seconds kCheckpointPeriod{60};

// Checks the files' identity as a write does (a removed or replaced file fails with the same
// Storage error, and health shows it), then copies the WAL's committed changes into the main file.
// A Truncate checkpoint that others kept from completing fails with Busy "database is locked";
// otherwise the failure is SQLite's.
Result<> checkpointDatabase(Db& db, CheckpointMode mode);
// Runs a Passive checkpoint every kCheckpointPeriod until stop; a failure is logged as "Failed to
// checkpoint the database: <error>", except a replaced file, logged once when found (see
// fileReplaced).
void runDatabaseCheckpoints(Db& db, Runtime& runtime, std::stop_token stop);

// Compacts the database file (VACUUM).
Result<> compactDatabase(Db& db);

}  // namespace kerv
