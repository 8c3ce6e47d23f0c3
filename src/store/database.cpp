// The local SQLite store. A Db is a pool of connections shared by every worker and HTTP handler:
// a statement leases a connection for its duration (a transaction or an open result set holds it
// longer) and hands it back. Each connection keeps its own prepared statements, keyed by SQL text,
// so the hot statements of the traffic poller and the API are compiled once per connection.
//
// This file also owns the schema and its two column migrations.

#include "store/database.h"

#include <fmt/format.h>
#include <strings.h>
#include <sys/stat.h>

#include <atomic>
#include <charconv>

#include "support/json_write.h"
#include "support/log.h"
#include "support/mutex.h"
#include "support/periodic.h"

namespace kerv {

// ---------------------------------------------------------------------------------------------
// Rows

bool SqlRow::isNull(int col) const { return sqlite3_column_type(stmt, col) == SQLITE_NULL; }

int64_t SqlRow::integer(int col) const { return sqlite3_column_int64(stmt, col); }

double SqlRow::real(int col) const { return sqlite3_column_double(stmt, col); }

std::string_view SqlRow::textView(int col) const {
  const auto* p = reinterpret_cast<const char*>(sqlite3_column_text(stmt, col));
  if (p == nullptr) return {};
  return std::string_view(p, static_cast<size_t>(sqlite3_column_bytes(stmt, col)));
}

std::string SqlRow::text(int col) const { return std::string(textView(col)); }

std::optional<Time> SqlRow::time(int col) const {
  const char* declared = sqlite3_column_decltype(stmt, col);
  if (declared == nullptr) return std::nullopt;  // an expression column
  if (strcasecmp(declared, "DATETIME") != 0 && strcasecmp(declared, "DATE") != 0 &&
      strcasecmp(declared, "TIMESTAMP") != 0) {
    return std::nullopt;
  }
  if (sqlite3_column_type(stmt, col) != SQLITE_TEXT) return std::nullopt;
  return parseStoredTime(textView(col));
}

// ---------------------------------------------------------------------------------------------
// Connections and their statement caches

namespace {

// Beyond this many distinct statements a connection prepares extra ones for a single use, so that
// callers building SQL text on the fly cannot grow the cache without bound.
constexpr size_t kMaxCachedStatements = 256;

std::string errorText(sqlite3* conn, int rc) {
  if (conn != nullptr) return sqlite3_errmsg(conn);
  return sqlite3_errstr(rc);
}

// SQLite's failure rc on conn as an error: SQLite's text, and the kind the code means.
std::unexpected<Error> sqliteFailure(sqlite3* conn, int rc) {
  return fail(errorText(conn, rc), sqliteErrorKind(rc));
}

}  // namespace

struct DbConn::State {
  struct Cached {
    sqlite3_stmt* stmt = nullptr;
    size_t tail = 0;  // offset of the text after the first statement
    bool inUse = false;
  };
  sqlite3* handle = nullptr;
  std::map<std::string, Cached, std::less<>> cache;
  // Set by Db::transaction while its body runs.
  bool inTransaction = false;
  // The failure that ended the running transaction (see Db::transaction); later statements are
  // refused with it.
  std::optional<Error> ended;

  ~State() {
    for (auto& [sql, c] : cache) sqlite3_finalize(c.stmt);
    sqlite3_close_v2(handle);
  }
};

namespace {

// One statement in use: from the cache when it is free, else prepared for this use only. Resets
// and clears its bindings (or finalizes it) when it goes out of scope, on every path.
class StmtUse {
 public:
  StmtUse() = default;
  StmtUse(const StmtUse&) = delete;
  StmtUse& operator=(const StmtUse&) = delete;
  ~StmtUse() {
    if (stmt_ == nullptr) return;
    if (cached_ != nullptr) {
      sqlite3_reset(stmt_);
      sqlite3_clear_bindings(stmt_);
      cached_->inUse = false;
    } else {
      sqlite3_finalize(stmt_);
    }
  }

