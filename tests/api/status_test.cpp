/*
 * Calls the health, info and metrics handlers directly, with no server in between, and compares
 * their JSON answers, often byte for byte. The fixture gives each test a temporary directory with
 * a new database, a log file and a bin directory that becomes the whole PATH, so a systemctl
 * lookup finds the test's script or nothing. To make a query fail, tests drop its table: health
 * and info then still answer 200 with a 0, while the metrics handlers answer 500.
 */
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <fstream>
#include <optional>
#include <regex>

#include "api/api.h"
#include "api/test_support.h"
#include "metrics/metrics.h"
#include "store/config.h"
#include "store/database.h"
#include "support/log.h"

namespace kerv {
namespace {

class ApiStatusTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // mkdtemp writes the chosen name over the X's, so the template has to be a writable array.
    char tmpl[] = "/tmp/api_status_test.XXXXXX";
    ASSERT_NE(mkdtemp(tmpl), nullptr);
    dir_ = tmpl;
    savedPath_ = std::getenv("PATH") ? std::getenv("PATH") : "";
    binDir_ = dir_ + "/bin";
    ::mkdir(binDir_.c_str(), 0755);
    ::setenv("PATH", binDir_.c_str(), 1);
    logFd_ = ::open((dir_ + "/log.txt").c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
    setLogFd(logFd_);
    // Built here and not with the fixture because the database path is known only once the
    // directory exists.
    agent.emplace(dir_ + "/agent.db");
    ASSERT_TRUE(agent->db);
    Config c;
    c.Vantor.ServerID = "srv-<1>";
    c.SingBox.ServerIP = "203.0.113.9";
    agent->config.replace(c);
  }
  // The order matters: PATH comes back first because the shell has to find rm, the logger leaves
  // the descriptor before it is closed, and the agent lets go of its database before the directory
  // is deleted.
  void TearDown() override {
    ::setenv("PATH", savedPath_.c_str(), 1);
    setLogFd(-1);
    ::close(logFd_);
    agent.reset();
    std::system(("rm -rf " + dir_).c_str());
  }

  // A systemctl on PATH that prints text and exits with status.
  void fakeSystemctl(const std::string& text, int status) {
    std::string path = binDir_ + "/systemctl";
    // Arguments other than is-active sing-box end in exit 99 with no output. The text becomes
    // printf's format, so a backslash and n in it print a newline, and a percent sign or single
    // quote would not come through as written.
    std::ofstream(path) << "#!/bin/sh\n[ \"$1 $2\" = \"is-active sing-box\" ] || exit 99\nprintf '"
                        << text << "'\nexit " << status << "\n";
    ::chmod(path.c_str(), 0755);
  }
  void exec(const std::string& sql) {
    auto r = agent->db->exec(sql);
    ASSERT_TRUE(r.has_value()) << r.error().message;
  }

  std::string dir_, binDir_, savedPath_;
  int logFd_ = -1;
  std::optional<testing_support::TestAgent> agent;
};

ApiRequest request(std::vector<std::pair<std::string, std::string>> query = {}) {
  ApiRequest r;
  r.Method = "GET";
  r.Query = std::move(query);
  return r;
}

// The body with its "server_time" value cut out (checked separately).
std::string withoutServerTime(const std::string& body, std::string* serverTime) {
  std::smatch m;
  // The raw string needs its own delimiter because the pattern itself contains a closing
  // parenthesis followed by a quote.
  static const std::regex re(R"re("server_time":"([^"]*)")re");
  // Without a match serverTime stays as it was and the body comes back uncut, so the caller's
  // comparison fails and shows it.
  if (!std::regex_search(body, m, re)) return body;
  *serverTime = m[1];
  return m.prefix().str() + "\"server_time\":\"\"" + m.suffix().str();
}

TEST_F(ApiStatusTest, HealthIsAlwaysHealthyWhateverSingBoxSays) {
  exec("INSERT INTO users (uuid, is_active) VALUES ('a', 1), ('b', 1), ('c', 0)");
  struct Case {
    const char* name;
    std::string output;
    int status;  // -1: no systemctl at all
    std::string want;
  };
  const Case cases[] = {
      {"running", "active\\n", 0, "active"},
      {"stopped: non-zero exit, state taken all the same", "inactive\\n", 3, "inactive"},
      {"failed, surrounding blanks trimmed", "  failed \\n\\n", 3, "failed"},
      {"systemctl missing", "", -1, ""},
  };
  // The previous case's script is removed first; with status -1 none takes its place, and sing_box
  // must be empty.
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    ::unlink((binDir_ + "/systemctl").c_str());
    if (c.status >= 0) fakeSystemctl(c.output, c.status);
    ApiResponse r = healthCheckHandler(agent->api, request());
    EXPECT_EQ(r.Status, 200);
    EXPECT_EQ(r.ContentType, kJsonContentType);
    std::string serverTime;
    EXPECT_EQ(withoutServerTime(r.Body, &serverTime),
              R"({"active_users":2,"server_id":"srv-\u003c1\u003e",)"
              R"("server_time":"","sing_box":")" +
                  c.want + R"(","status":"healthy"})");
    // Local time in RFC 3339 without a fraction.
    EXPECT_TRUE(std::regex_match(serverTime,
                                 std::regex(R"(\d{4}-\d\d-\d\dT\d\d:\d\d:\d\d(Z|[+-]\d\d:\d\d))")))
        << serverTime;
  }
}

