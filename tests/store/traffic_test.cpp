// Traffic statements: the retention windows bound as parameters, the roll-up, and a poll's write.
#include "store/traffic.h"

#include <gtest/gtest.h>

#include "store/keys.h"
#include "store/test_support.h"
#include "support/temp_dir.h"

namespace kerv {
namespace {

class TrafficStoreTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_TRUE((db = testing_support::openTestDatabase(dir_.file("agent.db"))));
  }
  void TearDown() override { db.reset(); }
  // A raw row whose timestamp lies age (a datetime modifier) before now.
  void addRow(const std::string& uuid, const std::string& domain, int64_t bytes,
              const std::string& age) {
    ASSERT_TRUE(
        db->exec("INSERT INTO traffic (uuid, domain, bytes, timestamp) "
                 "VALUES (?, ?, ?, datetime('now', ?))",
                 {uuid, domain, bytes, age}));
  }
  testing_support::TempDir dir_;
  std::unique_ptr<Db> db;
};

TEST_F(TrafficStoreTest, WindowsKeepRowsInsideTheirPeriod) {
  addRow("k", "a.com", 1, "-30 minutes");
  addRow("k", "b.com", 10, "-2 hours");
  addRow("k", "c.com", 100, "-3 days");
  addRow("k", "d.com", 1000, "-8 days");
  addRow("k", "e.com", 10000, "-31 days");
  struct Case {
    std::string_view Window;
    int64_t Bytes;
  };
  for (const Case& c : {Case{kTopUsersWindowHour, 1}, Case{kTopUsersWindowDay, 11},
                        Case{kTopUsersWindowWeek, 111}}) {
    EXPECT_EQ(rawTrafficBytesSince(*db, c.Window).value(), c.Bytes) << c.Window;
  }
  EXPECT_EQ(getTopDomains(*db, kTopDomainsLimit).value().size(), 3u);
  auto byDomain = keyTrafficByDomain(*db, "k").value();
  ASSERT_EQ(byDomain.size(), 4u);
  EXPECT_EQ(byDomain[0].Domain, "d.com");
  EXPECT_EQ(keyRawBytes(*db, "k").value(), 11111);

  auto top = topUsers(*db, kTopUsersWindowWeek, "2");
  ASSERT_TRUE(top);
  EXPECT_TRUE(top->empty());  // the key is not in users
  EXPECT_FALSE(topUsers(*db, kTopUsersWindowWeek, "2; DROP TABLE traffic"));
}

TEST_F(TrafficStoreTest, RollUpFoldsOldRowsIntoTheMonthAndPrunes) {
  addRow("k", "a.com", 5, "-8 days");
  addRow("k", "b.com", 7, "-9 days");
  addRow("k", "c.com", 3, "-1 days");
  ASSERT_TRUE(
      db->exec("INSERT INTO traffic_monthly (uuid, year_month, bytes) VALUES "
               "('k', '2026-12', 100), ('old', strftime('%Y-%m', 'now', '-13 months'), 1)"));
  ASSERT_TRUE(rollUpRawTraffic(*db, "2026-12"));
  EXPECT_EQ(keyMonthBytes(*db, "k", "2026-12").value(), 112);
  EXPECT_EQ(keyRawBytes(*db, "k").value(), 3);
  EXPECT_EQ(countTrafficKeys(*db, "2026-12").value(), 1);
  auto totals = monthTotalsByKey(*db, "2026-12").value();
  ASSERT_EQ(totals.size(), 1u);
  EXPECT_EQ(totals[0], (std::pair<std::string, int64_t>{"k", 115}));

  EXPECT_EQ(recordedResetMonth(*db).value(), "");
  ASSERT_TRUE(resetTrafficForMonth(*db, "2027-01"));
  EXPECT_EQ(recordedResetMonth(*db).value(), "2027-01");
  EXPECT_EQ(rawTrafficBytes(*db).value(), 0);
  EXPECT_EQ(monthBytes(*db, "2026-12").value(), 0);
}