  // Prepares or fetches the first statement of sql on the connection (the cache is used only when
  // mayCache). stmt() is null for a text with no statement; tail() is the offset of the rest.
  Result<> open(DbConn::State& conn, std::string_view sql, bool mayCache = true) {
    auto it = mayCache ? conn.cache.find(sql) : conn.cache.end();
    if (it != conn.cache.end() && !it->second.inUse) {
      stmt_ = it->second.stmt;
      tail_ = it->second.tail;
      cached_ = &it->second;
      cached_->inUse = true;
      return {};
    }
    // The same text already running on this connection (a statement issued from inside a row
    // callback) or a full cache: prepare a private copy.
    bool cache = mayCache && it == conn.cache.end() && conn.cache.size() < kMaxCachedStatements;
    sqlite3_stmt* s = nullptr;
    const char* tail = nullptr;
    int rc = sqlite3_prepare_v3(conn.handle, sql.data(), static_cast<int>(sql.size()),
                                cache ? SQLITE_PREPARE_PERSISTENT : 0, &s, &tail);
    if (rc != SQLITE_OK) return sqliteFailure(conn.handle, rc);
    stmt_ = s;
    tail_ = tail != nullptr ? static_cast<size_t>(tail - sql.data()) : sql.size();
    if (cache && s != nullptr) {
      auto [pos, _] = conn.cache.emplace(std::string(sql), DbConn::State::Cached{s, tail_, true});
      cached_ = &pos->second;
    }
    return {};
  }

  int parameterCount() const { return sqlite3_bind_parameter_count(stmt_); }

  // Binds args[0..count) to parameters 1..count.
  Result<> bind(sqlite3* conn, const SqlValue* args, size_t count) {
    int index = 1;
    for (const SqlValue* arg = args; arg != args + count; ++arg) {
      int rc = std::visit(
          [&](const auto& v) -> int {
            using T = std::decay_t<decltype(v)>;
            if constexpr (std::is_same_v<T, std::monostate>) {
              return sqlite3_bind_null(stmt_, index);
            } else if constexpr (std::is_same_v<T, int64_t>) {
              return sqlite3_bind_int64(stmt_, index, v);
            } else if constexpr (std::is_same_v<T, double>) {
              return sqlite3_bind_double(stmt_, index, v);
            } else if constexpr (std::is_same_v<T, std::string> ||
                                 std::is_same_v<T, std::string_view>) {
              // The argument outlives the statement's use: bindings are cleared before return.
              return sqlite3_bind_text64(stmt_, index, v.data(), v.size(), SQLITE_STATIC,
                                         SQLITE_UTF8);
            } else {
              std::string stored = formatStoredTime(toUTC(v));
              return sqlite3_bind_text64(stmt_, index, stored.data(), stored.size(),
                                         SQLITE_TRANSIENT, SQLITE_UTF8);
            }
          },
          arg->v);
      if (rc != SQLITE_OK) return sqliteFailure(conn, rc);
      ++index;
    }
    return {};
  }

  sqlite3_stmt* stmt() const { return stmt_; }
  size_t tail() const { return tail_; }

