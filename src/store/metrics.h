// The node's load samples (tables system_metrics, system_metrics_5min, system_metrics_hourly):
// the raw samples, their five-minute and hourly roll-ups, the retention of all three, and the
// readers of the newest sample and of a period's history.
//
// Every timestamp in these tables is a UTC text "YYYY-MM-DD HH:MM:SS", so text order is time
// order; a bucket's timestamp is the start of its period. `now` stands for the current time and
// is compared as datetime(now, <modifier>); the periods below are such modifiers. Every function
// takes the database it works on and returns SQLite's error text unchanged.
#pragma once

#include <cstdint>
#include <string_view>
#include <vector>

#include "store/database.h"
#include "support/error.h"
#include "support/timefmt.h"

namespace kerv {

// One load sample; also one row of the metrics history.
struct SystemMetrics {
  Time Timestamp;                 // when the sample was taken
  double CPUUsage = 0;            // percent of CPU time busy since the previous sample, 0..100
  double MemoryUsage = 0;         // percent of memory in use, 0..100
  double RxBandwidth = 0;         // received megabits (10^6 bits) per second
  double TxBandwidth = 0;         // sent megabits per second
  int64_t ActiveConnections = 0;  // connections refreshed by the traffic poller in the last 135 s
  int64_t ActiveUsers = 0;        // distinct keys among those connections
};

// How far back each roll-up recomputes its buckets.
inline constexpr std::string_view kFiveMinuteRollupWindow = "-10 minutes";
inline constexpr std::string_view kHourlyRollupWindow = "-2 hours";
// How long each table keeps its rows.
inline constexpr std::string_view kRawMetricsRetention = "-24 hours";
inline constexpr std::string_view kFiveMinuteMetricsRetention = "-7 days";
inline constexpr std::string_view kHourlyMetricsRetention = "-90 days";
// The windows of the history periods.
inline constexpr std::string_view kHistoryWindowHour = "-1 hour";
inline constexpr std::string_view kHistoryWindowDay = "-24 hours";
inline constexpr std::string_view kHistoryWindowWeek = "-7 days";
inline constexpr std::string_view kHistoryWindowMonth = "-30 days";
inline constexpr std::string_view kHistoryWindowQuarter = "-90 days";

// Stores one raw sample, its time as UTC.
Result<> insertSystemMetrics(Db& db, const SystemMetrics& m);
// Recomputes every five-minute bucket that holds a sample of kFiveMinuteRollupWindow (from the
// samples inside that window) and writes it whole: the timestamp rounded down to a multiple of five
// minutes of the Unix epoch, then AVG and MAX of the six measures.
Result<> rollUpFiveMinuteMetrics(Db& db, const Time& now);
// The same one level up: five-minute rows of kHourlyRollupWindow into hourly buckets, AVG of each
// _avg column (unweighted) and MAX of each _max column.
Result<> rollUpHourlyMetrics(Db& db, const Time& now);
// Deletes rows past their table's retention: raw, five-minute, hourly in that order, stopping at
// the first failure.
Result<> pruneMetrics(Db& db, const Time& now);

// The newest raw sample by timestamp. An empty table gives "sql: no rows in result set".
Result<SystemMetrics> latestMetrics(Db& db);
// The samples of a period, oldest first: "1h" and "24h" raw samples, "7d" five-minute averages,
// "30d" and "90d" hourly averages; any other text (matched exactly) as "24h". Averaged counts are
// rounded to the nearest whole number (halves away from zero).
Result<std::vector<SystemMetrics>> metricsHistory(Db& db, std::string_view period, const Time& now);

}  // namespace kerv