TEST_F(ApiStatusTest, HealthCountsZeroWhenTheQueryFails) {
  fakeSystemctl("active", 0);
  exec("DROP TABLE users");
  ApiResponse r = healthCheckHandler(agent->api, request());
  EXPECT_EQ(r.Status, 200);
  EXPECT_NE(r.Body.find(R"("active_users":0,)"), std::string::npos) << r.Body;
}

TEST_F(ApiStatusTest, InfoOnEmptyAndFilledDatabase) {
  ApiResponse r = getServerInfoHandler(agent->api, request());
  EXPECT_EQ(r.Status, 200);
  EXPECT_EQ(r.ContentType, kJsonContentType);
  EXPECT_EQ(r.Body,
            R"({"server_id":"srv-\u003c1\u003e","server_ip":"203.0.113.9","stats":{"TotalUsers":0,)"
            R"("ActiveUsers":0,"TotalTraffic":0,"UniqueRouters":0},"version":"1.1.0"})");

  exec("INSERT INTO users (uuid, is_active) VALUES ('a', 1), ('b', 0), ('c', 1)");
  // 5000000000 does not fit in 32 bits, so the total of 5000000007 needs a 64-bit sum; z has no
  // row in users and its 7 bytes count all the same.
  exec("INSERT INTO traffic (uuid, domain, bytes) VALUES ('a', 'x', 5000000000), ('z', 'y', 7)");
  exec("INSERT INTO routers (id, name) VALUES ('r1', 'one'), ('r2', 'two')");
  r = getServerInfoHandler(agent->api, request());
  EXPECT_NE(r.Body.find(R"("stats":{"TotalUsers":3,"ActiveUsers":2,"TotalTraffic":5000000007,)"
                        R"("UniqueRouters":2})"),
            std::string::npos)
      << r.Body;

  // A failing query leaves its own figure at 0 and the answer at 200.
  exec("DROP TABLE routers");
  r = getServerInfoHandler(agent->api, request());
  EXPECT_EQ(r.Status, 200);
  EXPECT_NE(r.Body.find(R"("UniqueRouters":0})"), std::string::npos) << r.Body;
}

TEST_F(ApiStatusTest, CurrentMetricsBeforeAndAfterTheFirstSample) {
  ApiResponse r = getCurrentMetricsHandler(agent->api, request());
  EXPECT_EQ(r.Status, 500);
  EXPECT_EQ(r.Body, R"({"error":"sql: no rows in result set"})");

  // The values after the time are CPU, memory, rx, tx, connections and users, as the expected body
  // shows. The fraction of 0.8 seconds is dropped and not rounded: 14:05:07.8 appears as
  // 14:05:07Z.
  SystemMetrics m{makeUTC(2025, 3, 1, 14, 5, 7, 800000000), 33.33333333333333, 75, 10, 0.5, 3, 2};
  ASSERT_TRUE(saveSystemMetrics(*agent->db, m).has_value());
  r = getCurrentMetricsHandler(agent->api, request());
  EXPECT_EQ(r.Status, 200);
  EXPECT_EQ(r.ContentType, kJsonContentType);
  EXPECT_EQ(r.Body, R"({"active_connections":3,"active_users":2,"cpu_usage":33.33333333333333,)"
                    R"("memory_usage":75,"rx_bandwidth":10,"timestamp":"2025-03-01T14:05:07Z",)"
                    R"("tx_bandwidth":0.5})");
}