 private:
  sqlite3_stmt* stmt_ = nullptr;
  size_t tail_ = 0;
  DbConn::State::Cached* cached_ = nullptr;
};

}  // namespace

DbConn::DbConn(Db* owner, State* state) : owner_(owner), conn_(state->handle), state_(state) {}

DbConn::DbConn(DbConn&& o) noexcept : owner_(o.owner_), conn_(o.conn_), state_(o.state_) {
  o.owner_ = nullptr;
  o.conn_ = nullptr;
  o.state_ = nullptr;
}

DbConn::~DbConn() {
  if (state_ != nullptr) owner_->release(state_);
}

namespace {

std::unexpected<Error> argumentCountError(size_t expected, size_t got) {
  return fail("sql: expected " + std::to_string(expected) + " arguments, got " +
              std::to_string(got));
}

}  // namespace

Result<int64_t> DbConn::exec(std::string_view sql, std::initializer_list<SqlValue> args) {
  return exec(sql, std::span<const SqlValue>(args.begin(), args.size()));
}

namespace {

// Whether a statement failure inside a transaction ends it. SQLite undoes a failed statement alone
// or the whole transaction after these codes, and recommends a ROLLBACK either way; an automatic
// rollback shows as autocommit being back on.
bool endsTransaction(sqlite3* conn, const Error& error) {
  if (sqlite3_get_autocommit(conn) != 0) return true;
  if (error.kind == ErrorKind::Storage || error.kind == ErrorKind::Busy) return true;
  int code = sqlite3_errcode(conn) & 0xff;
  return code == SQLITE_NOMEM || code == SQLITE_INTERRUPT;
}

}  // namespace

bool DbConn::transactionEnded() const { return state_->ended.has_value(); }

template <typename T>
Result<T> DbConn::settle(Result<T> r) {
  if (!r && state_->inTransaction && !state_->ended && endsTransaction(conn_, r.error())) {
    state_->ended = r.error();
  }
  return r;
}

Result<int64_t> DbConn::exec(std::string_view sql, std::span<const SqlValue> args) {
  if (state_->ended) return std::unexpected(*state_->ended);
  return settle(run(sql, args));
}

Result<int64_t> DbConn::run(std::string_view sql, std::span<const SqlValue> args) {
  // The change count of these statements alone (sqlite3_changes would report an earlier
  // statement's count for statements that change nothing).
  const int64_t before = sqlite3_total_changes64(conn_);
  const SqlValue* next = args.data();
  size_t left = args.size();
  // A text of several statements runs them all, each taking as many arguments as it has
  // parameters; only the first is cached.
  for (bool first = true; !sql.empty(); first = false) {
    StmtUse s;
    if (auto r = s.open(*state_, sql, first); !r) return std::unexpected(r.error());
    sql.remove_prefix(s.tail());
    if (s.stmt() == nullptr) {
      if (s.tail() == 0) break;
      continue;
    }
    auto wanted = static_cast<size_t>(s.parameterCount());
    bool last = sql.find_first_not_of(" \t\r\n;") == std::string_view::npos;
    if (wanted > left || (first && last && wanted != left)) {
      return argumentCountError(wanted, args.size());
    }
    if (auto r = s.bind(conn_, next, wanted); !r) return std::unexpected(r.error());
    next += wanted;
    left -= wanted;
    if (auto r = owner_->beforeWrite(s.stmt(), conn_); !r) return std::unexpected(r.error());
    for (;;) {
      int rc = sqlite3_step(s.stmt());
      if (rc == SQLITE_DONE) break;
      if (rc != SQLITE_ROW) return sqliteFailure(conn_, rc);
    }
  }
  if (left != 0) return argumentCountError(args.size() - left, args.size());
  return sqlite3_total_changes64(conn_) - before;
}

Result<> DbConn::query(std::string_view sql, std::initializer_list<SqlValue> args,
                       const std::function<bool(const SqlRow&)>& onRow) {
  if (state_->ended) return std::unexpected(*state_->ended);
  return settle(read(sql, args, onRow));
}

Result<> DbConn::read(std::string_view sql, std::initializer_list<SqlValue> args,
                      const std::function<bool(const SqlRow&)>& onRow) {
  StmtUse s;
  if (auto r = s.open(*state_, sql); !r) return r;
  if (s.stmt() == nullptr) return {};
  if (static_cast<size_t>(s.parameterCount()) != args.size()) {
    return argumentCountError(static_cast<size_t>(s.parameterCount()), args.size());
  }
  if (auto r = s.bind(conn_, args.begin(), args.size()); !r) return r;
  if (auto r = owner_->beforeWrite(s.stmt(), conn_); !r) return r;
  SqlRow row{s.stmt()};
  for (;;) {
    int rc = sqlite3_step(s.stmt());
    if (rc == SQLITE_DONE) return {};
    if (rc != SQLITE_ROW) return sqliteFailure(conn_, rc);
    if (!onRow(row)) return {};
  }
}

Result<> DbConn::savepoint(const std::function<Result<>(DbConn&)>& body) {
  if (auto r = exec("SAVEPOINT part"); !r) return std::unexpected(r.error());
  Result<> result = body(*this);
  if (result) {
    auto released = exec("RELEASE part");
    if (!released) return std::unexpected(released.error());
    return {};
  }
  if (sqlite3_get_autocommit(conn_) != 0) return result;  // SQLite ended the whole transaction
  // The savepoint puts the transaction back as it was before body, whatever body's failure left.
  state_->ended.reset();
  auto undone = exec("ROLLBACK TO part");
  if (undone) undone = exec("RELEASE part");
  if (!undone && !state_->ended) state_->ended = undone.error();
  return result;
}

Result<> DbConn::execScript(std::string_view sql) {
  if (state_->ended) return std::unexpected(*state_->ended);
  char* message = nullptr;
  int rc = sqlite3_exec(conn_, std::string(sql).c_str(), nullptr, nullptr, &message);
  if (rc == SQLITE_OK) return {};
  std::string text = message != nullptr ? message : errorText(conn_, rc);
  sqlite3_free(message);
  return fail(std::move(text), sqliteErrorKind(rc));
}

// ---------------------------------------------------------------------------------------------
// The pool

namespace {

// The files beside the database that hold its recent changes while connections are open.
constexpr const char* kCompanionSuffixes[2] = {"-wal", "-shm"};

}  // namespace

struct Db::Pool {
  struct FileIdentity {
    dev_t Device = 0;
    ino_t Inode = 0;
  };
  // A fault armed by injectWriteFaults: writes numbered [First, First + Count) fail with Code
  // (Count -1: no end), counting from the arming.
  struct WriteFault {
    int Code = SQLITE_OK;
    int64_t Seen = 0;
    int64_t First = 0;
    int64_t Count = 0;
  };

