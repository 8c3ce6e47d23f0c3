/*
 * Runs the metrics rollup, cleanup and read functions against a real database file and compares
 * the rows they leave or return. A test inserts raw samples or ready-made bucket rows, calls the
 * function under test, then reads the tables back in time order. Functions that work on a time
 * window are handed a fixed "now", so rows can be placed exactly on a window edge. The fixture
 * gives each test its own directory, database and log file; the logger is pointed at that file
 * before the database opens and let go before the file closes.
 */
#include "metrics/rollup.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdlib>
#include <fstream>
#include <sstream>

#include "store/database.h"
#include "store/test_support.h"
#include "support/log.h"

namespace kerv {
namespace {

class MetricsRollupTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // mkdtemp overwrites the X characters in place, so this has to be a writable array and not a
    // pointer to a literal.
    char tmpl[] = "/tmp/metrics_rollup_test.XXXXXX";
    ASSERT_NE(mkdtemp(tmpl), nullptr);
    dir_ = tmpl;
    logPath_ = dir_ + "/log.txt";
    logFd_ = ::open(logPath_.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
    ASSERT_GE(logFd_, 0);
    setLogFd(logFd_);
    db = testing_support::openTestDatabase(dir_ + "/agent.db");
    ASSERT_TRUE(db);
  }
  void TearDown() override {
    // The logger lets go of the descriptor before it is closed; otherwise a later log line could
    // go to a closed number, or to another file that has since been given the same number.
    setLogFd(-1);
    ::close(logFd_);
    // The database closes before its directory is deleted, so it does not still hold files there.
    db.reset();
    std::system(("rm -rf " + dir_).c_str());
  }

  // Opens the file anew on each call, so the text covers all that has reached it since SetUp.
  // Searches for a message therefore also see lines from earlier calls in the same test.
  std::string logText() {
    std::ifstream in(logPath_);
    std::stringstream ss;
    ss << in.rdbuf();
    return ss.str();
  }

  // A raw sample at a UTC text time; the other measures follow from cpu so rows can be told apart.
  void sample(const std::string& ts, double cpu, int64_t conns = 0, int64_t users = 0) {
    // With cpu 20 the row holds memory 21, rx 22 and tx 23, so a mixed-up column shows as a wrong
    // number.
    auto r = db->exec(
        "INSERT INTO system_metrics (timestamp, cpu_usage, memory_usage, rx_bandwidth, "
        "tx_bandwidth, active_connections, active_users) VALUES (?, ?, ?, ?, ?, ?, ?)",
        {ts, cpu, cpu + 1, cpu + 2, cpu + 3, conns, users});
    // A fatal assertion leaves only this helper. The calling test carries on, so its later checks
    // may fail as well.
    ASSERT_TRUE(r.has_value()) << r.error().message;
  }
  // Writes the same avg and max into all six measures. The table name is joined into the text
  // because SQL parameters can stand for values but not for table names.
  void bucketRow(const std::string& table, const std::string& ts, double avg, double max) {
    auto r = db->exec("INSERT INTO " + table +
                          " (timestamp, cpu_usage_avg, cpu_usage_max, memory_usage_avg, "
                          "memory_usage_max, rx_bandwidth_avg, rx_bandwidth_max, tx_bandwidth_avg, "
                          "tx_bandwidth_max, active_connections_avg, active_connections_max, "
                          "active_users_avg, active_users_max) "
                          "VALUES (?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?)",
                      {ts, avg, max, avg, max, avg, max, avg, max, avg, max, avg, max});
    ASSERT_TRUE(r.has_value()) << r.error().message;
  }

  // A selection of the bucket columns, enough to tell averages from maxima and one measure from
  // another.
  struct Bucket {
    std::string Timestamp;
    double CPUAvg, CPUMax, MemAvg, TxMax, ConnAvg, ConnMax;
    // Defaulting this operator also supplies ==, which EXPECT_EQ uses on whole rows. Doubles are
    // compared exactly, so expected values should be ones such as 2.5 that binary floating point
    // holds without rounding.
    auto operator<=>(const Bucket&) const = default;
  };
  std::vector<Bucket> buckets(const std::string& table) {
    std::vector<Bucket> out;
    // The select list follows the field order of Bucket, since the row is built by position.
    // Sorting the text timestamps is the same as sorting by time, because the format is
    // fixed-width and runs from year down to second.
    auto r = db->query(
        "SELECT timestamp, cpu_usage_avg, cpu_usage_max, memory_usage_avg, "
        "tx_bandwidth_max, active_connections_avg, active_connections_max FROM " +
            table + " ORDER BY timestamp",
        {}, [&](const SqlRow& row) {
          out.push_back({row.text(0), row.real(1), row.real(2), row.real(3), row.real(4),
                         row.real(5), row.real(6)});
          return true;
        });
    EXPECT_TRUE(r.has_value());
    return out;
  }
  // Works for raw, bucket and traffic tables alike, since it needs nothing but a timestamp column.
  std::vector<std::string> timestamps(const std::string& table) {
    std::vector<std::string> out;
    auto r = db->query("SELECT timestamp FROM " + table + " ORDER BY timestamp", {},
                       [&](const SqlRow& row) {
                         out.push_back(row.text(0));
                         return true;
                       });
    EXPECT_TRUE(r.has_value());
    return out;
  }

