// The traffic roll-up: keeps the raw traffic table to 7 days, sums older rows per key into the
// month's traffic_monthly row, clears all traffic when a new calendar month begins, and refreshes
// domain_stats. It runs on the traffic poller's worker, after a poll, never during one.
//
// The month reset is remembered twice: by the marker file in /tmp (created exclusively and never
// through a link, since anyone can plant names there) and by the table traffic_reset in the
// database, because /tmp is emptied by reboots and may be private to each service start. A missing
// marker alone therefore never clears a month that the database shows as already reset.
#include "tracking/stats_rollup.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>

#include "store/database.h"
#include "support/log.h"

namespace kerv {

namespace {

constexpr std::string_view kCreateResetTable =
    "CREATE TABLE IF NOT EXISTS traffic_reset (id INTEGER PRIMARY KEY CHECK (id = 1), "
    "year_month TEXT NOT NULL, reset_at DATETIME DEFAULT CURRENT_TIMESTAMP)";

// Creates the marker with the month as its content. O_EXCL|O_NOFOLLOW: an existing name, a link
// included, is left alone. Failures are ignored (the next run tries again).
void writeMarker(const std::string& path, const std::string& month) {
  int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0644);
  if (fd < 0) return;
  (void)::fchmod(fd, 0644);  // regardless of the umask
  size_t done = 0;
  while (done < month.size()) {
    ssize_t n = ::write(fd, month.data() + done, month.size() - done);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break;
    done += static_cast<size_t>(n);
  }
  ::close(fd);
}

// The month of the last recorded reset; "" when none is recorded; an error when it cannot be read.
Result<std::string> recordedResetMonth() {
  if (auto r = db->exec(kCreateResetTable); !r) return std::unexpected(r.error());
  std::string month;
  auto r =
      db->query("SELECT year_month FROM traffic_reset WHERE id = 1", {}, [&](const SqlRow& row) {
        if (!row.isNull(0)) month = row.text(0);
        return false;
      });
  if (!r) return std::unexpected(r.error());
  return month;
}

void monthCheck(const std::string& markerPrefix, const std::string& month) {
  std::string marker = markerPrefix + month;
  struct stat st {};
  // Only "does not exist" counts as missing; any other answer counts as present.
  if (::lstat(marker.c_str(), &st) == 0 || errno != ENOENT) return;

  auto recorded = recordedResetMonth();
  // Without knowing whether this month was reset, clearing could destroy a month of traffic;
  // the next run asks again.
  if (!recorded) return;
  if (*recorded == month) {
    writeMarker(marker, month);
    return;
  }
  (void)db->exec("DELETE FROM traffic_monthly");
  (void)db->exec("DELETE FROM traffic");
  (void)db->exec(
      "INSERT INTO traffic_reset (id, year_month, reset_at) VALUES (1, ?, CURRENT_TIMESTAMP) "
      "ON CONFLICT(id) DO UPDATE SET year_month = excluded.year_month, reset_at = "
      "CURRENT_TIMESTAMP",
      {std::string_view(month)});
  writeMarker(marker, month);
  logf("Traffic reset for new month: {}", month);
}

}  // namespace

std::string monthText(const Time& t) { return formatDateTime(toLocal(t)).substr(0, 7); }

void aggregateStats(const std::string& markerPrefix, const Time& now) {
  if (!db) return;
  const std::string month = monthText(now);
  monthCheck(markerPrefix, month);

  // Roll-up: rows older than 7 days go into this month's total of their key.
  std::vector<std::pair<std::string, int64_t>> totals;
  auto summed = db->query(
      "SELECT uuid, SUM(bytes) as total FROM traffic "
      "WHERE uuid != '' AND timestamp < datetime('now', '-7 days') GROUP BY uuid",
      {}, [&](const SqlRow& row) {
        if (!row.isNull(0) && !row.isNull(1)) totals.emplace_back(row.text(0), row.integer(1));
        return true;
      });
  if (summed) {
    for (const auto& [uuid, total] : totals) {
      (void)db->exec(
          "INSERT INTO traffic_monthly (uuid, year_month, bytes, updated_at) "
          "VALUES (?, ?, ?, CURRENT_TIMESTAMP) "
          "ON CONFLICT(uuid, year_month) DO UPDATE SET "
          "bytes = traffic_monthly.bytes + ?, updated_at = CURRENT_TIMESTAMP",
          {std::string_view(uuid), std::string_view(month), total, total});
    }
  }
  (void)db->exec("DELETE FROM traffic WHERE timestamp < datetime('now', '-7 days')");
  (void)db->exec(
      "DELETE FROM traffic_monthly WHERE year_month < strftime('%Y-%m', 'now', '-12 months')");
  updateDomainStats();
}

void aggregateStats(const std::string& markerPrefix) { aggregateStats(markerPrefix, timeNow()); }

void updateDomainStats() {
  if (!db) return;
  std::vector<std::pair<std::string, int64_t>> top;
  auto r = db->query(
      "SELECT domain, SUM(bytes) as total FROM traffic "
      "WHERE timestamp > datetime('now', '-7 days') GROUP BY domain ORDER BY total DESC LIMIT 100",
      {}, [&](const SqlRow& row) {
        if (!row.isNull(0) && !row.isNull(1)) top.emplace_back(row.text(0), row.integer(1));
        return true;
      });
  if (!r) return;
  (void)db->exec(
      "CREATE TABLE IF NOT EXISTS domain_stats (domain TEXT PRIMARY KEY, total_bytes INTEGER, "
      "last_updated DATETIME DEFAULT CURRENT_TIMESTAMP)");
  for (const auto& [domain, total] : top) {
    (void)db->exec(
        "INSERT OR REPLACE INTO domain_stats (domain, total_bytes, last_updated) "
        "VALUES (?, ?, CURRENT_TIMESTAMP)",
        {std::string_view(domain), total});
  }
}

}  // namespace kerv