  std::string path;
  Mutex mu;
  CondVar returned;
  std::vector<std::unique_ptr<DbConn::State>> idle GUARDED_BY(mu);
  int open GUARDED_BY(mu) = 0;  // idle and leased
  bool closed GUARDED_BY(mu) = false;
  // The file the first connection opened; unset while none has (or for a path that is no file).
  std::optional<FileIdentity> identity GUARDED_BY(mu);
  // The WAL and its index (path + kCompanionSuffixes) as the open connections use them: each taken
  // by the first check that finds the file, forgotten when a connection opens with no other open
  // (SQLite removes the WAL when its last connection closes).
  std::optional<FileIdentity> companions[2] GUARDED_BY(mu);
  // Set while the file at path is not that file; logged when it becomes set.
  std::atomic<bool> replaced{false};
  // Read on every write without the lock while no fault is armed (the agent's case).
  std::atomic<bool> faultArmed{false};
  std::chrono::milliseconds leaseWait GUARDED_BY(mu) = Db::kLeaseWait;
  WriteFault fault GUARDED_BY(mu);
};

Db::Db(std::string path) : pool_(std::make_unique<Pool>()) { pool_->path = std::move(path); }

Db::~Db() { close(); }

namespace {

// SQLite keeps a statement's undo records (for a statement that changes many rows, such as a
// multi-row INSERT inside a transaction) in memory only up to 64 KiB and spills the rest to a
// temporary file, which costs a write per page. They are short-lived, so they stay in memory up to
// this size. Must be set before SQLite initialises; a later call is refused and changes nothing.
constexpr int kStatementJournalSpillBytes = 4 << 20;

Result<std::unique_ptr<DbConn::State>> openConnection(const std::string& path) {
  static const bool configured [[maybe_unused]] =
      sqlite3_config(SQLITE_CONFIG_STMTJRNL_SPILL, kStatementJournalSpillBytes) == SQLITE_OK;
  auto state = std::make_unique<DbConn::State>();
  int rc =
      sqlite3_open_v2(path.c_str(), &state->handle,
                      SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE | SQLITE_OPEN_NOMUTEX, nullptr);
  if (rc != SQLITE_OK) return sqliteFailure(state->handle, rc);
  // Every connection waits for locks and syncs the same way, not only the one that ran the
  // start-up pragmas.
  for (const char* pragma : {"PRAGMA busy_timeout=5000;", "PRAGMA synchronous=NORMAL;"}) {
    rc = sqlite3_exec(state->handle, pragma, nullptr, nullptr, nullptr);
    if (rc != SQLITE_OK) return sqliteFailure(state->handle, rc);
  }
  return state;
}

}  // namespace

Result<DbConn> Db::lease() {
  MutexLock lock(pool_->mu);
  const auto deadline = std::chrono::steady_clock::now() + pool_->leaseWait;
  for (;;) {
    if (pool_->closed) return fail("sql: database is closed");
    if (!pool_->idle.empty()) {
      DbConn::State* state = pool_->idle.back().release();
      pool_->idle.pop_back();
      return DbConn(this, state);
    }
    if (pool_->open < kMaxOpen) break;
    if (!pool_->returned.waitUntil(lock, deadline) &&
        std::chrono::steady_clock::now() >= deadline) {
      return fail(fmt::format("sql: no connection returned within {} ms", pool_->leaseWait.count()),
                  ErrorKind::Busy);
    }
  }
  ++pool_->open;
  lock.unlock();
  auto state = openConnection(pool_->path);
  if (!state) {
    lock.lock();
    --pool_->open;
    pool_->returned.notifyOne();
    return std::unexpected(state.error());
  }
  lock.lock();
  if (pool_->open == 1) {
    for (auto& companion : pool_->companions) companion.reset();
  }
  if (!pool_->identity) {
    // The file SQLite has just opened: what every later write is checked against.
    struct stat st {};
    if (::stat(pool_->path.c_str(), &st) == 0) pool_->identity = {st.st_dev, st.st_ino};
  }
  return DbConn(this, state->release());
}

void Db::release(DbConn::State* raw) {
  std::unique_ptr<DbConn::State> state(raw);
  // A connection must come back outside any transaction; one that cannot be brought back there is
  // closed rather than handed to the next caller with someone else's transaction open.
  if (sqlite3_get_autocommit(state->handle) == 0) {
    sqlite3_exec(state->handle, "ROLLBACK", nullptr, nullptr, nullptr);
  }
  bool keep = sqlite3_get_autocommit(state->handle) != 0;
  {
    MutexLock lock(pool_->mu);
    if (keep && !pool_->closed && pool_->idle.size() < static_cast<size_t>(kMaxIdle)) {
      pool_->idle.push_back(std::move(state));
    } else {
      --pool_->open;
    }
    pool_->returned.notifyOne();
  }
  // A connection not kept is closed here, outside the lock.
}

Result<int64_t> Db::exec(std::string_view sql, std::initializer_list<SqlValue> args) {
  auto c = lease();
  if (!c) return std::unexpected(c.error());
  return c->exec(sql, args);
}

Result<> Db::query(std::string_view sql, std::initializer_list<SqlValue> args,
                   const std::function<bool(const SqlRow&)>& onRow) {
  auto c = lease();
  if (!c) return std::unexpected(c.error());
  return c->query(sql, args, onRow);
}

bool Db::fileReplaced() const { return pool_->replaced.load(std::memory_order_relaxed); }

void Db::setLeaseWait(std::chrono::milliseconds wait) {
  MutexLock lock(pool_->mu);
  pool_->leaseWait = wait;
}

void Db::injectWriteFaults(int code, int64_t firstFailing, int64_t count) {
  MutexLock lock(pool_->mu);
  pool_->fault = {code, 0, firstFailing, count};
  pool_->faultArmed.store(true);
}

void Db::clearWriteFaults() {
  MutexLock lock(pool_->mu);
  pool_->fault = {};
  pool_->faultArmed.store(false);
}

Result<> Db::checkFileIdentity() {
  std::optional<Pool::FileIdentity> opened;
  std::optional<Pool::FileIdentity> companions[2];
  {
    MutexLock lock(pool_->mu);
    opened = pool_->identity;
    std::copy(std::begin(pool_->companions), std::end(pool_->companions), companions);
  }
  if (!opened) return {};
  auto same = [](const struct stat& st, const Pool::FileIdentity& id) {
    return st.st_dev == id.Device && st.st_ino == id.Inode;
  };
  std::string changed;
  struct stat st {};
  if (::stat(pool_->path.c_str(), &st) != 0 || !same(st, *opened)) changed = pool_->path;
  for (size_t i = 0; i < std::size(companions) && changed.empty(); ++i) {
    std::string path = pool_->path + kCompanionSuffixes[i];
    bool there = ::stat(path.c_str(), &st) == 0;
    if (companions[i]) {
      // A WAL removed under open connections takes every change not yet checkpointed with it,
      // and the next connection would start another: as lost as a replaced main file.
      if (!there || !same(st, *companions[i])) changed = std::move(path);
    } else if (there) {
      MutexLock lock(pool_->mu);
      if (!pool_->companions[i]) pool_->companions[i] = Pool::FileIdentity{st.st_dev, st.st_ino};
    }
  }
  if (changed.empty()) {
    pool_->replaced.store(false);
    return {};
  }
  // The open connections still write to the old file (or to a deleted inode), so whatever they
  // write now is lost to the next start: refuse it rather than report it done.
  std::string message = "database file replaced: " + changed +
                        " is no longer the file the agent opened; writes are refused";
  if (!pool_->replaced.exchange(true)) logLine(LogPriority::Error, "Database error: " + message);
  return fail(std::move(message), ErrorKind::Storage);
}

Result<> Db::beforeWrite(sqlite3_stmt* stmt, sqlite3* conn) {
  if (stmt == nullptr || sqlite3_stmt_readonly(stmt) != 0) return {};
  if (pool_->faultArmed.load()) {
    MutexLock lock(pool_->mu);
    Pool::WriteFault& f = pool_->fault;
    int64_t n = ++f.Seen;
    if (f.Code != SQLITE_OK && n >= f.First && (f.Count < 0 || n < f.First + f.Count)) {
      return fail(sqlite3_errstr(f.Code), sqliteErrorKind(f.Code));
    }
  }
  // Inside a transaction the check was made when it began.
  if (sqlite3_get_autocommit(conn) != 0) return checkFileIdentity();
  return {};
}

Result<> Db::transaction(const std::function<Result<>(DbConn&)>& body) {
  if (auto r = checkFileIdentity(); !r) return r;
  auto c = lease();
  if (!c) return std::unexpected(c.error());
  if (auto r = c->exec("BEGIN IMMEDIATE"); !r) return std::unexpected(r.error());
  DbConn::State& state = *c->state_;
  state.inTransaction = true;
  Result<> result;
  try {
    result = body(*c);
  } catch (...) {
    state.inTransaction = false;
    state.ended.reset();
    // The exception is what the caller hears; a failed rollback is undone by release().
    (void)c->exec("ROLLBACK");
    throw;
  }
  state.inTransaction = false;
  std::optional<Error> ended = std::move(state.ended);
  state.ended.reset();
  if (!result || ended) {
    // SQLite may have rolled back already (some errors end the transaction), so the ROLLBACK may
    // fail with "no transaction is active"; release() closes a connection still inside one.
    (void)c->exec("ROLLBACK");
    // The failure that ended the transaction is the cause of whatever body reported after it.
    if (ended) return std::unexpected(std::move(*ended));
    return result;
  }
  if (auto r = c->exec("COMMIT"); !r) {
    // The commit's error is returned; a failed rollback is undone by release().
    (void)c->exec("ROLLBACK");
    return std::unexpected(r.error());
  }
  return {};
}

void Db::close() {
  std::vector<std::unique_ptr<DbConn::State>> closing;
  {
    MutexLock lock(pool_->mu);
    pool_->closed = true;
    closing.swap(pool_->idle);
    pool_->open -= static_cast<int>(closing.size());
    pool_->returned.notifyAll();
  }
}

// ---------------------------------------------------------------------------------------------
// Schema and migrations

namespace {

constexpr std::string_view kSchema = R"sql(
CREATE TABLE IF NOT EXISTS users (
  uuid TEXT PRIMARY KEY,
  created_at DATETIME DEFAULT CURRENT_TIMESTAMP,
  expires_at DATETIME,
  is_active BOOLEAN DEFAULT 1,
  router_id TEXT,
  email TEXT
);

CREATE TABLE IF NOT EXISTS routers (
  id TEXT PRIMARY KEY,
  name TEXT,
  last_seen DATETIME,
  last_ip TEXT,
  metadata TEXT
);

CREATE TABLE IF NOT EXISTS traffic (
  id INTEGER PRIMARY KEY AUTOINCREMENT,
  uuid TEXT,
  domain TEXT,
  bytes INTEGER,
  timestamp DATETIME DEFAULT CURRENT_TIMESTAMP,
  FOREIGN KEY (uuid) REFERENCES users(uuid)
);

CREATE TABLE IF NOT EXISTS traffic_monthly (
  uuid TEXT,
  year_month TEXT,
  bytes INTEGER DEFAULT 0,
  updated_at DATETIME DEFAULT CURRENT_TIMESTAMP,
  PRIMARY KEY (uuid, year_month)
);

CREATE TABLE IF NOT EXISTS connection_totals (
  conn_id TEXT PRIMARY KEY,
  uuid TEXT NOT NULL,
  total INTEGER NOT NULL,
  updated_ns INTEGER NOT NULL
);

CREATE TABLE IF NOT EXISTS sync_queue (
  id INTEGER PRIMARY KEY AUTOINCREMENT,
  action TEXT,
  payload TEXT,
  status TEXT DEFAULT 'pending',
  attempts INTEGER DEFAULT 0,
  created_at DATETIME DEFAULT CURRENT_TIMESTAMP,
  processed_at DATETIME
);

CREATE TABLE IF NOT EXISTS system_metrics (
  id INTEGER PRIMARY KEY AUTOINCREMENT,
  timestamp DATETIME DEFAULT CURRENT_TIMESTAMP,
  cpu_usage REAL,
  memory_usage REAL,
  rx_bandwidth REAL,
  tx_bandwidth REAL,
  active_connections INTEGER,
  active_users INTEGER
);

CREATE TABLE IF NOT EXISTS system_metrics_5min (
  id INTEGER PRIMARY KEY AUTOINCREMENT,
  timestamp DATETIME,
  cpu_usage_avg REAL,
  cpu_usage_max REAL,
  memory_usage_avg REAL,
  memory_usage_max REAL,
  rx_bandwidth_avg REAL,
  rx_bandwidth_max REAL,
  tx_bandwidth_avg REAL,
  tx_bandwidth_max REAL,
  active_connections_avg INTEGER,
  active_connections_max INTEGER,
  active_users_avg INTEGER,
  active_users_max INTEGER,
  UNIQUE(timestamp)
);

CREATE TABLE IF NOT EXISTS system_metrics_hourly (
  id INTEGER PRIMARY KEY AUTOINCREMENT,
  timestamp DATETIME,
  cpu_usage_avg REAL,
  cpu_usage_max REAL,
  memory_usage_avg REAL,
  memory_usage_max REAL,
  rx_bandwidth_avg REAL,
  rx_bandwidth_max REAL,
  tx_bandwidth_avg REAL,
  tx_bandwidth_max REAL,
  active_connections_avg INTEGER,
  active_connections_max INTEGER,
  active_users_avg INTEGER,
  active_users_max INTEGER,
  UNIQUE(timestamp)
);

CREATE INDEX IF NOT EXISTS idx_traffic_uuid ON traffic(uuid);
CREATE INDEX IF NOT EXISTS idx_traffic_domain ON traffic(domain);
CREATE INDEX IF NOT EXISTS idx_traffic_timestamp ON traffic(timestamp);
CREATE INDEX IF NOT EXISTS idx_traffic_monthly_month ON traffic_monthly(year_month);
CREATE INDEX IF NOT EXISTS idx_sync_status ON sync_queue(status);
CREATE INDEX IF NOT EXISTS idx_metrics_timestamp ON system_metrics(timestamp);
CREATE INDEX IF NOT EXISTS idx_metrics_5min_timestamp ON system_metrics_5min(timestamp);
CREATE INDEX IF NOT EXISTS idx_metrics_hourly_timestamp ON system_metrics_hourly(timestamp);
)sql";

constexpr std::string_view kMigrations[] = {
    "ALTER TABLE users ADD COLUMN router_name TEXT",
    "ALTER TABLE users ADD COLUMN max_ips INTEGER DEFAULT 4",
};

}  // namespace

