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
#include "store/traffic.h"
#include "support/log.h"

namespace kerv {

namespace {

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

void monthCheck(Db& db, const std::string& markerPrefix, const std::string& month) {
  std::string marker = markerPrefix + month;
  struct stat st {};
  // Only "does not exist" counts as missing; any other answer counts as present.
  if (::lstat(marker.c_str(), &st) == 0 || errno != ENOENT) return;

  auto recorded = recordedResetMonth(db);
  // Without knowing whether this month was reset, clearing could destroy a month of traffic;
  // the next run asks again.
  if (!recorded) {
    logf("Failed to read the last traffic reset: {}", recorded.error().message);
    return;
  }
  if (*recorded == month) {
    writeMarker(marker, month);
    return;
  }
  // The marker is written only after the clear committed: a failed clear leaves neither the
  // marker nor the database's record, so the next run tries again.
  if (auto r = resetTrafficForMonth(db, month); !r) {
    logf("Failed to reset traffic for new month {}: {}", month, r.error().message);
    return;
  }
  writeMarker(marker, month);
  logf("Traffic reset for new month: {}", month);
}

}  // namespace

std::string monthText(const Time& t) { return formatDateTime(toLocal(t)).substr(0, 7); }

void aggregateStats(Db& db, const std::string& markerPrefix, const Time& now) {
  const std::string month = monthText(now);
  monthCheck(db, markerPrefix, month);

  // Roll-up: rows older than the raw retention go into this month's total of their key. A failed
  // roll-up changed nothing; the next run (10 minutes later) folds the same rows.
  if (auto r = rollUpRawTraffic(db, month); !r) {
    logf("Failed to roll up traffic: {}", r.error().message);
  }
  updateDomainStats(db);
}

// Its error is ignored: domain_stats is a cache that the next run rebuilds whole.
void updateDomainStats(Db& db) { (void)refreshDomainStats(db); }

}  // namespace kerv
