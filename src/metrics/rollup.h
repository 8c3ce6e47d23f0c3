// Metrics roll-up, retention and history. Raw samples (system_metrics, one per 10 s) are rolled
// into five-minute buckets (system_metrics_5min) and those into hourly buckets
// (system_metrics_hourly); the three tables are pruned hourly, old traffic rows daily. The two
// readers answer the management API: the newest sample, and the history of a named period from
// the table whose resolution suits it.
//
// Every timestamp in these tables is a UTC text "YYYY-MM-DD HH:MM:SS", so text order is time
// order; a bucket's timestamp is the start of its period. The jobs run on the metrics worker
// (metrics.h), one at a time; the readers run on API threads at any time.
//
// `now` parameters stand for the current time (tests pass fixed instants); they are compared in
// SQL as datetime(now, '<shift>').
#pragma once

#include <string_view>
#include <vector>

#include "metrics/metrics.h"
#include "support/error.h"
#include "support/timefmt.h"

namespace kerv {

// Recomputes every five-minute bucket that holds a sample of the last 10 minutes (from the
// samples inside that window) and writes it whole with INSERT OR REPLACE: the timestamp rounded
// down to a multiple of five minutes, then AVG and MAX of the six measures. Logs
// "5min aggregation error: %v" and returns the error on failure.
Result<> aggregate5MinuteMetrics(Db& db, const Time& now);

// The same one level up: five-minute rows of the last 2 hours into hourly buckets, AVG of each
// _avg column (unweighted) and MAX of each _max column. Logs "Hourly aggregation error: %v" on
// failure.
Result<> aggregateHourlyMetrics(Db& db, const Time& now);

// Deletes raw samples older than 24 hours, five-minute rows older than 7 days and hourly rows
// older than 90 days, in that order, stopping at the first failure (logged "Cleanup error: %v").
Result<> cleanupOldMetrics(Db& db, const Time& now);

// Deletes traffic rows older than 6 months (logging the count) and compacts the database file
// with VACUUM. A failed delete is logged and returned; a failed VACUUM is only logged.
Result<> cleanupOldTraffic(Db& db, const Time& now);

// The newest raw sample by timestamp. An empty table gives the error
// "sql: no rows in result set".
Result<SystemMetrics> getCurrentMetrics(Db& db);

// The samples of a period, oldest first: "1h" and "24h" raw samples, "7d" five-minute averages,
// "30d" and "90d" hourly averages; any other text (matched exactly, case included) as "24h".
// Bucket rows carry their averages; averaged counts are rounded to the nearest whole number
// (halves away from zero). The list may be empty; a failed query returns its error.
Result<std::vector<SystemMetrics>> getMetricsHistory(Db& db, std::string_view period,
                                                     const Time& now);

}  // namespace kerv