TEST_F(TrafficStoreTest, PollWritesRowsAndStampsEachRouterOnce) {
  ASSERT_TRUE(
      db->exec("INSERT INTO users (uuid, router_id) VALUES ('k1', 'r1'), ('k2', 'r1'), "
               "('k3', NULL)"));
  ASSERT_TRUE(db->exec("INSERT INTO routers (id, name) VALUES ('r1', 'one')"));
  std::vector<TrafficRow> rows;
  for (int i = 0; i < 73; ++i) rows.push_back({"k1", "a.com", 1});  // 64 + 8 + 1
  rows.push_back({"k3", "b.com", 2});
  std::vector<TrafficStamp> stamps{{"k1", "10.0.0.1"}, {"k3", "10.0.0.3"}, {"k2", "10.0.0.2"}};
  ASSERT_TRUE(recordTrafficPoll(*db, rows, stamps));
  EXPECT_EQ(rawTrafficBytes(*db).value(), 75);
  auto routers = db->lease();
  ASSERT_TRUE(routers);
  std::string lastIP;
  ASSERT_TRUE(
      routers->query("SELECT last_ip FROM routers WHERE id = 'r1' AND last_seen IS NOT NULL", {},
                     [&](const SqlRow& row) {
                       lastIP = row.text(0);
                       return false;
                     }));
  EXPECT_EQ(lastIP, "10.0.0.2");
}

// A poll that meets a full disk, for real (the file capped by max_page_count, so SQLite itself
// answers SQLITE_FULL and rolls the transaction back), is written whole or not at all: no rows,
// no totals, and the failure reported, so the next poll records the same bytes once. With room
// again the same poll is written whole.
// The start loads every stored total with the zero time as the bound, and totals written at the
// far ends of the time range keep their order: no bound overflows (the sanitizer builds stop at
// an overflow).
TEST_F(TrafficStoreTest, TotalsLoadWhateverTheBound) {
  std::vector<ConnectionTotal> entries{{"c1", "k", 1000}};
  ConnectionTotals totals{entries, timeNow(), Time{}};
  ASSERT_TRUE(recordTrafficPoll(*db, {}, {}, &totals));
  auto all = loadConnectionTotals(*db, Time{});
  ASSERT_TRUE(all);
  EXPECT_EQ(all->size(), 1u);
  Time far;
  far.UnixSeconds = int64_t{1} << 40;
  auto none = loadConnectionTotals(*db, far);
  ASSERT_TRUE(none);
  EXPECT_EQ(none->size(), 0u);
}

TEST_F(TrafficStoreTest, PollThatMeetsAFullDiskWritesNothing) {
  // The rows view their domains, so the texts live beside them.
  std::vector<std::string> domains;
  for (int i = 0; i < 70; ++i) domains.push_back(std::string(400, 'a') + std::to_string(i));
  std::vector<TrafficRow> rows;
  for (const auto& domain : domains) rows.push_back({"k", domain, 1});
  std::vector<std::string> ids;
  for (int i = 0; i < 70; ++i) ids.push_back("c" + std::to_string(i));
  std::vector<ConnectionTotal> entries;
  for (const auto& id : ids) entries.push_back({id, "k", 1000});
  ConnectionTotals totals{entries, timeNow(), addSeconds(timeNow(), -300)};
  auto cap = [&](const std::string& pages) {
    auto c = db->lease();  // the pool's one connection, which the poll leases next
    ASSERT_TRUE(c);
    ASSERT_TRUE(c->exec("PRAGMA max_page_count = " + pages));
  };
  int64_t pages = 0;
  ASSERT_TRUE(db->query("PRAGMA page_count", {}, [&](const SqlRow& row) {
    pages = row.integer(0);
    return false;
  }));
  cap(std::to_string(pages + 4));
  auto r = recordTrafficPoll(*db, rows, {}, &totals);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().message, "database or disk is full");
  EXPECT_EQ(r.error().kind, ErrorKind::Storage);
  EXPECT_EQ(rawTrafficBytes(*db).value(), 0);
  auto stored = loadConnectionTotals(*db, addSeconds(timeNow(), -300));
  ASSERT_TRUE(stored);
  EXPECT_EQ(stored->size(), 0u);

  cap("1073741823");
  ASSERT_TRUE(recordTrafficPoll(*db, rows, {}, &totals));
  EXPECT_EQ(rawTrafficBytes(*db).value(), 70);
  EXPECT_EQ(loadConnectionTotals(*db, addSeconds(timeNow(), -300))->size(), 70u);
}

}  // namespace
}  // namespace kerv
