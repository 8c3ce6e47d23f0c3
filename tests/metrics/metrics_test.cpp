/*
 * The tests write small files laid out like /proc/stat, /proc/meminfo and the network class
 * directory, then compare the collectors' figures with hand-computed values. CPU and bandwidth are
 * differences from the reading kept in base_, and a successful collection replaces that reading,
 * so the order of writes and calls inside a test matters. Elapsed time is passed in or comes from
 * the manual runtime, so no test has to sleep. The connection counts use a planted cache, and one
 * test stores a sample in a real SQLite file.
 */
#include "metrics/metrics.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <cstdlib>
#include <fstream>
#include <memory>
#include <mutex>

#include "store/database.h"
#include "store/test_support.h"
#include "support/manual_runtime.h"
#include "tracking/stats.h"

namespace kerv {
namespace {

using namespace std::chrono_literals;

class MetricsTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // mkdtemp writes the final name over the X characters, so this must be a writable array and
    // not a pointer to a literal.
    char tmpl[] = "/tmp/metrics_test.XXXXXX";
    ASSERT_NE(mkdtemp(tmpl), nullptr);
    dir_ = tmpl;
    sources_.ProcStat = dir_ + "/stat";
    sources_.MemInfo = dir_ + "/meminfo";
    // Only this directory is created. The stat and meminfo files do not exist until a test writes
    // them.
    sources_.NetClassDir = dir_ + "/net";
    ::mkdir(sources_.NetClassDir.c_str(), 0755);
  }
  void TearDown() override {
    // The database is closed before its directory is deleted.
    db.reset();
    std::system(("rm -rf " + dir_).c_str());
  }

  static void write(const std::string& path, const std::string& text) {
    // The temporary stream closes at the end of the statement, so the text is on disk before a
    // collector opens the file.
    std::ofstream(path, std::ios::trunc) << text;
  }
  // A /proc/stat whose first line carries the five counters (and the usual trailing three).
  void writeStat(uint64_t user, uint64_t nice, uint64_t system, uint64_t idle, uint64_t iowait) {
    // The numbers after iowait and the cpu0 line are there to be ignored; neither may change the
    // figure.
    write(sources_.ProcStat, "cpu  " + std::to_string(user) + " " + std::to_string(nice) + " " +
                                 std::to_string(system) + " " + std::to_string(idle) + " " +
                                 std::to_string(iowait) + " 7 3 0 0 0\ncpu0 1 2 3 4 5 6 7 0 0 0\n");
  }
  // mkdir fails when the directory exists and the result is ignored, so calling this again for the
  // same interface just replaces its counters.
  void writeInterface(const std::string& iface, uint64_t rx, uint64_t tx) {
    std::string d = sources_.NetClassDir + "/" + iface;
    ::mkdir(d.c_str(), 0755);
    ::mkdir((d + "/statistics").c_str(), 0755);
    write(d + "/statistics/rx_bytes", std::to_string(rx) + "\n");
    write(d + "/statistics/tx_bytes", std::to_string(tx) + "\n");
  }

  std::string dir_;
  MetricsSources sources_;
  MetricsBaseline base_;
  ManualRuntime runtime_;
  // Opened only by the test that stores a sample; null in the others.
  std::unique_ptr<Db> db;
};

