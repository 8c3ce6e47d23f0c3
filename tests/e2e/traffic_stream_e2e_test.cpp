// Traffic in stream mode, seen from outside: the real agent against a fake Clash API on
// 127.0.0.1:9090 that speaks WebSocket on /connections and sends snapshots whose true byte counts
// the test knows. The database holds one active key, so every connection is that key's.
#include <gtest/gtest.h>
#include <signal.h>
#include <sqlite3.h>

#include <chrono>
#include <thread>

#include "harness.h"
#include "tracking/fake_clash_ws.h"

namespace kerv::e2e {
namespace {

using testing_support::FakeClashWebSocket;
using namespace std::chrono_literals;

constexpr const char* kKey = "22222222-2222-4222-8222-222222222222";

// A snapshot of connections (id, host, upload) as sing-box sends it.
std::string snapshot(const std::vector<std::tuple<std::string, std::string, int64_t>>& conns) {
  std::string out = R"({"downloadTotal":0,"uploadTotal":0,"connections":[)";
  for (size_t i = 0; i < conns.size(); ++i) {
    const auto& [id, host, upload] = conns[i];
    if (i > 0) out += ',';
    out += R"({"id":")" + id +
           R"(","metadata":{"network":"tcp","sourceIP":"203.0.113.5",)"
           R"("destinationIP":"93.184.216.34","host":")" +
           host + R"("},"upload":)" + std::to_string(upload) + R"(,"download":0,"chains":[]})";
  }
  return out + "]}";
}

class TrafficStreamE2ETest : public testing::Test {
 protected:
  void SetUp() override {
    dir_ = makeTempDir("traffic-stream");
    bin_ = makeFakeBin(dir_);
    port_ = freePort();
    db_ = dir_ + "/kerv.db";
    sqlite3* db = nullptr;
    ASSERT_EQ(sqlite3_open(db_.c_str(), &db), SQLITE_OK);
    const std::string sql =
        "CREATE TABLE users (uuid TEXT PRIMARY KEY, created_at DATETIME DEFAULT "
        "CURRENT_TIMESTAMP, expires_at DATETIME, is_active BOOLEAN DEFAULT 1, router_id TEXT, "
        "email TEXT, router_name TEXT, max_ips INTEGER DEFAULT 4);"
        "INSERT INTO users (uuid, router_name, expires_at) VALUES ('" +
        std::string(kKey) + "', 'alpha', '2099-01-01 00:00:00');";
    ASSERT_EQ(sqlite3_exec(db, sql.c_str(), nullptr, nullptr, nullptr), SQLITE_OK);
    sqlite3_close(db);
  }
  AgentOptions options(const std::string& traffic =
                           "traffic:\n  mode: stream\n"
                           "  stream_interval_ms: 100\n") {
    return AgentOptions{
        .ConfigYAML =
            basicConfigYAML(port_, db_, bin_.Dir + "/sing-box", dir_ + "/sing-box.json") + traffic,
        .FakeBinDir = bin_.Dir};
  }
  // The key's recorded bytes.
  int64_t recorded() {
    sqlite3* db = nullptr;
    int64_t total = -1;
    if (sqlite3_open(db_.c_str(), &db) != SQLITE_OK) return -1;
    sqlite3_exec(
        db,
        ("SELECT COALESCE(SUM(bytes), 0) FROM traffic WHERE uuid = '" + std::string(kKey) + "'")
            .c_str(),
        [](void* out, int, char** v, char**) {
          *static_cast<int64_t*>(out) = std::stoll(v[0]);
          return 0;
        },
        &total, nullptr);
    sqlite3_close(db);
    return total;
  }
  static bool waitFor(const std::function<bool()>& done, std::chrono::milliseconds timeout = 10s) {
    auto end = std::chrono::steady_clock::now() + timeout;
    while (std::chrono::steady_clock::now() < end) {
      if (done()) return true;
      std::this_thread::sleep_for(20ms);
    }
    return done();
  }
  void stop(AgentProcess& agent) {
    agent.sendSignal(SIGTERM);
    ASSERT_EQ(agent.waitExit(), 0) << agent.log();
  }

  std::string dir_;
  FakeBin bin_;
  int port_ = 0;
  std::string db_;
};

// Thirty short connections, each seen in two snapshots 100 ms apart and gone after: the poll
// would see almost none of them. Every byte the snapshots showed is recorded, written at the
// clean stop; the stream closed by the server is opened again.
TEST_F(TrafficStreamE2ETest, ChurnOfShortConnectionsIsCountedAndWrittenAtStop) {
  std::vector<std::string> frames;
  int64_t truth = 0;
  for (int i = 0; i <= 30; ++i) {
    std::vector<std::tuple<std::string, std::string, int64_t>> open;
    if (i > 0) open.emplace_back("c" + std::to_string(i - 1), "h.example", int64_t{i} * 1000);
    if (i < 30) open.emplace_back("c" + std::to_string(i), "h.example", int64_t{i + 1} * 100);
    if (i > 0) truth += int64_t{i} * 1000;
    frames.push_back(snapshot(open));
  }
  FakeClashWebSocket clash(
      {FakeClashWebSocket::frames(frames, true, 100ms), FakeClashWebSocket::hold()}, 9090);
  AgentProcess agent(options());
  ASSERT_TRUE(waitFor([&] { return clash.targets().size() >= 2; }, 20s)) << agent.log();
  EXPECT_EQ(clash.targets()[0], "/connections?interval=100");
  EXPECT_TRUE(agent.waitForLog("Connections stream ended (closed by the Clash API"));
  stop(agent);
  EXPECT_EQ(recorded(), truth);
}

