#include "tracking/stats_rollup.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <limits>
#include <map>

#include "singbox/test_support.h"
#include "store/database.h"
#include "store/test_support.h"
#include "store/traffic.h"

namespace kerv {
namespace {

using testing_support::fileMode;
using testing_support::LogCapture;
using testing_support::readAll;
using testing_support::ScopedUmask;
using testing_support::TempDir;

class RollupTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_TRUE((db = testing_support::openTestDatabase(dir.file("kerv.db"))));
  }
  void TearDown() override { db->close(); }

  void addRow(const std::string& uuid, const std::string& domain, int64_t bytes, int daysAgo) {
    ASSERT_TRUE(
        db->exec("INSERT INTO traffic (uuid, domain, bytes, timestamp) VALUES "
                 "(?, ?, ?, datetime('now', ?))",
                 {uuid, domain, bytes, "-" + std::to_string(daysAgo) + " days"}));
  }
  int64_t count(const std::string& sql) {
    int64_t n = -1;
    (void)db->query(sql, {}, [&](const SqlRow& r) {
      n = r.integer(0);
      return false;
    });
    return n;
  }
  int64_t monthly(const std::string& uuid, const std::string& month) {
    int64_t n = 0;
    (void)db->query("SELECT bytes FROM traffic_monthly WHERE uuid = ? AND year_month = ?",
                    {uuid, month}, [&](const SqlRow& r) {
                      n = r.integer(0);
                      return false;
                    });
    return n;
  }
  std::string marker(const std::string& month) { return prefix + month; }

  TempDir dir;
  std::string prefix = dir.file("kerv_reset_");
  Time mid = makeUTC(2031, 5, 15, 12);  // local month 2031-05 in any zone
  std::unique_ptr<Db> db;
};

TEST_F(RollupTest, FirstRunOfAMonthResetsOnce) {
  ScopedUmask privateByDefault(077);
  LogCapture log;
  addRow("key-a", "a.com", 10, 1);
  ASSERT_TRUE(
      db->exec("INSERT INTO traffic_monthly (uuid, year_month, bytes) VALUES ('k', '2031-04', 5)"));
  aggregateStats(*db, prefix, mid);
  EXPECT_EQ(count("SELECT COUNT(*) FROM traffic"), 0);
  EXPECT_EQ(count("SELECT COUNT(*) FROM traffic_monthly"), 0);
  EXPECT_EQ(readAll(marker("2031-05")), "2031-05");
  EXPECT_EQ(fileMode(marker("2031-05")), 0644u);
  EXPECT_EQ(log.lines(), (std::vector<std::string>{"Traffic reset for new month: 2031-05"}));

  addRow("key-a", "a.com", 10, 1);
  aggregateStats(*db, prefix, addSeconds(mid, 600));
  EXPECT_EQ(count("SELECT COUNT(*) FROM traffic"), 1);
  EXPECT_EQ(log.lines().size(), 1u);
}

// /tmp emptied mid-month (a reboot, a private /tmp): the database remembers the reset.
TEST_F(RollupTest, MissingMarkerAloneClearsNothing) {
  aggregateStats(*db, prefix, mid);
  addRow("key-a", "a.com", 10, 1);
  ASSERT_EQ(::unlink(marker("2031-05").c_str()), 0);
  LogCapture log;
  aggregateStats(*db, prefix, addSeconds(mid, 86400));
  EXPECT_EQ(count("SELECT COUNT(*) FROM traffic"), 1);
  EXPECT_EQ(readAll(marker("2031-05")), "2031-05");  // re-created
  EXPECT_TRUE(log.lines().empty());

  // The next month still resets.
  aggregateStats(*db, prefix, makeUTC(2031, 6, 15, 12));
  EXPECT_EQ(count("SELECT COUNT(*) FROM traffic"), 0);
  EXPECT_TRUE(log.contains("Traffic reset for new month: 2031-06"));
}

// A name planted at the marker path is never followed or written through.
TEST_F(RollupTest, PlantedLinkIsNotFollowed) {
  std::string target = dir.file("victim");
  ASSERT_EQ(::symlink(target.c_str(), marker("2031-05").c_str()), 0);
  addRow("key-a", "a.com", 10, 1);
  aggregateStats(*db, prefix, mid);
  EXPECT_NE(::access(target.c_str(), F_OK), 0);
  EXPECT_EQ(count("SELECT COUNT(*) FROM traffic"), 1);  // the name exists: no reset
}

TEST_F(RollupTest, OldRowsRollIntoTheMonth) {
  aggregateStats(*db, prefix, mid);  // the month's reset out of the way
  addRow("key-a", "a.com", 2000, 8);
  addRow("key-a", "b.com", 3000, 9);
  addRow("key-a", "a.com", 700, 6);
  addRow("", "c.com", 999, 10);  // no key: deleted uncounted
  aggregateStats(*db, prefix, mid);
  EXPECT_EQ(monthly("key-a", "2031-05"), 5000);
  EXPECT_EQ(monthly("", "2031-05"), 0);
  EXPECT_EQ(count("SELECT COUNT(*) FROM traffic"), 1);
  EXPECT_EQ(count("SELECT SUM(bytes) FROM traffic"), 700);

  addRow("key-a", "a.com", 250, 20);
  aggregateStats(*db, prefix, mid);
  EXPECT_EQ(monthly("key-a", "2031-05"), 5250);

  // Months older than 12 months are pruned.
  ASSERT_TRUE(
      db->exec("INSERT INTO traffic_monthly (uuid, year_month, bytes) VALUES "
               "('key-old', '2000-01', 1)"));
  aggregateStats(*db, prefix, mid);
  EXPECT_EQ(monthly("key-old", "2000-01"), 0);
}