Result<std::unique_ptr<Db>> openDatabase(const std::string& path) {
  auto handle = std::make_unique<Db>(path);
  for (std::string_view pragma :
       {"PRAGMA journal_mode=WAL;", "PRAGMA busy_timeout=5000;", "PRAGMA synchronous=NORMAL;"}) {
    if (auto r = handle->exec(pragma); !r) return std::unexpected(r.error());
  }
  {
    auto c = handle->lease();
    if (!c) return std::unexpected(c.error());
    if (auto r = c->execScript(kSchema); !r) return std::unexpected(r.error());
  }
  for (std::string_view migration : kMigrations) {
    auto r = handle->exec(migration);
    if (!r && r.error().message.find("duplicate column") == std::string::npos) {
      logf("Migration warning: {}", r.error().message);
    }
  }
  return handle;
}

ErrorKind sqliteErrorKind(int code) {
  switch (code & 0xff) {
    case SQLITE_BUSY:
    case SQLITE_LOCKED:
      return ErrorKind::Busy;
    case SQLITE_FULL:
    case SQLITE_IOERR:
    case SQLITE_READONLY:
    case SQLITE_CORRUPT:
    case SQLITE_CANTOPEN:
    case SQLITE_NOTADB:
    case SQLITE_PERM:
    case SQLITE_NOLFS:
      return ErrorKind::Storage;
    default:
      return ErrorKind::Other;
  }
}

