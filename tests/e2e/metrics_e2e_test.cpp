// The metrics worker and the status endpoints, seen from outside: the real agent with a fake
// systemctl, asked over HTTP.
#include <gtest/gtest.h>
#include <signal.h>

#include <regex>

#include "harness.h"
#include "support/timefmt.h"

namespace kerv::e2e {
namespace {

// Runs the real agent against a fake `systemctl` and checks its JSON answers over HTTP. The
// fixture gives each test its own directory, fake programs and port, and `startAgent` returns only
// after waiting for the collector's log line and for an HTTP answer, so tests can query at once.
// Fake `systemctl` answers that the first request depends on are set before that call. Each test
// ends by sending SIGTERM and expecting exit status 0.
class MetricsE2ETest : public ::testing::Test {
 protected:
  void SetUp() override {
    root_ = makeTempDir("metrics-e2e");
    bin_ = makeFakeBin(root_);
    port_ = freePort();
  }
  std::unique_ptr<AgentProcess> startAgent() {
    auto agent = std::make_unique<AgentProcess>(AgentOptions{
        .ConfigYAML = basicConfigYAML(port_, root_ + "/kerv.db", bin_.Dir + "/sing-box"),
        .FakeBinDir = bin_.Dir});
    // EXPECT rather than ASSERT, since gtest's fatal assertions return without a value and this
    // function must return the agent.
    EXPECT_TRUE(agent->waitForLog("Starting system metrics collector...")) << agent->log();
    // Any HTTP answer will do, whatever its status: this only shows that the port is being served.
    EXPECT_TRUE(waitUntil([&] { return agentClient(port_).Get("/check") != nullptr; }));
    return agent;
  }