  std::string dir_, logPath_;
  // gtest calls TearDown even when SetUp stops at a fatal assertion. Starting at -1 means the
  // close there cannot hit a descriptor that belongs to something else.
  int logFd_ = -1;
  std::unique_ptr<Db> db;
};

// A UTC time in March 2025. The default day matches the 2025-03-01 samples used by the aggregation
// tests.
Time at(int hour, int minute, int second = 0, int day = 1) {
  return makeUTC(2025, 3, day, hour, minute, second);
}

TEST_F(MetricsRollupTest, FiveMinuteBucketOfTwoSamples) {
  sample("2025-03-01 14:10:05", 20, 2, 1);
  sample("2025-03-01 14:14:55", 40, 3, 2);
  ASSERT_TRUE(aggregate5MinuteMetrics(*db, at(14, 16)).has_value());
  auto rows = buckets("system_metrics_5min");
  ASSERT_EQ(rows.size(), 1u);
  // CPU averages (20 + 40) / 2 = 30 and memory (21 + 41) / 2 = 31; the tx maximum is 40 + 3 = 43.
  // Connections average 2.5, so the count must not be cut to a whole number when stored.
  EXPECT_EQ(rows[0], (Bucket{"2025-03-01 14:10:00", 30, 40, 31, 43, 2.5, 3}));
}

TEST_F(MetricsRollupTest, BucketBoundariesIncludingTheFirstTenMinutesOfAnHour) {
  sample("2025-03-01 14:03:59", 1);  // 14:00
  sample("2025-03-01 14:05:00", 2);  // 14:05
  sample("2025-03-01 14:07:31", 3);  // 14:05
  sample("2025-03-01 14:09:59", 4);  // 14:05
  sample("2025-03-01 14:10:00", 5);  // 14:10
  // The ten-minute window opens at 14:02, so the 14:03:59 sample is still inside it.
  ASSERT_TRUE(aggregate5MinuteMetrics(*db, at(14, 12)).has_value());
  auto rows = buckets("system_metrics_5min");
  ASSERT_EQ(rows.size(), 3u);
  EXPECT_EQ(rows[0].Timestamp, "2025-03-01 14:00:00");
  EXPECT_EQ(rows[0].CPUAvg, 1);
  // The bucket label must keep its leading zero, "14:05:00". The bucket holds 2, 3 and 4, which
  // average 3.
  EXPECT_EQ(rows[1].Timestamp, "2025-03-01 14:05:00");
  EXPECT_EQ(rows[1].CPUAvg, 3);
  EXPECT_EQ(rows[1].CPUMax, 4);
  EXPECT_EQ(rows[2].Timestamp, "2025-03-01 14:10:00");
}

TEST_F(MetricsRollupTest, EachRunLooksBackTenMinutesAndReplacesBucketsWhole) {
  // One sample a minute, at :30, from 13:50 to 14:16; the CPU figure is the minute.
  for (int m = 50; m < 60 + 17; ++m) {
    char ts[32];
    // m runs on past 60 to cross the hour: m = 50 gives 13:50:30 and m = 61 gives 14:01:30.
    std::snprintf(ts, sizeof ts, "2025-03-01 %02d:%02d:30", 13 + m / 60, m % 60);
    sample(ts, m % 60);
  }
  // The runs are five minutes apart with ten-minute windows, so neighbouring windows overlap and a
  // bucket can be written twice. The later write wins, even when its window covers less of the
  // bucket.
  for (int minute : {2, 7, 12, 17})
    ASSERT_TRUE(aggregate5MinuteMetrics(*db, at(14, minute)).has_value());
  auto rows = buckets("system_metrics_5min");
  ASSERT_EQ(rows.size(), 6u);
  // 13:50 written only by the 14:02 run (window from 13:52): samples 13:52 .. 13:54.
  EXPECT_EQ(rows[0].Timestamp, "2025-03-01 13:50:00");
  // The samples 52, 53 and 54 average 53; 50 and 51 lie before the window.
  EXPECT_EQ(rows[0].CPUAvg, 53);
  // 13:55 last written at 14:07 (window from 13:57).
  EXPECT_EQ(rows[1].CPUAvg, 58);
  // 14:00 last written at 14:12 (window from 14:02): samples 14:02 .. 14:04.
  EXPECT_EQ(rows[2], (Bucket{"2025-03-01 14:00:00", 3, 4, 4, 7, 0, 0}));
  // 14:05 last written at 14:17 (window from 14:07): samples 14:07 .. 14:09.
  EXPECT_EQ(rows[3].CPUAvg, 8);
  EXPECT_EQ(rows[4].Timestamp, "2025-03-01 14:10:00");
  // The 14:17 window opens at 14:07, before this bucket starts, so all five samples count: 10 to
  // 14 average 12.
  EXPECT_EQ(rows[4].CPUAvg, 12);
  EXPECT_EQ(rows[4].CPUMax, 14);
  EXPECT_EQ(rows[5].Timestamp, "2025-03-01 14:15:00");

  // A run whose window holds part of a bucket rewrites it from that part alone.
  ASSERT_TRUE(aggregate5MinuteMetrics(*db, at(14, 21)).has_value());  // window from 14:11
  rows = buckets("system_metrics_5min");
  // The 14:10:30 sample is still in the raw table but now lies before the window, so 11, 12, 13
  // and 14 give 12.5 where the earlier run gave 12.
  EXPECT_EQ(rows[4].CPUAvg, 12.5);  // 14:11 .. 14:14
  EXPECT_EQ(rows[4].CPUMax, 14);
}

TEST_F(MetricsRollupTest, HourlyRollupOfFiveMinuteRows) {
  bucketRow("system_metrics_5min", "2025-03-01 12:55:00", 90, 95);  // older than 2 hours at 15:00
  bucketRow("system_metrics_5min", "2025-03-01 13:00:00", 10, 50);
  bucketRow("system_metrics_5min", "2025-03-01 13:55:00", 20, 30);
  bucketRow("system_metrics_5min", "2025-03-01 14:00:00", 2.5, 3);
  bucketRow("system_metrics_5min", "2025-03-01 14:05:00", 3.5, 9);
  // The window opens at 13:00:00 and includes that instant, so the first row of hour 13 counts
  // while 12:55 yields no bucket.
  ASSERT_TRUE(aggregateHourlyMetrics(*db, at(15, 0)).has_value());
  auto rows = buckets("system_metrics_hourly");
  ASSERT_EQ(rows.size(), 2u);
  // The hourly average is the plain mean of the five-minute averages, (10 + 20) / 2 = 15, while
  // the maximum is the largest of their maxima, 50.
  EXPECT_EQ(rows[0], (Bucket{"2025-03-01 13:00:00", 15, 50, 15, 50, 15, 50}));
  EXPECT_EQ(rows[1], (Bucket{"2025-03-01 14:00:00", 3, 9, 3, 9, 3, 9}));

  // A later run sees only the 13:55 row of hour 13 and rewrites that hour from it.
  ASSERT_TRUE(aggregateHourlyMetrics(*db, at(15, 55)).has_value());
  rows = buckets("system_metrics_hourly");
  // Still two rows: the second run replaces hour 13 and does not add another row for it. Its
  // maximum drops from 50 to 30 because the 13:00 row is out of the window.
  ASSERT_EQ(rows.size(), 2u);
  EXPECT_EQ(rows[0].CPUAvg, 20);
  EXPECT_EQ(rows[0].CPUMax, 30);
}

// Each table gets a row exactly on its cutoff, which stays, and an older one, which goes. The
// cutoffs lie 24 hours, 7 days and 90 days before now.
TEST_F(MetricsRollupTest, CleanupKeepsEachTableToItsRetention) {
  Time now = at(12, 0, 0, 20);  // 2025-03-20 12:00:00
  sample("2025-03-19 11:59:59", 1);
  sample("2025-03-19 12:00:00", 2);  // exactly 24 hours: kept
  sample("2025-03-20 11:00:00", 3);
  bucketRow("system_metrics_5min", "2025-03-13 11:59:59", 1, 1);
  bucketRow("system_metrics_5min", "2025-03-13 12:00:00", 1, 1);
  bucketRow("system_metrics_hourly", "2024-12-20 11:00:00", 1, 1);
  bucketRow("system_metrics_hourly", "2024-12-20 12:00:00", 1, 1);
  ASSERT_TRUE(cleanupOldMetrics(*db, now).has_value());
  EXPECT_EQ(timestamps("system_metrics"),
            (std::vector<std::string>{"2025-03-19 12:00:00", "2025-03-20 11:00:00"}));
  EXPECT_EQ(timestamps("system_metrics_5min"), (std::vector<std::string>{"2025-03-13 12:00:00"}));
  EXPECT_EQ(timestamps("system_metrics_hourly"), (std::vector<std::string>{"2024-12-20 12:00:00"}));
}

TEST_F(MetricsRollupTest, CleanupStopsAtTheFirstFailure) {
  // Removing the middle table makes the second delete fail, which shows both what ran before it
  // and what did not run after it.
  ASSERT_TRUE(db->exec("DROP TABLE system_metrics_5min").has_value());
  sample("2020-01-01 00:00:00", 1);
  bucketRow("system_metrics_hourly", "2020-01-01 00:00:00", 1, 1);
  auto r = cleanupOldMetrics(*db, at(12, 0));
  ASSERT_FALSE(r.has_value());
  EXPECT_NE(r.error().message.find("no such table"), std::string::npos);
  EXPECT_NE(logText().find("Cleanup error: " + r.error().message), std::string::npos);
  // The raw delete came first and is not rolled back by the later failure.
  EXPECT_TRUE(timestamps("system_metrics").empty());
  EXPECT_EQ(timestamps("system_metrics_hourly").size(), 1u);  // the third statement did not run
}

TEST_F(MetricsRollupTest, TrafficCleanupDeletesRowsOlderThanSixMonths) {
  for (const char* ts : {"2024-09-19 23:59:59", "2024-09-20 12:00:01", "2025-03-01 00:00:00"}) {
    ASSERT_TRUE(
        db->exec("INSERT INTO traffic (uuid, domain, bytes, timestamp) VALUES ('k', 'd', 1, ?)",
                 {ts})
            .has_value());
  }
  // Six months are counted on the calendar, back to noon on 2024-09-20. A span of 180 days would
  // reach only to noon on 21 September and would delete the row at 12:00:01.
  ASSERT_TRUE(cleanupOldTraffic(*db, at(12, 0, 0, 20)).has_value());
  EXPECT_EQ(timestamps("traffic"),
            (std::vector<std::string>{"2024-09-20 12:00:01", "2025-03-01 00:00:00"}));
  std::string log = logText();
  EXPECT_NE(log.find("Starting traffic cleanup (6 months retention)..."), std::string::npos);
  EXPECT_NE(log.find("Traffic cleanup completed: 1 records deleted"), std::string::npos);
  EXPECT_EQ(log.find("VACUUM error"), std::string::npos);
}

TEST_F(MetricsRollupTest, AggregationFailuresAreLoggedAndReturned) {
  // The hourly case loses the table it writes to and the five-minute case below loses the one it
  // reads from, so a failure at either end is covered.
  ASSERT_TRUE(db->exec("DROP TABLE system_metrics_hourly").has_value());
  auto r = aggregateHourlyMetrics(*db, at(12, 0));
  ASSERT_FALSE(r.has_value());
  EXPECT_NE(logText().find("Hourly aggregation error: " + r.error().message), std::string::npos);
  ASSERT_TRUE(db->exec("DROP TABLE system_metrics").has_value());
  r = aggregate5MinuteMetrics(*db, at(12, 0));
  ASSERT_FALSE(r.has_value());
  EXPECT_NE(logText().find("5min aggregation error: " + r.error().message), std::string::npos);
}

TEST_F(MetricsRollupTest, CurrentMetricsIsTheNewestSample) {
  auto none = getCurrentMetrics(*db);
  ASSERT_FALSE(none.has_value());
  EXPECT_EQ(none.error().message, "sql: no rows in result set");

  sample("2025-03-01 14:05:07", 10, 4, 2);
  sample("2025-03-01 14:05:17", 20, 5, 3);
  // Inserted last but the oldest of the three, so picking the newest by insertion order would
  // return the wrong row.
  sample("2025-03-01 14:04:57", 30, 6, 4);
  auto cur = getCurrentMetrics(*db);
  ASSERT_TRUE(cur.has_value()) << cur.error().message;
  EXPECT_TRUE(cur->Timestamp.sameInstant(at(14, 5, 17)));
  EXPECT_EQ(cur->Timestamp.OffsetSeconds, 0);
  EXPECT_EQ(cur->CPUUsage, 20);
  EXPECT_EQ(cur->MemoryUsage, 21);
  EXPECT_EQ(cur->RxBandwidth, 22);
  EXPECT_EQ(cur->TxBandwidth, 23);
  EXPECT_EQ(cur->ActiveConnections, 5);
  EXPECT_EQ(cur->ActiveUsers, 3);
}

TEST_F(MetricsRollupTest, HistoryPeriodsReadTheirTablesOldestFirst) {
  Time now = at(12, 0, 0, 20);  // 2025-03-20 12:00:00
  // Raw: 30 minutes, 5 hours and 2 days ago (inserted out of order).
  sample("2025-03-20 07:00:00", 2);
  sample("2025-03-20 11:30:00", 1);
  sample("2025-03-18 12:00:00", 3);
  // Five-minute rows: 3 days and 8 days ago.
  bucketRow("system_metrics_5min", "2025-03-17 12:00:00", 4, 9);
  // Eight days old, so it must stay out of the 7d result.
  bucketRow("system_metrics_5min", "2025-03-12 12:00:00", 5, 9);
  // Hourly rows: 10, 40 and 100 days ago.
  bucketRow("system_metrics_hourly", "2025-03-10 12:00:00", 6, 9);
  bucketRow("system_metrics_hourly", "2025-02-08 12:00:00", 7, 9);
  bucketRow("system_metrics_hourly", "2024-12-10 12:00:00", 8, 9);

  // Uses EXPECT and an if because the fatal ASSERT macros return without a value, which a function
  // returning a vector cannot do.
  auto cpus = [&](std::string_view period) {
    std::vector<double> out;
    auto h = getMetricsHistory(*db, period, now);
    EXPECT_TRUE(h.has_value());
    if (h) {
      for (const SystemMetrics& m : *h) out.push_back(m.CPUUsage);
    }
    return out;
  };
  struct Case {
    std::string_view period;
    std::vector<double> want;
  };
  // Each period reads one table only: 7d gives the five-minute row 4 and not the raw sample 3,
  // though that is just two days old. For 24h the 07:00 sample precedes the 11:30 one, giving {2,
  // 1}. The bucket maxima are all 9, so reading a maximum column would show up at once.
  const Case cases[] = {
      {"1h", {1}},    {"24h", {2, 1}}, {"7d", {4}},
      {"30d", {6}},   {"90d", {7, 6}}, {"12h", {2, 1}},  // any other text is 24h
      {"1H", {2, 1}},                                    // matched case-sensitively
      {"", {2, 1}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.period));
    EXPECT_EQ(cpus(c.period), c.want);
  }
}