TEST_F(ApiStatusTest, HistoryPeriodsAndTheEmptyAnswer) {
  // No sample yet: the list is null.
  ApiResponse r = getMetricsHistoryHandler(agent->api, request());
  EXPECT_EQ(r.Status, 200);
  EXPECT_EQ(r.Body, R"({"metrics":null})");

  Time now = timeNow();
  // Ten minutes old, so inside 1h; the next sample, five hours old, is inside 24h but not 1h. The
  // newer one is saved first, so getting CPU values 7 and then 1 shows that the order comes from
  // the timestamps and not from insertion.
  SystemMetrics recent{addSeconds(now, -600), 1, 2, 3, 4, 5, 6};
  SystemMetrics older{addSeconds(now, -5 * 3600), 7, 8, 9, 10, 11, 12};
  ASSERT_TRUE(saveSystemMetrics(*agent->db, recent).has_value());
  ASSERT_TRUE(saveSystemMetrics(*agent->db, older).has_value());
  auto cpus = [](const std::string& body) {
    std::vector<std::string> out;
    static const std::regex re(R"re("cpu_usage":([0-9.]+))re");
    for (auto it = std::sregex_iterator(body.begin(), body.end(), re); it != std::sregex_iterator();
         ++it) {
      out.push_back((*it)[1]);
    }
    return out;
  };
  struct Case {
    std::vector<std::pair<std::string, std::string>> query;
    std::vector<std::string> want;
  };
  const Case cases[] = {
      {{}, {"7", "1"}},  // default 24h, oldest first
      {{{"period", "1h"}}, {"1"}},
      {{{"period", "12h"}}, {"7", "1"}},               // unknown text: 24h
      {{{"period", ""}}, {"7", "1"}},                  // present but empty: unknown text
      {{{"period", "1h"}, {"period", "24h"}}, {"1"}},  // the first value counts
  };
  for (const Case& c : cases) {
    ApiResponse h = getMetricsHistoryHandler(agent->api, request(c.query));
    EXPECT_EQ(h.Status, 200);
    EXPECT_EQ(cpus(h.Body), c.want) << h.Body;
  }
  // Both samples are less than seven days old, yet the answer expected for 7d holds neither.
  EXPECT_EQ(getMetricsHistoryHandler(agent->api, request({{"period", "7d"}})).Body,
            R"({"metrics":null})");

  ApiResponse one = getMetricsHistoryHandler(agent->api, request({{"period", "1h"}}));
  EXPECT_EQ(one.Body, R"({"metrics":[{"active_connections":5,"active_users":6,"cpu_usage":1,)"
                      R"("memory_usage":2,"rx_bandwidth":3,"timestamp":")" +
                          formatRFC3339Seconds(toUTC(addSeconds(now, -600))) +
                          R"(","tx_bandwidth":4}]})");
}

TEST_F(ApiStatusTest, MetricsFailuresAnswer500WithTheErrorText) {
  exec("DROP TABLE system_metrics");
  ApiResponse r = getMetricsHistoryHandler(agent->api, request());
  EXPECT_EQ(r.Status, 500);
  EXPECT_NE(r.Body.find(R"({"error":")"), std::string::npos);
  EXPECT_NE(r.Body.find("no such table"), std::string::npos) << r.Body;
  // A missing table and an empty one both give 500 here; the text tells them apart, as an empty
  // one says there are no rows.
  r = getCurrentMetricsHandler(agent->api, request());
  EXPECT_EQ(r.Status, 500);
  EXPECT_NE(r.Body.find("no such table"), std::string::npos) << r.Body;
}

}  // namespace
}  // namespace kerv
