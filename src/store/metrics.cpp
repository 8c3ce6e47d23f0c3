// The metrics statements. Every statement binds the current time as ?1 and shifts it with
// datetime(?1, ?2), the shift being one of the header's periods.
#include "store/metrics.h"

#include <cmath>
#include <optional>
#include <string>

namespace kerv {

namespace {

// SQLite's own UTC form, the form the metrics tables store and datetime() returns.
std::string sqlNow(const Time& now) { return formatDateTime(toUTC(now)); }

// Turns an exec result into plain success or error; the number of changed rows is not passed on.
Result<> done(const Result<int64_t>& r) {
  if (!r) return std::unexpected(r.error());
  return {};
}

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
    "FROM system_metrics WHERE timestamp >= datetime(?1, ?2) GROUP BY bucket";

// Cuts the timestamp to its hour, so 14:35:00 falls into 14:00:00. Each five-minute row weighs the
// same however many samples it came from: averages of 10 over five samples and 40 over one give
// 25, not 15. The maxima are taken from the _max columns, so a short peak survives both levels. OR
// REPLACE relies on timestamp being unique in the target table; without that, repeated runs would
// add rows instead of rewriting them.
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
    "FROM system_metrics_5min WHERE timestamp >= datetime(?1, ?2) GROUP BY bucket";

// Pairs a DELETE with the modifier bound as its ?2, so a table cannot be pruned with another
// table's period.
struct Prune {
  std::string_view Sql;
  std::string_view Retention;
};
// The comparison is strict, so a row exactly at the cutoff stays: with now at 12:00:00, a raw
// sample from 12:00:00 the day before is kept and one from 11:59:59 is deleted. The periods are
// far longer than the roll-up windows, so pruning leaves the rows a roll-up still has to read.
constexpr Prune kPrunes[] = {
    {"DELETE FROM system_metrics WHERE timestamp < datetime(?1, ?2)", kRawMetricsRetention},
    {"DELETE FROM system_metrics_5min WHERE timestamp < datetime(?1, ?2)",
     kFiveMinuteMetricsRetention},
    {"DELETE FROM system_metrics_hourly WHERE timestamp < datetime(?1, ?2)",
     kHourlyMetricsRetention},
};

// readSample reads the columns by position, so their order here must match it, as it must in every
// other SELECT passed to it.
constexpr std::string_view kRawHistorySQL =
    "SELECT timestamp, cpu_usage, memory_usage, rx_bandwidth, tx_bandwidth, active_connections, "
    "active_users FROM system_metrics WHERE timestamp > datetime(?1, ?2) ORDER BY timestamp ASC";
// Puts the averages in the same positions as the raw columns, which lets one reader serve all
// three tables. The maxima are not part of the history.
#define KERV_BUCKET_COLUMNS                                                          \
  "SELECT timestamp, cpu_usage_avg as cpu_usage, memory_usage_avg as memory_usage, " \
  "rx_bandwidth_avg as rx_bandwidth, tx_bandwidth_avg as tx_bandwidth, "             \
  "active_connections_avg as active_connections, active_users_avg as active_users "
// Filters on the bucket's start, so a bucket that begins before the window is left out even if it
// reaches into it: with now at 12:02:00, the oldest bucket returned starts at 12:05:00.
constexpr std::string_view kFiveMinuteHistorySQL = KERV_BUCKET_COLUMNS
    "FROM system_metrics_5min WHERE timestamp > datetime(?1, ?2) ORDER BY timestamp ASC";
constexpr std::string_view kHourlyHistorySQL = KERV_BUCKET_COLUMNS
    "FROM system_metrics_hourly WHERE timestamp > datetime(?1, ?2) ORDER BY timestamp ASC";
#undef KERV_BUCKET_COLUMNS

// A count column: stored whole in system_metrics, but an average (2.5) in the bucket tables.
// Averaged counts are rounded to the nearest whole number, halves away from zero.
int64_t countColumn(const SqlRow& row, int col) {
  // Asks for the type of each value rather than relying on the table, since SQLite may store an
  // average such as 3.0 as an integer, depending on the column's affinity. A real 2.4 becomes 2
  // and 2.5 becomes 3.
  if (sqlite3_column_type(row.stmt, col) == SQLITE_INTEGER) return row.integer(col);
  return static_cast<int64_t>(std::llround(row.real(col)));
}

Result<SystemMetrics> readSample(const SqlRow& row) {
  SystemMetrics m;
  std::optional<Time> t = row.time(0);
  // An unreadable time is an error, not a skipped row, and the stored text goes into the message
  // so that the row can be found.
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

}  // namespace

Result<> insertSystemMetrics(Db& db, const SystemMetrics& m) {
  // The time is written in the fixed-width UTC form because the windows, the pruning and the
  // ordering all compare it as text.
  return done(
      db.exec("INSERT INTO system_metrics (timestamp, cpu_usage, memory_usage, rx_bandwidth, "
              "tx_bandwidth, active_connections, active_users) VALUES (?, ?, ?, ?, ?, ?, ?)",
              {formatDateTime(toUTC(m.Timestamp)), m.CPUUsage, m.MemoryUsage, m.RxBandwidth,
               m.TxBandwidth, m.ActiveConnections, m.ActiveUsers}));
}

Result<> rollUpFiveMinuteMetrics(Db& db, const Time& now) {
  return done(db.exec(kAggregate5MinSQL, {sqlNow(now), kFiveMinuteRollupWindow}));
}

Result<> rollUpHourlyMetrics(Db& db, const Time& now) {
  // Reads what rollUpFiveMinuteMetrics wrote, so that one has to run first for the newest samples
  // to reach the hourly row.
  return done(db.exec(kAggregateHourlySQL, {sqlNow(now), kHourlyRollupWindow}));
}

Result<> pruneMetrics(Db& db, const Time& now) {
  for (const Prune& p : kPrunes) {
    // Each DELETE is its own call with no transaction around them, so a failure leaves the earlier
    // deletions in place; a later call picks up the remaining rows.
    if (auto r = db.exec(p.Sql, {sqlNow(now), p.Retention}); !r) return std::unexpected(r.error());
  }
  return {};
}

Result<SystemMetrics> latestMetrics(Db& db) {
  // Separates three outcomes: unset means the table gave no row, an inner error means the row's
  // time was unreadable, and otherwise it holds the sample.
  std::optional<Result<SystemMetrics>> sample;
  auto r = db.query(
      "SELECT timestamp, cpu_usage, memory_usage, rx_bandwidth, tx_bandwidth, active_connections, "
      "active_users FROM system_metrics ORDER BY timestamp DESC LIMIT 1",
      {}, [&](const SqlRow& row) {
        sample = readSample(row);
        return false;
      });
  if (!r) return std::unexpected(r.error());
  if (!sample) return fail("sql: no rows in result set");
  return *sample;
}

Result<std::vector<SystemMetrics>> metricsHistory(Db& db, std::string_view period,
                                                  const Time& now) {
  // The defaults are the answer for 24h, which has no branch of its own, and also for unknown
  // texts. The 1h branch changes only the window and stays on the raw table.
  std::string_view sql = kRawHistorySQL;
  std::string_view window = kHistoryWindowDay;
  if (period == "1h") {
    window = kHistoryWindowHour;
  } else if (period == "7d") {
    sql = kFiveMinuteHistorySQL;
    window = kHistoryWindowWeek;
  } else if (period == "30d") {
    sql = kHourlyHistorySQL;
    window = kHistoryWindowMonth;
  } else if (period == "90d") {
    sql = kHourlyHistorySQL;
    window = kHistoryWindowQuarter;
  }
  std::vector<SystemMetrics> rows;
  // The callback can only say go on or stop, so a row's error is carried out through this
  // variable. One unreadable row fails the whole call, and the rows gathered so far are discarded.
  std::optional<Error> rowError;
  auto r = db.query(sql, {sqlNow(now), window}, [&](const SqlRow& row) {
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