std::optional<int64_t> integerColumn(const SqlRow& row, int col) {
  switch (sqlite3_column_type(row.stmt, col)) {
    case SQLITE_INTEGER:
      return row.integer(col);
    case SQLITE_TEXT: {
      auto t = row.textView(col);
      int64_t v = 0;
      auto [ptr, ec] = std::from_chars(t.data(), t.data() + t.size(), v);
      if (ec != std::errc() || ptr != t.data() + t.size()) return std::nullopt;
      return v;
    }
    case SQLITE_FLOAT: {
      double d = row.real(col);
      // Converting a real outside int64's range (or infinite) is undefined behaviour, so such a
      // value is refused like a fraction. 2^63 itself is out of range; -2^63 is not.
      constexpr double kLimit = 9223372036854775808.0;  // 2^63, exact as a double
      if (!(d >= -kLimit && d < kLimit)) return std::nullopt;
      auto v = static_cast<int64_t>(d);
      if (static_cast<double>(v) != d) return std::nullopt;
      return v;
    }
    default:
      return std::nullopt;
  }
}

Result<> checkpointDatabase(Db& db, CheckpointMode mode) {
  // An idle agent learns of a removed or replaced file here, not only at its next write.
  if (auto r = db.checkFileIdentity(); !r) return r;
  bool blocked = false;
  auto r = db.query(mode == CheckpointMode::Passive ? "PRAGMA wal_checkpoint(PASSIVE)"
                                                    : "PRAGMA wal_checkpoint(TRUNCATE)",
                    {}, [&](const SqlRow& row) {
                      blocked = row.integer(0) != 0;
                      return false;
                    });
  if (!r) return r;
  if (blocked) return fail(sqlite3_errstr(SQLITE_BUSY), ErrorKind::Busy);
  return {};
}

void runDatabaseCheckpoints(Db& db, Runtime& runtime, std::stop_token stop) {
  std::vector<PeriodicJob> jobs;
  jobs.push_back({kCheckpointPeriod, [&db] {
                    auto r = checkpointDatabase(db, CheckpointMode::Passive);
                    // A replaced file was logged once when found; a line a minute adds nothing.
                    if (!r && !db.fileReplaced()) {
                      logf("Failed to checkpoint the database: {}", r.error().message);
                    }
                  }});
  runPeriodic(jobs, runtime, stop);
}

Result<> compactDatabase(Db& db) {
  auto r = db.exec("VACUUM");
  if (!r) return std::unexpected(r.error());
  return {};
}

}  // namespace kerv
