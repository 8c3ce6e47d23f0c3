// The local SQLite store: the process-wide handle `db` (a pool of connections, at most 20 open and
// 5 idle, each with busy_timeout 5000 and synchronous NORMAL), the schema and its migrations, and
// the plain record operations on keys, traffic rows and the panel event queue.
//
// Every value is bound as a parameter. A Time binds as the stored time text form of its instant in
// UTC ("2025-06-01 12:00:00 +0000 UTC"), so texts compare correctly with datetime('now').
#pragma once

#include <sqlite3.h>

#include <cstdint>
#include <functional>
#include <initializer_list>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "support/error.h"
#include "support/timefmt.h"

namespace kerv {

// A value bound to a statement parameter. monostate binds NULL.
using SqlValue = std::variant<std::monostate, int64_t, double, std::string, std::string_view, Time>;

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

// A leased connection; returned to the pool when destroyed. Statements are prepared once per
// connection and cached.
class DbConn {
 public:
  DbConn(const DbConn&) = delete;
  DbConn& operator=(const DbConn&) = delete;
  DbConn(DbConn&&) noexcept;
  ~DbConn();

  // Runs one statement; returns the number of rows it changed.
  Result<int64_t> exec(std::string_view sql, std::initializer_list<SqlValue> args = {});
  // Runs a query; onRow is called per row (return false to stop early).
  Result<> query(std::string_view sql, std::initializer_list<SqlValue> args,
                 const std::function<bool(const SqlRow&)>& onRow);
  // Runs a multi-statement script (no parameters).
  Result<> execScript(std::string_view sql);
  sqlite3* raw() const { return conn_; }

 private:
  friend class Db;
  DbConn(class Db* owner, sqlite3* conn) : owner_(owner), conn_(conn) {}
  class Db* owner_;
  sqlite3* conn_;
};

// The process-wide database handle.
class Db {
 public:
  // Prepares a pool for path; no file is opened until the first lease.
  explicit Db(std::string path);
  ~Db();

  // Leases a connection (opens one when none is idle and fewer than 20 are open; otherwise waits).
  Result<DbConn> lease();

  // Shorthands that lease a connection for one statement.
  Result<int64_t> exec(std::string_view sql, std::initializer_list<SqlValue> args = {});
  Result<> query(std::string_view sql, std::initializer_list<SqlValue> args,
                 const std::function<bool(const SqlRow&)>& onRow);

  // Runs body inside BEGIN IMMEDIATE ... COMMIT on one connection; rolls back when body fails (or
  // throws) and returns body's error.
  Result<> transaction(const std::function<Result<>(DbConn&)>& body);

  // Closes every idle connection; leases still out close when returned.
  void close();

  static constexpr int kMaxOpen = 20;
  static constexpr int kMaxIdle = 5;

 private:
  friend class DbConn;
  void release(sqlite3* conn);
  struct Pool;
  std::unique_ptr<Pool> pool_;
};

// The handle made by initDatabase (null before). Shared by every thread.
extern std::unique_ptr<Db> db;

// Opens the database at path, applies the pragmas, the schema and the migrations, and installs db.
Result<> initDatabase(const std::string& path);
// Closes and drops db (shutdown).
void closeDatabase();

// One access key.
struct User {
  std::string UUID;        // uuid
  std::string RouterName;  // router_name
  Time CreatedAt;          // created_at
  Time ExpiresAt;          // expires_at
  bool IsActive = false;   // is_active
  std::string RouterID;    // router_id
  std::string Email;       // email
  int64_t MaxIPs = 0;      // max_ips
};
// Writes a User as a JSON object in field order.
class JsonWriter;
void writeUserJson(JsonWriter& w, const User& u);

// One queued panel event.
struct SyncEvent {
  int64_t ID = 0;
  std::string Action;
  std::string Payload;
};

Result<std::vector<User>> getActiveUsers();
Result<> saveTrafficStats(const std::string& uuid, const std::string& domain, int64_t bytes);
Result<std::map<std::string, int64_t>> getTopDomains(int64_t limit);
Result<> addToSyncQueue(const std::string& action, const std::string& payload);
Result<std::vector<SyncEvent>> getPendingSyncItems();
Result<> markSyncItemProcessed(int64_t id);
Result<> incrementSyncAttempts(int64_t id);

}  // namespace kerv