TEST_F(MetricsTest, CPUUsageFromTwoReadings) {
  struct Case {
    const char* name;
    CPUStat before, after;
    double want;
  };
  // Usage is the share of the counter growth that is not idle. In the first case user grows by 30,
  // system by 10 and idle by 60, so 40 of 100 is busy. With iowait going backwards the total grows
  // by 40 and idle by 50, which plain arithmetic would turn into -25; the result must be 0.
  const Case cases[] = {
      {"user 30 system 10 idle 60", {100, 5, 50, 1000, 20}, {130, 5, 60, 1060, 20}, 40},
      {"identical readings", {100, 5, 50, 1000, 20}, {100, 5, 50, 1000, 20}, 0},
      {"iowait counts as busy", {0, 0, 0, 0, 0}, {0, 0, 0, 75, 25}, 25},
      {"nice counts as busy", {0, 0, 0, 0, 0}, {0, 50, 0, 50, 0}, 50},
      // iowait may go backwards on Linux; the figure must stay inside 0..100.
      {"iowait going backwards", {10, 0, 10, 100, 50}, {20, 0, 10, 150, 30}, 0},
      {"counters reset to zero", {10, 0, 10, 100, 50}, {0, 0, 0, 0, 0}, 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // The baseline is set directly, so no case depends on the one before it.
    base_.CPU = c.before;
    writeStat(c.after.User, c.after.Nice, c.after.System, c.after.Idle, c.after.IOWait);
    double got = collectCPUUsage(base_, sources_.ProcStat);
    EXPECT_DOUBLE_EQ(got, c.want);
    // The new reading becomes the baseline even when the result is 0, so after a counter reset the
    // next sample starts from the new counters.
    EXPECT_EQ(base_.CPU.Idle, c.after.Idle);
    EXPECT_EQ(base_.CPU.IOWait, c.after.IOWait);
  }
}

TEST_F(MetricsTest, ReadCPUStatFirstLineOnly) {
  struct Case {
    const char* name;
    const char* text;
    CPUStat want;
  };
  // The label and five numbers are the minimum. A shorter first line, or one with another label,
  // gives all zeros, and the valid line after it is not used instead. A negative number counts as
  // 0 and does not wrap around in the unsigned field.
  const Case cases[] = {
      {"usual line", "cpu  1 2 3 4 5 6 7 8 9 10\n", {1, 2, 3, 4, 5}},
      {"exactly six fields, no newline", "cpu 1 2 3 4 5", {1, 2, 3, 4, 5}},
      {"field that does not parse counts 0", "cpu 1 x 3 -4 5\n", {1, 0, 3, 0, 5}},
      {"too few fields", "cpu 1 2 3 4\ncpu 9 9 9 9 9 9\n", {}},
      {"first field not exactly cpu", "cpu0 1 2 3 4 5 6\ncpu 9 9 9 9 9\n", {}},
      {"empty file", "", {}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    write(sources_.ProcStat, c.text);
    auto got = readCPUStat(sources_.ProcStat);
    // Malformed and empty files still give a value; the error result is for a file that cannot be
    // opened.
    ASSERT_TRUE(got.has_value()) << got.error().message;
    EXPECT_EQ(got->User, c.want.User);
    EXPECT_EQ(got->Nice, c.want.Nice);
    EXPECT_EQ(got->System, c.want.System);
    EXPECT_EQ(got->Idle, c.want.Idle);
    EXPECT_EQ(got->IOWait, c.want.IOWait);
  }
}

TEST_F(MetricsTest, UnreadableProcStatGivesZeroAndKeepsBaseline) {
  auto r = readCPUStat(dir_ + "/missing");
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(r.error().message, "open " + dir_ + "/missing: no such file or directory");

  base_.CPU = {100, 0, 0, 100, 0};
  EXPECT_EQ(collectCPUUsage(base_, dir_ + "/missing"), 0);
  // A failed reading must not overwrite the baseline, or the next good one would be measured from
  // zeros.
  EXPECT_EQ(base_.CPU.User, 100u);
}

TEST_F(MetricsTest, MemoryUsage) {
  struct Case {
    const char* name;
    std::string text;
    double want;
  };
  // The figure is (total - available) / total: 6000000 of 8000000 is 75. A missing MemAvailable
  // counts as 0 and gives 100, while a missing MemTotal gives 0 because there is nothing to divide
  // by. A label without a value must not count as found. In the last case the later total would
  // have made it 87.5.
  const Case cases[] = {
      {"75 percent", "MemTotal:        8000000 kB\nMemFree: 100 kB\nMemAvailable:    2000000 kB\n",
       75},
      {"short lines skipped", "\nMemTotal:\nMemTotal: 1000 kB\nMemAvailable: 250 kB\n", 75},
      {"no MemAvailable line", "MemTotal: 1000 kB\nMemFree: 900 kB\n", 100},
      {"no MemTotal line", "MemAvailable: 250 kB\n", 0},
      {"names must match exactly", "memtotal: 1000 kB\nMemAvailable: 250 kB\n", 0},
      // Reading stops once both are known: a later line cannot change the figure.
      {"stops after both", "MemTotal: 1000 kB\nMemAvailable: 500 kB\nMemTotal: 4000 kB\n", 50},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    write(sources_.MemInfo, c.text);
    EXPECT_DOUBLE_EQ(collectMemoryUsage(sources_.MemInfo), c.want);
  }
  EXPECT_EQ(collectMemoryUsage(dir_ + "/missing"), 0);
}

TEST_F(MetricsTest, MemInfoWithALineAcrossReadBoundaries) {
  // Lines straddling the 4 KiB reads must still be recognised.
  std::string text(5000, 'x');
  // The x line covers byte 4096 and the y line, from 5019 to 9108, covers byte 8192, so both
  // wanted lines follow one that was cut by a read. 900 of 1000 kB in use gives 90.
  text += "\nMemTotal: 1000 kB\n" + std::string(4090, 'y') + "\nMemAvailable: 100 kB\n";
  write(sources_.MemInfo, text);
  EXPECT_DOUBLE_EQ(collectMemoryUsage(sources_.MemInfo), 90);
}

TEST_F(MetricsTest, ReadNetworkStats) {
  writeInterface("eth0", 12345, 678);
  auto r = readNetworkStats("eth0", sources_.NetClassDir);
  ASSERT_TRUE(r.has_value());
  EXPECT_EQ(r->Rx, 12345u);
  EXPECT_EQ(r->Tx, 678u);

  write(sources_.NetClassDir + "/eth0/statistics/rx_bytes", "  garbage \n");
  r = readNetworkStats("eth0", sources_.NetClassDir);
  ASSERT_TRUE(r.has_value());
  // Text that is not a number reads as 0 without failing the call, and the other counter is still
  // read.
  EXPECT_EQ(r->Rx, 0u);
  EXPECT_EQ(r->Tx, 678u);

  r = readNetworkStats("ens3", sources_.NetClassDir);
  // A missing file, unlike a garbled one, is an error, and its message names the path.
  ASSERT_FALSE(r.has_value());
  EXPECT_NE(r.error().message.find("ens3/statistics/rx_bytes: no such file or directory"),
            std::string::npos);
}

TEST_F(MetricsTest, ThroughputInMegabitsPerSecond) {
  writeInterface("eth0", 1000, 2000);
  takeMetricsBaselines(base_, sources_, runtime_);
  EXPECT_EQ(base_.NetInterface, "eth0");
  // 12500000 bytes are 100 million bits, over 10 s that is 10 Mbit/s; 2500000 bytes give 2.
  writeInterface("eth0", 1000 + 12500000, 2000 + 2500000);
  Throughput t = collectNetworkBandwidth(base_, 10s, sources_.NetClassDir);
  EXPECT_DOUBLE_EQ(t.Rx, 10);
  EXPECT_DOUBLE_EQ(t.Tx, 2);
  // The baseline holds the absolute counter, 1000 + 12500000, and not the difference.
  EXPECT_EQ(base_.NetRx, 12501000u);

  // No time passed: nothing to divide by, but the counters still move on.
  writeInterface("eth0", 20000000, 3000000);
  t = collectNetworkBandwidth(base_, 0s, sources_.NetClassDir);
  EXPECT_EQ(t.Rx, 0);
  EXPECT_EQ(t.Tx, 0);
  EXPECT_EQ(base_.NetRx, 20000000u);

  // An interface reset (counter going backwards) is no traffic, not an unsigned wrap-around.
  writeInterface("eth0", 500, 3000000 + 1250000);
  t = collectNetworkBandwidth(base_, 5s, sources_.NetClassDir);
  EXPECT_EQ(t.Rx, 0);
  EXPECT_DOUBLE_EQ(t.Tx, 2);
}

TEST_F(MetricsTest, InterfaceOtherThanEth0HasASoundFirstSample) {
  // The node's interface is ens5 with plenty counted since boot: the baseline must come from it,
  // or the first sample would report every byte since boot as ten seconds of traffic.
  writeInterface("ens5", 900000000000, 800000000000);
  // Measured from zero, the receive counter alone would show as 720000 Mbit/s in the first sample.
  takeMetricsBaselines(base_, sources_, runtime_);
  EXPECT_EQ(base_.NetInterface, "ens5");
  writeInterface("ens5", 900000000000 + 12500000, 800000000000);
  Throughput t = collectNetworkBandwidth(base_, 10s, sources_.NetClassDir);
  EXPECT_DOUBLE_EQ(t.Rx, 10);
  EXPECT_EQ(t.Tx, 0);
}

TEST_F(MetricsTest, InterfaceOrderAndMissingInterfaces) {
  // None of the four: zeros every time, previous counters untouched.
  writeInterface("wlan0", 100, 100);
  // wlan0 exists but is not a name the collector looks for, so no interface is chosen.
  takeMetricsBaselines(base_, sources_, runtime_);
  EXPECT_EQ(base_.NetInterface, "");
  // A value other than zero is planted so that an untouched counter can be told from one that was
  // cleared.
  base_.NetRx = 42;
  Throughput t = collectNetworkBandwidth(base_, 10s, sources_.NetClassDir);
  EXPECT_EQ(t.Rx, 0);
  EXPECT_EQ(t.Tx, 0);
  EXPECT_EQ(base_.NetRx, 42u);

  // An interface appearing later starts a baseline: its first reading reports nothing.
  writeInterface("enp0s3", 5000000000, 5000000000);
  t = collectNetworkBandwidth(base_, 10s, sources_.NetClassDir);
  EXPECT_EQ(t.Rx, 0);
  EXPECT_EQ(base_.NetInterface, "enp0s3");
  // 5000000000 does not fit in 32 bits, so this also checks that the counter keeps its full width.
  EXPECT_EQ(base_.NetRx, 5000000000u);

  // eth0 comes first in the order; switching interfaces also restarts the baseline.
  writeInterface("eth0", 10, 10);
  t = collectNetworkBandwidth(base_, 10s, sources_.NetClassDir);
  EXPECT_EQ(t.Rx, 0);
  EXPECT_EQ(base_.NetInterface, "eth0");
  // The first reading of eth0 was 10, so this adds 1250000 bytes in one second, which is 10
  // Mbit/s.
  writeInterface("eth0", 10 + 1250000, 10);
  t = collectNetworkBandwidth(base_, 1s, sources_.NetClassDir);
  EXPECT_DOUBLE_EQ(t.Rx, 10);
}

TEST_F(MetricsTest, ActiveConnectionsCountRecentCacheEntries) {
  Time now = makeUTC(2025, 3, 1, 14, 0, 0);
  TrafficCache cache;
  auto put = [&](const std::string& id, const std::string& uuid, int ageSeconds) {
    cache.plant(id, {uuid, 0, addSeconds(now, -ageSeconds)});
  };
  put("1", "key-a", 5);
  put("2", "key-a", 5);
  put("3", "key-b", 5);
  // The poller refreshes every 120 s, so a sample late in its cycle still sees the last poll.
  put("4", "key-c", 16);
  put("5", "key-c", 134);
  put("6", "key-d", 135);  // exactly at the cut-off: not strictly after it
  put("7", "key-e", 136);
  // Entries 1 to 5 are younger than 135 s and count as connections. They belong to key-a, key-b
  // and key-c, and a key with several connections is one user, hence 5 and 3.
  ActiveCounts c = collectActiveConnections(cache, now);
  EXPECT_EQ(c.Connections, 5);
  EXPECT_EQ(c.Users, 3);

  TrafficCache empty;
  c = collectActiveConnections(empty, now);
  EXPECT_EQ(c.Connections, 0);
  EXPECT_EQ(c.Users, 0);
}

TEST_F(MetricsTest, SampleIsStoredInSQLiteFormInUTC) {
  ASSERT_TRUE((db = testing_support::openTestDatabase(dir_ + "/agent.db")));
  // 14:05:07.8 UTC, shown in a +03:00 zone: stored as UTC, fraction dropped.
  Time t = makeUTC(2025, 3, 1, 17, 5, 7, 800000000);
  // Taking off three hours makes the instant 14:05:07.8 UTC, and the offset puts the wall clock
  // back at 17:05. Storing the wall clock by mistake would show as 17 in the text.
  t.UnixSeconds -= 3 * 3600;
  t.OffsetSeconds = 3 * 3600;
  t.ZoneName = "MSK";
  // The two counts differ, so swapped columns would be noticed.
  SystemMetrics m{t, 12.5, 75, 1.25, 0.5, 3, 2};
  ASSERT_TRUE(saveSystemMetrics(*db, m).has_value());

  std::string stored;
  double cpu = 0;
  int64_t conns = 0, users = 0;
  auto r =
      db->query("SELECT timestamp, cpu_usage, active_connections, active_users FROM system_metrics",
                {}, [&](const SqlRow& row) {
                  stored = row.text(0);
                  cpu = row.real(1);
                  conns = row.integer(2);
                  users = row.integer(3);
                  return true;
                });
  ASSERT_TRUE(r.has_value());
  EXPECT_EQ(stored, "2025-03-01 14:05:07");
  EXPECT_EQ(cpu, 12.5);
  EXPECT_EQ(conns, 3);
  EXPECT_EQ(users, 2);
}

TEST_F(MetricsTest, CollectSystemMetricsFillsEveryField) {
  writeStat(100, 0, 100, 800, 0);
  write(sources_.MemInfo, "MemTotal: 8000000 kB\nMemAvailable: 2000000 kB\n");
  writeInterface("eth0", 0, 0);
  takeMetricsBaselines(base_, sources_, runtime_);
  // Against the baseline the counters grow by 100, of which 60 are idle, so usage is 40.
  writeStat(130, 0, 110, 860, 0);
  writeInterface("eth0", 125000, 0);
  // The clock moves between the baseline and the collection, and this is the time the bandwidth is
  // divided by: 1000000 bits over 8 s is 0.125 Mbit/s.
  runtime_.advance(8s);
  TrafficCache cache;
  cache.plant("1", {"key-a", 0, runtime_.now()});
  // The manual clock stands still unless advanced, so the sample's timestamp must equal this
  // instant exactly.
  Time before = runtime_.now();
  SystemMetrics m = collectSystemMetrics(cache, base_, sources_, runtime_);
  EXPECT_DOUBLE_EQ(m.CPUUsage, 40);
  EXPECT_DOUBLE_EQ(m.MemoryUsage, 75);
  EXPECT_DOUBLE_EQ(m.RxBandwidth, 0.125);  // a megabit over the runtime's 8 s
  EXPECT_EQ(m.TxBandwidth, 0);
  EXPECT_EQ(m.ActiveConnections, 1);
  EXPECT_EQ(m.ActiveUsers, 1);
  EXPECT_TRUE(m.Timestamp.sameInstant(before));
  // The full collection moves the baseline on too, so the next sample covers only what follows.
  EXPECT_EQ(base_.CPU.User, 130u);
}

}  // namespace
}  // namespace kerv