TEST_F(MetricsRollupTest, BucketHistoryReturnsAveragesWithWholeCounts) {
  Time now = at(12, 0, 0, 20);
  bucketRow("system_metrics_5min", "2025-03-19 10:00:00", 2.5, 9);
  bucketRow("system_metrics_5min", "2025-03-19 10:05:00", 2.4, 9);
  auto h = getMetricsHistory(*db, "7d", now);
  ASSERT_TRUE(h.has_value()) << h.error().message;
  ASSERT_EQ(h->size(), 2u);
  const SystemMetrics& m = (*h)[0];
  EXPECT_TRUE(m.Timestamp.sameInstant(makeUTC(2025, 3, 19, 10, 0, 0)));
  EXPECT_EQ(m.CPUUsage, 2.5);  // averages, not maxima
  EXPECT_EQ(m.TxBandwidth, 2.5);
  EXPECT_EQ(m.ActiveConnections, 3);  // 2.5 rounds to the nearest whole number, halves up
  EXPECT_EQ(m.ActiveUsers, 3);
  // 2.4 goes down to 2, so the conversion rounds and does not always go up.
  EXPECT_EQ((*h)[1].ActiveConnections, 2);

  // A period with no rows is an empty list, not an error.
  auto empty = getMetricsHistory(*db, "30d", now);
  // The 30d period reads the hourly table, which is empty here; the recent five-minute rows are
  // not used in its place.
  ASSERT_TRUE(empty.has_value());
  EXPECT_TRUE(empty->empty());
}

}  // namespace
}  // namespace kerv
