// Roll-ups, prunes and the two history readers of the metrics tables. Each job is one statement or
// a short sequence of single statements without a transaction; SQLite serialises them against the
// API's reads. Every statement binds the current time as ?1 and shifts it with datetime().
#include "metrics/rollup.h"

#include <sqlite3.h>

#include <cmath>

#include "store/database.h"
#include "support/log.h"

namespace kerv {

namespace {

// SQLite's own UTC form, the form the metrics tables store and datetime() returns.
std::string sqlNow(const Time& now) { return formatDateTime(toUTC(now)); }

// A bucket is the sample's time rounded down to a multiple of 300 seconds of the Unix epoch:
// five-minute boundaries in UTC (14:07:31 -> 14:05:00, 14:03:59 -> 14:00:00).
constexpr std::string_view kAggregate5MinSQL =
    "INSERT OR REPLACE INTO system_metrics_5min (timestamp, cpu_usage_avg, cpu_usage_max, "
    "memory_usage_avg, memory_usage_max, rx_bandwidth_avg, rx_bandwidth_max, tx_bandwidth_avg, "
    "tx_bandwidth_max, active_connections_avg, active_connections_max, active_users_avg, "
    "active_users_max) "
    "SELECT datetime((CAST(strftime('%s', timestamp) AS INTEGER) / 300) * 300, 'unixepoch') "
    "AS bucket, AVG(cpu_usage), MAX(cpu_usage), AVG(memory_usage), MAX(memory_usage), "
    "AVG(rx_bandwidth), MAX(rx_bandwidth), AVG(tx_bandwidth), MAX(tx_bandwidth), "
    "AVG(active_connections), MAX(active_connections), AVG(active_users), MAX(active_users) "
    "FROM system_metrics WHERE timestamp >= datetime(?1, '-10 minutes') GROUP BY bucket";

constexpr std::string_view kAggregateHourlySQL =
    "INSERT OR REPLACE INTO system_metrics_hourly (timestamp, cpu_usage_avg, cpu_usage_max, "
    "memory_usage_avg, memory_usage_max, rx_bandwidth_avg, rx_bandwidth_max, tx_bandwidth_avg, "
    "tx_bandwidth_max, active_connections_avg, active_connections_max, active_users_avg, "
    "active_users_max) "
    "SELECT datetime(strftime('%Y-%m-%d %H:00:00', timestamp)) AS bucket, AVG(cpu_usage_avg), "
    "MAX(cpu_usage_max), AVG(memory_usage_avg), MAX(memory_usage_max), AVG(rx_bandwidth_avg), "
    "MAX(rx_bandwidth_max), AVG(tx_bandwidth_avg), MAX(tx_bandwidth_max), "
    "AVG(active_connections_avg), MAX(active_connections_max), AVG(active_users_avg), "
    "MAX(active_users_max) "
    "FROM system_metrics_5min WHERE timestamp >= datetime(?1, '-2 hours') GROUP BY bucket";

constexpr std::string_view kCleanupSQL[] = {
    "DELETE FROM system_metrics WHERE timestamp < datetime(?1, '-24 hours')",
    "DELETE FROM system_metrics_5min WHERE timestamp < datetime(?1, '-7 days')",
    "DELETE FROM system_metrics_hourly WHERE timestamp < datetime(?1, '-90 days')",
};

constexpr std::string_view kRawColumns =
    "SELECT timestamp, cpu_usage, memory_usage, rx_bandwidth, tx_bandwidth, active_connections, "
    "active_users ";
constexpr std::string_view kBucketColumns =
    "SELECT timestamp, cpu_usage_avg as cpu_usage, memory_usage_avg as memory_usage, "
    "rx_bandwidth_avg as rx_bandwidth, tx_bandwidth_avg as tx_bandwidth, "
    "active_connections_avg as active_connections, active_users_avg as active_users ";

// A count column: stored whole in system_metrics, but an average (2.5) in the bucket tables.
// Averaged counts are rounded to the nearest whole number, halves away from zero.
int64_t countColumn(const SqlRow& row, int col) {
  if (sqlite3_column_type(row.stmt, col) == SQLITE_INTEGER) return row.integer(col);
  return static_cast<int64_t>(std::llround(row.real(col)));
}

Result<SystemMetrics> readSample(const SqlRow& row) {
  SystemMetrics m;
  std::optional<Time> t = row.time(0);
  if (!t) {
    return fail("unreadable metrics timestamp \"" + std::string(row.textView(0)) + "\"");
  }
  m.Timestamp = toUTC(*t);
  m.CPUUsage = row.real(1);
  m.MemoryUsage = row.real(2);
  m.RxBandwidth = row.real(3);
  m.TxBandwidth = row.real(4);
  m.ActiveConnections = countColumn(row, 5);
  m.ActiveUsers = countColumn(row, 6);
  return m;
}

Result<int64_t> execWithNow(std::string_view sql, const Time& now) {
  if (!db) return fail("database is not open");
  return db->exec(sql, {sqlNow(now)});
}

}  // namespace

Result<> aggregate5MinuteMetrics(const Time& now) {
  if (auto r = execWithNow(kAggregate5MinSQL, now); !r) {
    logf("5min aggregation error: {}", r.error().message);
    return std::unexpected(r.error());
  }
  return {};
}

Result<> aggregateHourlyMetrics(const Time& now) {
  if (auto r = execWithNow(kAggregateHourlySQL, now); !r) {
    logf("Hourly aggregation error: {}", r.error().message);
    return std::unexpected(r.error());
  }
  return {};
}

Result<> cleanupOldMetrics(const Time& now) {
  for (std::string_view sql : kCleanupSQL) {
    if (auto r = execWithNow(sql, now); !r) {
      logf("Cleanup error: {}", r.error().message);
      return std::unexpected(r.error());
    }
  }
  return {};
}

Result<> cleanupOldTraffic(const Time& now) {
  logLine("Starting traffic cleanup (6 months retention)...");
  auto deleted =
      execWithNow("DELETE FROM traffic WHERE timestamp < datetime(?1, '-6 months')", now);
  if (!deleted) {
    logf("Traffic cleanup error: {}", deleted.error().message);
    return std::unexpected(deleted.error());
  }
  logf("Traffic cleanup completed: {} records deleted", *deleted);
  if (auto r = db->exec("VACUUM"); !r) logf("VACUUM error: {}", r.error().message);
  return {};
}

Result<SystemMetrics> getCurrentMetrics() {
  if (!db) return fail("database is not open");
  std::string sql(kRawColumns);
  sql += "FROM system_metrics ORDER BY timestamp DESC LIMIT 1";
  std::optional<Result<SystemMetrics>> sample;
  auto r = db->query(sql, {}, [&](const SqlRow& row) {
    sample = readSample(row);
    return false;
  });
  if (!r) return std::unexpected(r.error());
  if (!sample) return fail("sql: no rows in result set");
  return *sample;
}

Result<std::vector<SystemMetrics>> getMetricsHistory(std::string_view period, const Time& now) {
  if (!db) return fail("database is not open");
  std::string_view columns = kRawColumns;
  std::string_view from = "FROM system_metrics WHERE timestamp > datetime(?1, '-24 hours') ";
  if (period == "1h") {
    from = "FROM system_metrics WHERE timestamp > datetime(?1, '-1 hour') ";
  } else if (period == "7d") {
    columns = kBucketColumns;
    from = "FROM system_metrics_5min WHERE timestamp > datetime(?1, '-7 days') ";
  } else if (period == "30d") {
    columns = kBucketColumns;
    from = "FROM system_metrics_hourly WHERE timestamp > datetime(?1, '-30 days') ";
  } else if (period == "90d") {
    columns = kBucketColumns;
    from = "FROM system_metrics_hourly WHERE timestamp > datetime(?1, '-90 days') ";
  }
  std::string sql;
  sql.reserve(columns.size() + from.size() + 32);
  sql.append(columns).append(from).append("ORDER BY timestamp ASC");

  std::vector<SystemMetrics> rows;
  std::optional<Error> rowError;
  auto r = db->query(sql, {sqlNow(now)}, [&](const SqlRow& row) {
    auto sample = readSample(row);
    if (!sample) {
      rowError = sample.error();
      return false;
    }
    rows.push_back(std::move(*sample));
    return true;
  });
  if (!r) return std::unexpected(r.error());
  if (rowError) return std::unexpected(*rowError);
  return rows;
}

}  // namespace kerv