// Connections left open across a restart are counted once: the second run goes on from the
// totals the first one recorded.
TEST_F(TrafficStreamE2ETest, RestartWithOpenConnectionsCountsThemOnce) {
  {
    FakeClashWebSocket clash({FakeClashWebSocket::frames(
                                  {snapshot({{"c1", "a.example", 1000}, {"c2", "b.example", 50}}),
                                   snapshot({{"c1", "a.example", 1200}, {"c2", "b.example", 80}})}),
                              FakeClashWebSocket::hold()},
                             9090);
    AgentProcess agent(options());
    ASSERT_TRUE(waitFor([&] { return clash.targets().size() >= 2; }, 20s)) << agent.log();
    stop(agent);
  }
  EXPECT_EQ(recorded(), 1280);
  {
    FakeClashWebSocket clash(
        {FakeClashWebSocket::frames({snapshot({{"c1", "a.example", 1500}, {"c3", "c.example", 7}}),
                                     snapshot({{"c1", "a.example", 1600}})}),
         FakeClashWebSocket::hold()},
        9090);
    AgentProcess agent(options());
    ASSERT_TRUE(waitFor([&] { return clash.targets().size() >= 2; }, 20s)) << agent.log();
    stop(agent);
  }
  EXPECT_EQ(recorded(),
            1687);  // c1 from 1200: 300 + 100, c3: 7; counted from zero it would be 2887
}

// Frames that do not decode are dropped and the stream goes on; they show on /metrics.
TEST_F(TrafficStreamE2ETest, BadFramesAreDropped) {
  FakeClashWebSocket clash({FakeClashWebSocket::frames(
                                {"{bad", snapshot({{"c1", "a.example", 500}}),
                                 R"({"connections":"none"})", snapshot({{"c1", "a.example", 900}})},
                                /*closeNormally=*/false),
                            FakeClashWebSocket::hold()},
                           9090);
  AgentProcess agent(options());
  ASSERT_TRUE(waitFor([&] { return clash.targets().size() >= 2; }, 20s)) << agent.log();
  auto metrics = agentClient(port_).Get("/metrics");
  ASSERT_TRUE(metrics);
  EXPECT_NE(metrics->body.find("kerv_traffic_stream_frames_dropped_total 2"), std::string::npos)
      << metrics->body;
  EXPECT_TRUE(waitFor([&] {
    auto m = agentClient(port_).Get("/metrics");
    return m && m->body.find("kerv_traffic_stream_connected 1") != std::string::npos;
  }));
  stop(agent);
  EXPECT_EQ(recorded(), 900);
}

// A frame over the 64 MiB bound closes the stream before its body is read; the stream is opened
// again and goes on from the last total counted.
TEST_F(TrafficStreamE2ETest, OversizedFrameClosesTheStreamAndItOpensAgain) {
  std::string oversized = snapshot({{"c1", "a.example", 700}});
  oversized.append((size_t{64} << 20) + 1 - oversized.size(), ' ');
  FakeClashWebSocket clash(
      {FakeClashWebSocket::frames(
           {snapshot({{"c1", "a.example", 500}}), oversized, snapshot({{"c1", "a.example", 800}})}),
       FakeClashWebSocket::frames({snapshot({{"c1", "a.example", 900}})}, /*closeNormally=*/false),
       FakeClashWebSocket::hold()},
      9090);
  AgentProcess agent(options());
  ASSERT_TRUE(waitFor([&] { return clash.targets().size() >= 3; }, 20s)) << agent.log();
  EXPECT_TRUE(
      agent.waitForLog("Connections stream ended (read: The WebSocket message exceeded the locally "
                       "configured limit"));
  stop(agent);
  EXPECT_EQ(recorded(), 900);
}

// A Clash API that answers the upgrade with a plain document has no feed: logged once, and the
// agent polls instead.
TEST_F(TrafficStreamE2ETest, DeclinedUpgradeFallsBackToThePoll) {
  FakeClashWebSocket clash({FakeClashWebSocket::plain(200, snapshot({{"c1", "a.example", 5}}))},
                           9090);
  AgentProcess agent(options());
  ASSERT_TRUE(agent.waitForLog(
      "Connections stream: the Clash API answered the upgrade with status 200: polling every "
      "120 s instead"));
  std::this_thread::sleep_for(1s);
  EXPECT_EQ(agent.countInLog("polling every 120 s instead"), 1);
  EXPECT_EQ(clash.targets(), std::vector<std::string>{"/connections?interval=100"});
  stop(agent);
}

}  // namespace
}  // namespace kerv::e2e
