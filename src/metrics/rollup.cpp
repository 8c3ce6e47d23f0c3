// Roll-ups, prunes and the two history readers of the metrics tables, with their log lines. Each
// job is one statement or a short sequence of single statements without a transaction; SQLite
// serialises them against the API's reads.
#include "metrics/rollup.h"

#include "store/database.h"
#include "store/metrics.h"
#include "store/traffic.h"
#include "support/log.h"

namespace kerv {

namespace {

Result<> dbMissing() { return fail("database is not open"); }

}  // namespace

Result<> aggregate5MinuteMetrics(const Time& now) {
  if (auto r = db ? rollUpFiveMinuteMetrics(*db, now) : dbMissing(); !r) {
    logf("5min aggregation error: {}", r.error().message);
    return r;
  }
  return {};
}

Result<> aggregateHourlyMetrics(const Time& now) {
  if (auto r = db ? rollUpHourlyMetrics(*db, now) : dbMissing(); !r) {
    logf("Hourly aggregation error: {}", r.error().message);
    return r;
  }
  return {};
}

Result<> cleanupOldMetrics(const Time& now) {
  if (auto r = db ? pruneMetrics(*db, now) : dbMissing(); !r) {
    logf("Cleanup error: {}", r.error().message);
    return r;
  }
  return {};
}

Result<> cleanupOldTraffic(const Time& now) {
  logLine("Starting traffic cleanup (6 months retention)...");
  if (!db) {
    logf("Traffic cleanup error: {}", dbMissing().error().message);
    return dbMissing();
  }
  auto deleted = deleteOldTraffic(*db, now);
  if (!deleted) {
    logf("Traffic cleanup error: {}", deleted.error().message);
    return std::unexpected(deleted.error());
  }
  logf("Traffic cleanup completed: {} records deleted", *deleted);
  if (auto r = compactDatabase(*db); !r) logf("VACUUM error: {}", r.error().message);
  return {};
}

Result<SystemMetrics> getCurrentMetrics() {
  if (!db) return fail("database is not open");
  return latestMetrics(*db);
}

Result<std::vector<SystemMetrics>> getMetricsHistory(std::string_view period, const Time& now) {
  if (!db) return fail("database is not open");
  return metricsHistory(*db, period, now);
}

}  // namespace kerv
