// Traffic accounting (tables traffic, traffic_monthly, traffic_reset, domain_stats,
// connection_totals): the poller's rows and the last counted total of each open connection, the
// per-key and per-server readers of the statistics API, the monthly roll-up and reset, and the
// pruning of old rows.
//
// traffic holds raw rows for kRawTrafficRetention; older rows are summed per key into the month's
// traffic_monthly row, so a key's month is its traffic_monthly row plus its remaining raw rows.
// Periods are SQLite datetime modifiers, bound as parameters of datetime('now', ?). Every
// function takes the database it works on and returns SQLite's error text unchanged; totals of no
// rows read as 0.
#pragma once

#include <cstdint>
#include <map>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "store/database.h"
#include "support/error.h"
#include "support/timefmt.h"

namespace kerv {

// How long raw traffic rows are kept before the roll-up folds them into their month.
inline constexpr std::string_view kRawTrafficRetention = "-7 days";
// How long month totals are kept.
inline constexpr std::string_view kMonthlyTrafficRetention = "-12 months";
// The age past which the daily cleanup deletes raw rows whatever the roll-up did.
inline constexpr std::string_view kTrafficRetention = "-6 months";
// The window of the domain rankings (the API's top domains and domain_stats).
inline constexpr std::string_view kDomainRankingWindow = "-7 days";
// The window of a key's per-domain listings.
inline constexpr std::string_view kKeyDomainsWindow = "-30 days";
// The windows of the busiest-keys listing.
inline constexpr std::string_view kTopUsersWindowHour = "-1 hour";
inline constexpr std::string_view kTopUsersWindowDay = "-24 hours";
inline constexpr std::string_view kTopUsersWindowWeek = "-7 days";

// List limits: the API's top domains, a key's busiest domains, the domain groups of a key, the
// busiest keys when the request names no limit, and the rows of domain_stats.
inline constexpr int64_t kTopDomainsLimit = 20;
inline constexpr int64_t kKeyTopDomainsLimit = 10;
inline constexpr size_t kKeyDomainGroupsLimit = 50;
inline constexpr int64_t kTopUsersDefaultLimit = 10;
inline constexpr int64_t kDomainStatsLimit = 100;

// Inserts one traffic row stamped with the current time (SQLite's form).
Result<> saveTrafficStats(Db& db, const std::string& uuid, const std::string& domain,
                          int64_t bytes);

// One traffic row of a poll, and one contact of a key's router from a source address.
struct TrafficRow {
  std::string_view UUID;
  std::string_view Domain;
  int64_t Bytes = 0;
};
struct TrafficStamp {
  std::string_view UUID;
  std::string_view Source;
};
// The total counted so far for one open connection (upload plus download), kept in the database
// so that a connection still open after a restart is counted from it rather than from zero.
struct ConnectionTotal {
  std::string_view ID;  // the Clash connection id
  std::string_view UUID;
  int64_t Total = 0;
};
// The totals a poll moves its connections to, stamped At; entries written before StaleBefore are
// dropped in the same transaction.
struct ConnectionTotals {
  std::span<const ConnectionTotal> Entries;
  Time At;
  Time StaleBefore;
};
// Writes a poll in one transaction: the rows in list order (a row refused on its own, by a
// constraint, is lost alone), then for each router of the stamped keys one "seen now" stamp
// carrying the source of its last stamp in the list, routers in order of first appearance, then,
// when given, the connections' totals. Keys without a router id stamp nothing. Fails when the
// transaction cannot be opened or committed, a total cannot be written, or any statement fails
// in a way that ends the transaction (a full disk, an I/O error: see Db::transaction). Nothing is
// then written: rows and totals are kept together or not at all, so a restart never counts a
// recorded byte again.
Result<> recordTrafficPoll(Db& db, std::span<const TrafficRow> rows,
                           std::span<const TrafficStamp> stamps,
                           const ConnectionTotals* totals = nullptr);

// One stored connection total and when it was written.
struct StoredConnectionTotal {
  std::string ID;
  std::string UUID;
  int64_t Total = 0;
  Time UpdatedAt;
};
// Deletes the totals written before staleBefore, then returns the others (rows that do not read
// as a total are left out).
Result<std::vector<StoredConnectionTotal>> loadConnectionTotals(Db& db, const Time& staleBefore);

// The limit domains with the most bytes over kDomainRankingWindow: domain -> total bytes. Rows with
// a NULL domain are left out.
Result<std::map<std::string, int64_t>> getTopDomains(Db& db, int64_t limit);

// A domain's traffic: its bytes, and the number of rows (requests) or the newest row's time text.
struct DomainTraffic {
  std::string Domain;
  int64_t Bytes = 0;
  int64_t Requests = 0;
  std::string LastSeen;
};
// A key's domains over kKeyDomainsWindow with bytes and requests, most bytes first.
Result<std::vector<DomainTraffic>> keyTrafficByDomain(Db& db, std::string_view uuid);
// A key's kKeyTopDomainsLimit domains with the most raw bytes (any age), most first.
Result<std::vector<DomainTraffic>> keyTopDomains(Db& db, std::string_view uuid);
// A key's named domains (non-empty, containing a letter) over kKeyDomainsWindow with bytes and
// last seen time, most bytes first.
Result<std::vector<DomainTraffic>> keyDomainActivity(Db& db, std::string_view uuid);
// The time text of a key's newest raw row; "" when it has none.
Result<std::string> keyLastSeen(Db& db, std::string_view uuid);

// Raw bytes of one key, and of every key.
Result<int64_t> keyRawBytes(Db& db, std::string_view uuid);
Result<int64_t> rawTrafficBytes(Db& db);
// Raw bytes younger than window (a datetime modifier).
Result<int64_t> rawTrafficBytesSince(Db& db, std::string_view window);
// A key's month total, and the total of every key's month row.
Result<int64_t> keyMonthBytes(Db& db, std::string_view uuid, std::string_view month);
Result<int64_t> monthBytes(Db& db, std::string_view month);
// The keys with traffic: those with a month row for month or a raw row with a non-empty uuid.
Result<int64_t> countTrafficKeys(Db& db, std::string_view month);
// Each key's month total plus its raw bytes (non-empty uuids), in no defined order.
Result<std::vector<std::pair<std::string, int64_t>>> monthTotalsByKey(Db& db,
                                                                      std::string_view month);

// One of the busiest keys: its router's name ("" when unknown) and its bytes in the window.
struct TopUser {
  std::string UUID;
  std::string RouterName;
  int64_t Bytes = 0;
};
// The known keys with the most raw bytes younger than window, most first; limit is bound as given
// (a decimal text counts as a number, anything else fails the query).
Result<std::vector<TopUser>> topUsers(Db& db, std::string_view window, std::string_view limit);

// The month of the last recorded traffic reset; "" when none is recorded.
Result<std::string> recordedResetMonth(Db& db);
// Clears traffic and traffic_monthly and records month as reset, in one transaction: on failure
// nothing is cleared or recorded and the error is returned.
Result<> resetTrafficForMonth(Db& db, std::string_view month);
// In one transaction, with one bound (kRawTrafficRetention before the current time, read once):
// adds each key's raw bytes older than the bound to its month row of month, deletes those raw rows,
// and deletes the month rows older than kMonthlyTrafficRetention. On failure nothing changes, so
// no row is deleted uncounted or counted twice, and the error is returned.
Result<> rollUpRawTraffic(Db& db, std::string_view month);
// Writes the kDomainStatsLimit busiest domains of kDomainRankingWindow into domain_stats
// (inserted or replaced; other rows stay).
Result<> refreshDomainStats(Db& db);
// Deletes raw rows older than kTrafficRetention before now; returns how many.
Result<int64_t> deleteOldTraffic(Db& db, const Time& now);

}  // namespace kerv
