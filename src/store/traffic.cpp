// Traffic statements. The poll writes its rows as multi-row INSERTs inside one transaction, with
// a larger page cache for the duration (see recordTrafficPoll).
//
// Byte sums are CAST(TOTAL(bytes) AS INTEGER), never SUM(bytes): SUM fails the whole statement
// with "integer overflow" once the rows pass int64 (one hostile counter would stop the roll-up
// and every statistics answer), while TOTAL adds in floating point, exact up to 2^53 bytes (9
// PB), and the cast saturates at the int64 bounds. The month total's addition saturates the same
// way.
#include "store/traffic.h"

#include <fmt/format.h>

#include <unordered_map>

namespace kerv {

namespace {

// Page cache of the connection while it writes one poll. A poll of tens of thousands of rows
// dirties more index pages than SQLite's default 2 MB cache holds; the spilled pages are then
// written and read again several times over. The cache grows only as pages are used and goes back
// to the connection's own size once the poll is committed.
constexpr int64_t kPollCacheKiB = 16384;

// SQLite's own UTC form, the form datetime() returns.
std::string sqlNow(const Time& now) { return formatDateTime(toUTC(now)); }

Result<> done(const Result<int64_t>& r) {
  if (!r) return std::unexpected(r.error());
  return {};
}

// Keeps the first failure of a sequence of steps that all run.
void keepFirst(Result<>& first, const Result<>& step) {
  if (first && !step) first = step;
}

// The first column of a single-value query; 0 when it yields no row or NULL.
Result<int64_t> totalOf(Db& db, std::string_view sql, std::initializer_list<SqlValue> args) {
  int64_t value = 0;
  auto r = db.query(sql, args, [&](const SqlRow& row) {
    if (!row.isNull(0)) value = row.integer(0);
    return false;
  });
  if (!r) return std::unexpected(r.error());
  return value;
}

std::string trafficInsertSql(size_t rows) {
  std::string sql = "INSERT INTO traffic (uuid, domain, bytes) VALUES (?, ?, ?)";
  for (size_t i = 1; i < rows; ++i) sql += ", (?, ?, ?)";
  return sql;
}

struct InsertBatch {
  size_t Rows;
  std::string Sql;
};

// Writes a poll's rows in list order as INSERTs of 64, 8 and 1 rows: one statement per row cost
// more in statement set-up and tear-down than the inserts themselves, and three fixed sizes keep
// the connection's statement cache small. A multi-row INSERT that fails is undone as a whole, so
// its rows are then tried one by one and a failed insert still loses only its own row.
void insertTrafficRows(DbConn& conn, std::span<const TrafficRow> rows) {
  static const InsertBatch kBatches[] = {
      {64, trafficInsertSql(64)}, {8, trafficInsertSql(8)}, {1, trafficInsertSql(1)}};
  const InsertBatch& single = kBatches[2];
  std::vector<SqlValue> args;
  args.reserve(3 * kBatches[0].Rows);
  auto insert = [&](const InsertBatch& batch, size_t from) {
    args.clear();
    for (size_t i = from; i < from + batch.Rows; ++i) {
      args.emplace_back(rows[i].UUID);
      args.emplace_back(rows[i].Domain);
      args.emplace_back(rows[i].Bytes);
    }
    return conn.exec(batch.Sql, args).has_value();
  };
  size_t at = 0;
  for (const InsertBatch& batch : kBatches) {
    for (; rows.size() - at >= batch.Rows; at += batch.Rows) {
      // A failure that ended the transaction (a full disk, ...) loses the whole poll: stop there.
      if (insert(batch, at) || batch.Rows == 1 || conn.transactionEnded()) continue;
      for (size_t i = at; i < at + batch.Rows && !conn.transactionEnded(); ++i) {
        (void)insert(single, i);  // a row that fails alone is lost alone: the others still count
      }
    }
  }
}

// Stamps the routers of the stamped keys; each key's router is looked up once, and a router seen
// on several stamps keeps the source of the last one.
void stampRouters(DbConn& conn, std::span<const TrafficStamp> stamps) {
  std::unordered_map<std::string_view, std::string> routerOfKey;
  std::vector<std::string> routerOrder;
  std::unordered_map<std::string, std::string_view> lastSourceOfRouter;
  for (const auto& stamp : stamps) {
    auto found = routerOfKey.find(stamp.UUID);
    if (found == routerOfKey.end()) {
      std::string routerID;
      // A key whose router cannot be read just leaves its router unstamped (ignored by design).
      (void)conn.query("SELECT router_id FROM users WHERE uuid = ?", {stamp.UUID},
                       [&](const SqlRow& row) {
                         if (!row.isNull(0)) routerID = row.text(0);
                         return false;
                       });
      found = routerOfKey.emplace(stamp.UUID, std::move(routerID)).first;
    }
    if (found->second.empty()) continue;
    auto [it, inserted] = lastSourceOfRouter.try_emplace(found->second, stamp.Source);
    if (inserted) {
      routerOrder.push_back(found->second);
    } else {
      it->second = stamp.Source;
    }
  }
  for (const auto& router : routerOrder) {
    // A stamp refused on its own is ignored: it must not undo the poll's traffic rows (a failure
    // that ended the transaction ends the poll all the same: see Db::transaction).
    (void)conn.exec("UPDATE routers SET last_seen = CURRENT_TIMESTAMP, last_ip = ? WHERE id = ?",
                    {lastSourceOfRouter[router], std::string_view(router)});
  }
}

// A connection total's time as Unix nanoseconds: the in-memory cache's 300 s rule compares exact
// instants, and a time cut to the second would drop a restored entry up to a second early.
// An instant outside that range (the zero time of year 1: "before every total") saturates
// instead of overflowing.
int64_t unixNanos(const Time& t) {
  int64_t ns = 0;
  if (__builtin_mul_overflow(t.UnixSeconds, int64_t{1'000'000'000}, &ns) ||
      __builtin_add_overflow(ns, int64_t{t.Nanos}, &ns)) {
    return t.UnixSeconds < 0 ? INT64_MIN : INT64_MAX;
  }
  return ns;
}

Time fromUnixNanos(int64_t ns) {
  Time t;
  t.UnixSeconds = ns / 1'000'000'000;
  t.Nanos = static_cast<int32_t>(ns % 1'000'000'000);
  if (t.Nanos < 0) {
    t.Nanos += 1'000'000'000;
    --t.UnixSeconds;
  }
  return t;
}

// Upserts each connection's total, then drops the stale ones; the first failure ends the writing.
Result<> writeConnectionTotals(DbConn& conn, const ConnectionTotals& totals) {
  const int64_t at = unixNanos(totals.At);
  for (const ConnectionTotal& t : totals.Entries) {
    auto r = conn.exec(
        "INSERT INTO connection_totals (conn_id, uuid, total, updated_ns) VALUES (?, ?, ?, ?) "
        "ON CONFLICT(conn_id) DO UPDATE SET uuid = excluded.uuid, total = excluded.total, "
        "updated_ns = excluded.updated_ns",
        {t.ID, t.UUID, t.Total, at});
    if (!r) return std::unexpected(r.error());
  }
  return done(conn.exec("DELETE FROM connection_totals WHERE updated_ns < ?",
                        {unixNanos(totals.StaleBefore)}));
}

}  // namespace

Result<> saveTrafficStats(Db& db, const std::string& uuid, const std::string& domain,
                          int64_t bytes) {
  return done(
      db.exec("INSERT INTO traffic (uuid, domain, bytes) VALUES (?, ?, ?)", {uuid, domain, bytes}));
}

Result<> recordTrafficPoll(Db& db, std::span<const TrafficRow> rows,
                           std::span<const TrafficStamp> stamps, const ConnectionTotals* totals) {
  return db.transaction([&](DbConn& conn) -> Result<> {
    int64_t ownCache = 0;
    // The cache size is a speed setting only: a failure to read or set it changes no result.
    (void)conn.query("PRAGMA cache_size", {}, [&](const SqlRow& row) {
      ownCache = row.integer(0);
      return false;
    });
    if (ownCache != 0) {
      (void)conn.exec(fmt::format("PRAGMA cache_size={}", -kPollCacheKiB));  // speed only, as above
    }
    // Dirty pages stay until the commit; lowering the size before it frees the clean ones now
    // and the written ones as the commit releases them.
    struct RestoreCache {
      DbConn& Conn;
      int64_t Size;
      ~RestoreCache() {
        // Straight to SQLite: a transaction that a failure ended refuses the connection's
        // statements, and the connection must get its own cache size back all the same.
        if (Size == 0) return;
        std::string sql = fmt::format("PRAGMA cache_size={}", Size);
        (void)sqlite3_exec(Conn.raw(), sql.c_str(), nullptr, nullptr, nullptr);  // speed only
      }
    } restore{conn, ownCache};
    insertTrafficRows(conn, rows);
    stampRouters(conn, stamps);
    if (totals != nullptr) return writeConnectionTotals(conn, *totals);
    return {};
  });
}

Result<std::vector<StoredConnectionTotal>> loadConnectionTotals(Db& db, const Time& staleBefore) {
  if (auto r =
          db.exec("DELETE FROM connection_totals WHERE updated_ns < ?", {unixNanos(staleBefore)});
      !r) {
    return std::unexpected(r.error());
  }
  std::vector<StoredConnectionTotal> out;
  auto r = db.query("SELECT conn_id, uuid, total, updated_ns FROM connection_totals", {},
                    [&](const SqlRow& row) {
                      auto total = integerColumn(row, 2);
                      auto at = integerColumn(row, 3);
                      if (row.isNull(0) || !total || !at) return true;
                      out.push_back({row.text(0), row.text(1), *total, fromUnixNanos(*at)});
                      return true;
                    });
  if (!r) return std::unexpected(r.error());
  return out;
}

Result<std::map<std::string, int64_t>> getTopDomains(Db& db, int64_t limit) {
  std::map<std::string, int64_t> top;
  auto r = db.query(
      "SELECT domain, CAST(TOTAL(bytes) AS INTEGER) as total "
      "FROM traffic "
      "WHERE timestamp > datetime('now', ?) "
      "GROUP BY domain "
      "ORDER BY total DESC "
      "LIMIT ?",
      {kDomainRankingWindow, limit}, [&](const SqlRow& row) {
        if (row.isNull(0)) return true;
        auto total = integerColumn(row, 1);
        if (!total) return true;
        top[row.text(0)] = *total;
        return true;
      });
  if (!r) return std::unexpected(r.error());
  return top;
}

Result<std::vector<DomainTraffic>> keyTrafficByDomain(Db& db, std::string_view uuid) {
  std::vector<DomainTraffic> list;
  auto r = db.query(
      "SELECT domain, CAST(TOTAL(bytes) AS INTEGER) as total, COUNT(*) as requests FROM traffic "
      "WHERE uuid = ? AND timestamp > datetime('now', ?) "
      "GROUP BY domain ORDER BY total DESC",
      {uuid, kKeyDomainsWindow}, [&](const SqlRow& row) {
        if (row.isNull(0) || row.isNull(1)) return true;
        list.push_back({row.text(0), row.integer(1), row.integer(2), {}});
        return true;
      });
  if (!r) return std::unexpected(r.error());
  return list;
}

Result<std::vector<DomainTraffic>> keyTopDomains(Db& db, std::string_view uuid) {
  std::vector<DomainTraffic> list;
  auto r = db.query(
      "SELECT domain, CAST(TOTAL(bytes) AS INTEGER) as total FROM traffic WHERE uuid = ? "
      "GROUP BY domain ORDER BY total DESC LIMIT ?",
      {uuid, kKeyTopDomainsLimit}, [&](const SqlRow& row) {
        if (row.isNull(0) || row.isNull(1)) return true;
        list.push_back({row.text(0), row.integer(1), 0, {}});
        return true;
      });
  if (!r) return std::unexpected(r.error());
  return list;
}

Result<std::vector<DomainTraffic>> keyDomainActivity(Db& db, std::string_view uuid) {
  std::vector<DomainTraffic> list;
  auto r = db.query(
      "SELECT domain, CAST(TOTAL(bytes) AS INTEGER) as total, MAX(timestamp) as last_seen FROM "
      "traffic "
      "WHERE uuid = ? AND timestamp > datetime('now', ?) "
      "AND domain != '' AND domain GLOB '*[a-zA-Z]*' "
      "GROUP BY domain ORDER BY total DESC",
      {uuid, kKeyDomainsWindow}, [&](const SqlRow& row) {
        if (row.isNull(0) || row.isNull(1) || row.isNull(2)) return true;
        list.push_back({row.text(0), row.integer(1), 0, row.text(2)});
        return true;
      });
  if (!r) return std::unexpected(r.error());
  return list;
}

Result<std::string> keyLastSeen(Db& db, std::string_view uuid) {
  std::string lastSeen;
  auto r =
      db.query("SELECT MAX(timestamp) FROM traffic WHERE uuid = ?", {uuid}, [&](const SqlRow& row) {
        if (!row.isNull(0)) lastSeen = row.text(0);
        return false;
      });
  if (!r) return std::unexpected(r.error());
  return lastSeen;
}

Result<int64_t> keyRawBytes(Db& db, std::string_view uuid) {
  return totalOf(db, "SELECT CAST(TOTAL(bytes) AS INTEGER) FROM traffic WHERE uuid = ?", {uuid});
}

Result<int64_t> rawTrafficBytes(Db& db) {
  return totalOf(db, "SELECT CAST(TOTAL(bytes) AS INTEGER) FROM traffic", {});
}

Result<int64_t> rawTrafficBytesSince(Db& db, std::string_view window) {
  return totalOf(
      db, "SELECT CAST(TOTAL(bytes) AS INTEGER) FROM traffic WHERE timestamp > datetime('now', ?)",
      {window});
}

Result<int64_t> keyMonthBytes(Db& db, std::string_view uuid, std::string_view month) {
  return totalOf(db,
                 "SELECT COALESCE(bytes, 0) FROM traffic_monthly WHERE uuid = ? AND year_month = ?",
                 {uuid, month});
}

Result<int64_t> monthBytes(Db& db, std::string_view month) {
  return totalOf(db,
                 "SELECT CAST(TOTAL(bytes) AS INTEGER) FROM traffic_monthly WHERE year_month = ?",
                 {month});
}

Result<int64_t> countTrafficKeys(Db& db, std::string_view month) {
  return totalOf(db,
                 "SELECT COUNT(DISTINCT uuid) FROM ("
                 "SELECT uuid FROM traffic_monthly WHERE year_month = ? "
                 "UNION SELECT uuid FROM traffic WHERE uuid != '')",
                 {month});
}

Result<std::vector<std::pair<std::string, int64_t>>> monthTotalsByKey(Db& db,
                                                                      std::string_view month) {
  std::vector<std::pair<std::string, int64_t>> totals;
  auto r = db.query(
      "SELECT uuid, CAST(TOTAL(bytes) AS INTEGER) as total FROM ("
      "SELECT uuid, bytes FROM traffic_monthly WHERE year_month = ? "
      "UNION ALL "
      "SELECT uuid, CAST(TOTAL(bytes) AS INTEGER) as bytes FROM traffic WHERE uuid != '' GROUP BY "
      "uuid"
      ") GROUP BY uuid",
      {month}, [&](const SqlRow& row) {
        if (row.isNull(0) || row.isNull(1)) return true;
        totals.emplace_back(row.text(0), row.integer(1));
        return true;
      });
  if (!r) return std::unexpected(r.error());
  return totals;
}

Result<std::vector<TopUser>> topUsers(Db& db, std::string_view window, std::string_view limit) {
  std::vector<TopUser> users;
  auto r = db.query(
      "SELECT u.uuid, u.router_id, r.name as router_name, CAST(TOTAL(t.bytes) AS INTEGER) as "
      "total_bytes "
      "FROM traffic t LEFT JOIN users u ON t.uuid = u.uuid "
      "LEFT JOIN routers r ON u.router_id = r.id "
      "WHERE t.timestamp > datetime('now', ?) GROUP BY u.uuid ORDER BY total_bytes DESC LIMIT ?",
      {window, limit}, [&](const SqlRow& row) {
        // Traffic of keys that are not in users groups under a NULL uuid.
        if (row.isNull(0) || row.isNull(3)) return true;
        users.push_back({row.text(0), row.isNull(2) ? "" : row.text(2), row.integer(3)});
        return true;
      });
  if (!r) return std::unexpected(r.error());
  return users;
}

Result<std::string> recordedResetMonth(Db& db) {
  auto created = db.exec(
      "CREATE TABLE IF NOT EXISTS traffic_reset (id INTEGER PRIMARY KEY CHECK (id = 1), "
      "year_month TEXT NOT NULL, reset_at DATETIME DEFAULT CURRENT_TIMESTAMP)");
  if (!created) return std::unexpected(created.error());
  std::string month;
  auto r =
      db.query("SELECT year_month FROM traffic_reset WHERE id = 1", {}, [&](const SqlRow& row) {
        if (!row.isNull(0)) month = row.text(0);
        return false;
      });
  if (!r) return std::unexpected(r.error());
  return month;
}

Result<> resetTrafficForMonth(Db& db, std::string_view month) {
  // The clear and its record commit together: a failed clear leaves the month unrecorded, so the
  // next run tries again, and a recorded month always had its traffic cleared.
  return db.transaction([&](DbConn& conn) -> Result<> {
    if (auto r = conn.exec("DELETE FROM traffic_monthly"); !r) return done(r);
    if (auto r = conn.exec("DELETE FROM traffic"); !r) return done(r);
    return done(
        conn.exec("INSERT INTO traffic_reset (id, year_month, reset_at) VALUES (1, ?, "
                  "CURRENT_TIMESTAMP) ON CONFLICT(id) DO UPDATE SET year_month = "
                  "excluded.year_month, reset_at = CURRENT_TIMESTAMP",
                  {month}));
  });
}

Result<> rollUpRawTraffic(Db& db, std::string_view month) {
  return db.transaction([&](DbConn& conn) -> Result<> {
    // One bound for the sum and the delete, read once: a row that crosses the line between the
    // two statements would otherwise be deleted without being counted.
    std::string bound;
    auto read =
        conn.query("SELECT datetime('now', ?)", {kRawTrafficRetention}, [&](const SqlRow& row) {
          bound = row.text(0);
          return false;
        });
    if (!read) return read;
    std::vector<std::pair<std::string, int64_t>> totals;
    auto summed = conn.query(
        "SELECT uuid, CAST(TOTAL(bytes) AS INTEGER) as total FROM traffic "
        "WHERE uuid != '' AND timestamp < ? GROUP BY uuid",
        {std::string_view(bound)}, [&](const SqlRow& row) {
          if (!row.isNull(0) && !row.isNull(1)) totals.emplace_back(row.text(0), row.integer(1));
          return true;
        });
    if (!summed) return summed;
    for (const auto& [uuid, total] : totals) {
      auto added = conn.exec(
          "INSERT INTO traffic_monthly (uuid, year_month, bytes, "
          "updated_at) VALUES (?, ?, ?, CURRENT_TIMESTAMP) "
          "ON CONFLICT(uuid, year_month) DO UPDATE SET "
          "bytes = CAST(traffic_monthly.bytes + ? AS INTEGER), updated_at = "
          "CURRENT_TIMESTAMP",
          {std::string_view(uuid), month, total, total});
      if (!added) return done(added);
    }
    if (auto r = conn.exec("DELETE FROM traffic WHERE timestamp < ?", {std::string_view(bound)});
        !r) {
      return done(r);
    }
    return done(
        conn.exec("DELETE FROM traffic_monthly WHERE year_month < strftime('%Y-%m', 'now', ?)",
                  {kMonthlyTrafficRetention}));
  });
}

Result<> refreshDomainStats(Db& db) {
  std::vector<std::pair<std::string, int64_t>> top;
  auto r = db.query(
      "SELECT domain, CAST(TOTAL(bytes) AS INTEGER) as total FROM traffic "
      "WHERE timestamp > datetime('now', ?) GROUP BY domain ORDER BY total DESC LIMIT ?",
      {kDomainRankingWindow, kDomainStatsLimit}, [&](const SqlRow& row) {
        if (!row.isNull(0) && !row.isNull(1)) top.emplace_back(row.text(0), row.integer(1));
        return true;
      });
  if (!r) return r;
  Result<> first =
      done(db.exec("CREATE TABLE IF NOT EXISTS domain_stats (domain TEXT PRIMARY KEY, total_bytes "
                   "INTEGER, last_updated DATETIME DEFAULT CURRENT_TIMESTAMP)"));
  for (const auto& [domain, total] : top) {
    keepFirst(first, done(db.exec("INSERT OR REPLACE INTO domain_stats (domain, total_bytes, "
                                  "last_updated) VALUES (?, ?, CURRENT_TIMESTAMP)",
                                  {std::string_view(domain), total})));
  }
  return first;
}

Result<int64_t> deleteOldTraffic(Db& db, const Time& now) {
  return db.exec("DELETE FROM traffic WHERE timestamp < datetime(?, ?)",
                 {sqlNow(now), kTrafficRetention});
}

}  // namespace kerv