  std::string root_;
  FakeBin bin_;
  int port_ = 0;
};

// Collects the stamps in the order the body lists them; a body such as {"metrics":null} gives an
// empty vector, which the polling below counts as no samples yet.
std::vector<std::string> timestampsOf(const std::string& body) {
  std::vector<std::string> out;
  static const std::regex re(R"re("timestamp":"([^"]+)")re");
  for (auto it = std::sregex_iterator(body.begin(), body.end(), re); it != std::sregex_iterator();
       ++it) {
    out.push_back((*it)[1]);
  }
  return out;
}

TEST_F(MetricsE2ETest, HealthAndInfoAnswerWhateverSingBoxsState) {
  bin_.setOutput("systemctl", "inactive\n", "is-active");
  bin_.setExit("systemctl", 3, "is-active");
  auto agent = startAgent();
  auto client = agentClient(port_);

  auto health = client.Get("/api/health");
  ASSERT_TRUE(health);
  EXPECT_EQ(health->status, 200);
  EXPECT_EQ(health->get_header_value("Content-Type"), "application/json; charset=utf-8");
  // A full match, so an extra, missing or reordered field fails; only the clock value is left
  // open, by its character set.
  EXPECT_TRUE(std::regex_match(health->body,
                               std::regex(R"re(\{"active_users":0,"server_id":"e2e-node",)re"
                                          R"re("server_time":"[-0-9T:Z+]+",)re"
                                          R"re("sing_box":"inactive","status":"healthy"\})re")))
      << health->body;
  EXPECT_TRUE(bin_.waitForCall("systemctl", "is-active sing-box"));

  // Changed while the agent runs: the next answer must show the new state without a restart.
  bin_.setOutput("systemctl", "active\n", "is-active");
  bin_.setExit("systemctl", 0, "is-active");
  health = client.Get("/api/health");
  ASSERT_TRUE(health);
  EXPECT_NE(health->body.find(R"("sing_box":"active","status":"healthy")"), std::string::npos)
      << health->body;

  auto info = client.Get("/api/info");
  ASSERT_TRUE(info);
  EXPECT_EQ(info->status, 200);
  EXPECT_EQ(info->body,
            R"({"server_id":"e2e-node","server_ip":"127.0.0.1","stats":{"TotalUsers":0,)"
            R"("ActiveUsers":0,"TotalTraffic":0,"UniqueRouters":0},"version":"1.1.0"})");

  agent->sendSignal(SIGTERM);
  EXPECT_EQ(agent->waitExit(), 0);
}

TEST_F(MetricsE2ETest, SamplesEveryTenSecondsAndServesThem) {
  auto agent = startAgent();
  auto client = agentClient(port_);

  // Before the first sample (due ten seconds after start).
  auto current = client.Get("/api/metrics/current");
  ASSERT_TRUE(current);
  EXPECT_EQ(current->status, 500);
  EXPECT_EQ(current->body, R"({"error":"sql: no rows in result set"})");
  auto history = client.Get("/api/metrics/history");
  ASSERT_TRUE(history);
  EXPECT_EQ(history->status, 200);
  EXPECT_EQ(history->body, R"({"metrics":null})");

  // Two samples arrive about ten seconds apart.
  std::vector<std::string> stamps;
  // Samples are due about 10 s and 20 s after the start, so 35 s leaves some 15 s of slack. The
  // last poll's stamps stay in `stamps` for the checks below.
  ASSERT_TRUE(waitUntil(
      [&] {
        auto h = client.Get("/api/metrics/history?period=1h");
        stamps = h ? timestampsOf(h->body) : std::vector<std::string>{};
        return stamps.size() >= 2;
      },
      35s))
      << agent->log();
  auto first = parseRFC3339(stamps[0]);
  auto second = parseRFC3339(stamps[1]);
  ASSERT_TRUE(first && second) << stamps[0] << " " << stamps[1];
  // Also checks the order, oldest first: newest first would make the gap negative. A first sample
  // taken 2 s late, at 12 instead of 10, with the second at 20, gives 8 and still passes.
  int64_t gap = second->UnixSeconds - first->UnixSeconds;
  // The ticks keep a ten-second grid; a sample taken late on a busy machine moves its own stamp
  // only.
  EXPECT_GE(gap, 8);
  EXPECT_LE(gap, 15);

  current = client.Get("/api/metrics/current");
  ASSERT_TRUE(current);
  EXPECT_EQ(current->status, 200);
  // Sound figures: percentages within 0..100, no connections without a traffic poll.
  std::smatch m;
  // `m` points into `current->body`, so `current` must not be reassigned while the groups are
  // read.
  ASSERT_TRUE(std::regex_match(
      current->body, m,
      std::regex(R"re(\{"active_connections":0,"active_users":0,"cpu_usage":([0-9.e+-]+),)re"
                 R"re("memory_usage":([0-9.e+-]+),"rx_bandwidth":([0-9.e+-]+),)re"
                 R"re("timestamp":"([^"]+)","tx_bandwidth":([0-9.e+-]+)\})re")))
      << current->body;
  // Groups 1 and 2 are CPU and memory; 3 and 5 are the bandwidths, which have no upper bound to
  // check.
  for (int i : {1, 2}) {
    double v = std::stod(m[i]);
    EXPECT_GE(v, 0);
    EXPECT_LE(v, 100);
  }
  EXPECT_GT(std::stod(m[2]), 0) << "memory in use on a running machine";
  EXPECT_TRUE(m[4].str().ends_with("Z"));
  EXPECT_GE(std::stod(m[3]), 0);
  EXPECT_GE(std::stod(m[5]), 0);

  // The five-minute table is still empty: "7d" answers null, an unknown period the raw samples.
  auto week = client.Get("/api/metrics/history?period=7d");
  ASSERT_TRUE(week);
  EXPECT_EQ(week->body, R"({"metrics":null})");
  auto unknown = client.Get("/api/metrics/history?period=12h");
  ASSERT_TRUE(unknown);
  // At least two, as further samples may have arrived since the poll above.
  EXPECT_GE(timestampsOf(unknown->body).size(), 2u);

  agent->sendSignal(SIGTERM);
  EXPECT_EQ(agent->waitExit(), 0);
}

}  // namespace
}  // namespace kerv::e2e
