// Roll-ups, prunes and the two history readers of the metrics tables, with their log lines. Each
// job is one statement or a short sequence of single statements without a transaction; SQLite
// serialises them against the API's reads.
#include "metrics/rollup.h"

#include "store/database.h"
#include "store/metrics.h"
#include "store/traffic.h"
#include "support/log.h"

namespace kerv {

Result<> aggregate5MinuteMetrics(Db& db, const Time& now) {
  if (auto r = rollUpFiveMinuteMetrics(db, now); !r) {
    logf("5min aggregation error: {}", r.error().message);
    return r;
  }
  return {};
}

Result<> aggregateHourlyMetrics(Db& db, const Time& now) {
  if (auto r = rollUpHourlyMetrics(db, now); !r) {
    logf("Hourly aggregation error: {}", r.error().message);
    return r;
  }
  return {};
}

Result<> cleanupOldMetrics(Db& db, const Time& now) {
  if (auto r = pruneMetrics(db, now); !r) {
    logf("Cleanup error: {}", r.error().message);
    return r;
  }
  return {};
}

Result<> cleanupOldTraffic(Db& db, const Time& now) {
  logLine("Starting traffic cleanup (6 months retention)...");
  auto deleted = deleteOldTraffic(db, now);
  if (!deleted) {
    logf("Traffic cleanup error: {}", deleted.error().message);
    return std::unexpected(deleted.error());
  }
  logf("Traffic cleanup completed: {} records deleted", *deleted);
  if (auto r = compactDatabase(db); !r) logf("VACUUM error: {}", r.error().message);
  return {};
}

Result<SystemMetrics> getCurrentMetrics(Db& db) { return latestMetrics(db); }

Result<std::vector<SystemMetrics>> getMetricsHistory(Db& db, std::string_view period,
                                                     const Time& now) {
  return metricsHistory(db, period, now);
}

}  // namespace kerv
