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

}  // namespace
}  // namespace kerv