TEST_F(RollupTest, DomainStatsKeepTheBusiestDomains) {
  for (int i = 0; i < 105; ++i) addRow("k", "d" + std::to_string(i) + ".com", 1000 + i, 1);
  addRow("k", "old.com", 1000000, 8);  // outside the 7 days
  updateDomainStats(*db);
  EXPECT_EQ(count("SELECT COUNT(*) FROM domain_stats"), 100);
  EXPECT_EQ(
      count("SELECT COUNT(*) FROM domain_stats WHERE domain IN ('d0.com','d4.com','old.com')"), 0);
  EXPECT_EQ(count("SELECT total_bytes FROM domain_stats WHERE domain = 'd104.com'"), 1104);

  // Domains that leave the top 100 keep their last row.
  ASSERT_TRUE(db->exec("DELETE FROM traffic"));
  addRow("k", "new.com", 5, 1);
  updateDomainStats(*db);
  EXPECT_EQ(count("SELECT COUNT(*) FROM domain_stats"), 101);
}

// Rows whose sum passes int64 (each one 0.75 x 2^63, as a hostile or broken counter can leave
// them) neither stop the roll-up nor fail the totals the statistics read: every sum reads as the
// largest count instead of SQLite's "integer overflow", and ordinary sums stay exact.
TEST_F(RollupTest, SumsPastInt64SaturateInsteadOfFailing) {
  constexpr int64_t kMax = std::numeric_limits<int64_t>::max();
  constexpr int64_t kBig = kMax / 4 * 3;
  aggregateStats(*db, prefix, mid);  // the month's reset out of the way
  ASSERT_TRUE(
      db->exec("INSERT INTO users (uuid, router_name, is_active) VALUES ('key-a', 'r', 1)"));
  addRow("key-a", "a.com", kBig, 8);
  addRow("key-a", "a.com", kBig, 9);
  addRow("key-b", "b.com", 5, 8);
  LogCapture log;
  aggregateStats(*db, prefix, mid);
  EXPECT_TRUE(log.lines().empty()) << log.lines().front();
  EXPECT_EQ(monthly("key-a", "2031-05"), kMax);
  EXPECT_EQ(monthly("key-b", "2031-05"), 5);
  EXPECT_EQ(count("SELECT COUNT(*) FROM traffic"), 0);
  // A further roll-up onto the saturated month stays there.
  addRow("key-a", "a.com", kBig, 8);
  aggregateStats(*db, prefix, mid);
  EXPECT_TRUE(log.lines().empty()) << log.lines().front();
  EXPECT_EQ(monthly("key-a", "2031-05"), kMax);

  // Raw rows of the last days: the per-key, per-domain and whole-table sums.
  addRow("key-a", "a.com", kBig, 1);
  addRow("key-a", "a.com", kBig, 2);
  addRow("key-a", "c.com", 10, 1);
  const std::string month = "2031-05";
  auto expectMax = [&](const Result<int64_t>& r, const char* what) {
    ASSERT_TRUE(r) << what << ": " << r.error().message;
    EXPECT_EQ(*r, kMax) << what;
  };
  expectMax(keyRawBytes(*db, "key-a"), "keyRawBytes");
  expectMax(rawTrafficBytes(*db), "rawTrafficBytes");
  expectMax(rawTrafficBytesSince(*db, "-7 days"), "rawTrafficBytesSince");
  expectMax(monthBytes(*db, month), "monthBytes");
  auto byKey = monthTotalsByKey(*db, month);
  ASSERT_TRUE(byKey) << byKey.error().message;
  std::map<std::string, int64_t> keys(byKey->begin(), byKey->end());
  EXPECT_EQ(keys, (std::map<std::string, int64_t>{{"key-a", kMax}, {"key-b", 5}}));
  auto top = getTopDomains(*db, 10);
  ASSERT_TRUE(top) << top.error().message;
  EXPECT_EQ(*top, (std::map<std::string, int64_t>{{"a.com", kMax}, {"c.com", 10}}));
  for (auto list : {keyTrafficByDomain(*db, "key-a"), keyTopDomains(*db, "key-a"),
                    keyDomainActivity(*db, "key-a")}) {
    ASSERT_TRUE(list) << list.error().message;
    ASSERT_EQ(list->size(), 2u);
    EXPECT_EQ((*list)[0].Domain, "a.com");
    EXPECT_EQ((*list)[0].Bytes, kMax);
    EXPECT_EQ((*list)[1].Bytes, 10);
  }
  auto users = topUsers(*db, "-7 days", "10");
  ASSERT_TRUE(users) << users.error().message;
  ASSERT_EQ(users->size(), 1u);
  EXPECT_EQ((*users)[0].Bytes, kMax);
  EXPECT_TRUE(refreshDomainStats(*db));
  EXPECT_EQ(count("SELECT total_bytes FROM domain_stats WHERE domain = 'a.com'"), kMax);
}

}  // namespace
}  // namespace kerv
