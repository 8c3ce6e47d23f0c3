// Connection tracking, IP-limit enforcement and traffic accounting, seen from outside: the real
// agent against a fake Clash API on 127.0.0.1:9090 (a log stream and a connection list) and a fake
// panel that lists one key and records violation reports.
#include <gtest/gtest.h>
#include <signal.h>

#include <atomic>
#include <ctime>
#include <fstream>
#include <mutex>

#include "harness.h"
#include "support/constants.h"

namespace kerv::e2e {
namespace {

// The tests start the real agent process and judge it by its log, its own HTTP API, the sing-box
// file it writes and the requests the fake panel received. SetUp registers the handlers and starts
// both servers; a test then steers them through logLines_, listKey_ and logsStatus_, which the
// handlers read while the agent runs. Whatever the agent must meet on its first request has to be
// set before AgentProcess is built. The Clash port is fixed, so these tests must not run side by
// side on one machine.
constexpr const char* kKey = "11111111-1111-4111-8111-111111111111";

// The payload goes into the JSON string unescaped, so it must hold no quotes or backslashes. The
// newline ends each object, which lets results be joined into one stream of lines.
std::string logLine(const std::string& payload) {
  return R"({"type":"info","payload":")" + payload + "\"}\n";
}

class TrackingE2ETest : public testing::Test {
 protected:
  void SetUp() override {
    dir_ = makeTempDir("tracking");
    bin_ = makeFakeBin(dir_);
    port_ = freePort();
    singBoxFile_ = dir_ + "/sing-box.json";
    // This month's traffic was already reset: a roll-up that happens to follow the first poll must
    // not clear the bytes the test waits for.
    char month[16];
    // The month is taken in local time and serves as both the end of the file name and the
    // content, such as 2025-03. The path does not depend on dir_, and TearDown leaves the marker
    // in place.
    std::time_t now = std::time(nullptr);
    std::tm local{};
    localtime_r(&now, &local);
    std::strftime(month, sizeof month, "%Y-%m", &local);
    std::ofstream(std::string(kMonthMarkerPrefix) + month) << month;

    auto& p = panel_.server();
    // With the config request failing in every test, the agent has only the YAML from options() to
    // run on.
    p.Get("/api/vps/e2e-node/config",
          [](const httplib::Request&, httplib::Response& r) { r.status = 500; });
    p.Post("/api/vps/register", [](const httplib::Request&, httplib::Response& r) {
      r.set_content("{}", "application/json");
    });
    // listKey_ is read on each request, so clearing it makes the next sync see an empty list
    // without a server restart. With max_ips at 1, a second client address is enough for a
    // violation.
    p.Get("/api/vps/e2e-node/users", [this](const httplib::Request&, httplib::Response& r) {
      r.set_content(
          listKey_
              ? std::string(R"({"users":[{"uuid":")") + kKey +
                    R"(","router_name":"alpha","expires_at":"2099-01-01T00:00:00Z","max_ips":1}]})"
              : std::string(R"({"users":[]})"),
          "application/json");
    });
    p.Post("/api/vps/e2e-node/ip-violation", [](const httplib::Request&, httplib::Response& r) {
      r.set_content("{}", "application/json");
    });
    panel_.start();

    // The log stream repeats the current lines every second while the agent listens.
    auto& c = clash_.server();
    c.Get("/logs", [this](const httplib::Request&, httplib::Response& r) {
      if (int status = logsStatus_; status != 200) {
        // Something else holds the port: an error status whose body looks like a log.
        std::lock_guard lock(mu_);
        // The body carries the same lines a good stream would, so an agent that ignored the status
        // would fill its connection table and the test would notice.
        r.status = status;
        r.set_content(logLines_, "application/json");
        return;
      }
      // The provider is called again as long as it returns true, so one request stays open and
      // gets the current lines on every round.
      r.set_chunked_content_provider("application/json", [this](size_t, httplib::DataSink& sink) {
        std::string lines;
        {
          // The lines are copied under the lock and sent after it is released. Holding mu_ through
          // the write and the one-second sleep would stall setLogLines.
          std::lock_guard lock(mu_);
          lines = logLines_;
        }
        if (!sink.write(lines.data(), lines.size())) return false;
        std::this_thread::sleep_for(1s);
        // Checked once per round, so an open stream ends about a second after stopping_ is set.
        return !stopping_.load();
      });
    });
    // The counters never change: 1000 up and 234 down, the 1234 bytes the traffic check expects.
    // Source address and port are those of connection 3193049213 in the log lines.
    c.Get("/connections", [](const httplib::Request&, httplib::Response& r) {
      r.set_content(
          R"({"downloadTotal":0,"uploadTotal":0,"connections":[{"id":"c-1","metadata":{)"
          R"("network":"tcp","sourceIP":"203.0.113.5","destinationIP":"93.184.216.34",)"
          R"("sourcePort":"51234","destinationPort":"443","host":"example.com"},)"
          R"("upload":1000,"download":234,"start":"2025-03-01T10:00:00Z","chains":["direct"]}]})",
          "application/json");
    });
    clash_.start();
  }
  void TearDown() override { stopping_ = true; }

  // Replaces the whole text. A stream that is already open picks it up on its next round, with no
  // reconnect.
  void setLogLines(std::string lines) {
    std::lock_guard lock(mu_);
    logLines_ = std::move(lines);
  }
  AgentOptions options() {
    std::string yaml =
        basicConfigYAML(port_, dir_ + "/kerv.db", bin_.Dir + "/sing-box", singBoxFile_);
    // The 7 is the length of the empty url entry being replaced. If the base YAML lost that exact
    // text, find would return npos and replace would throw std::out_of_range.
    yaml.replace(yaml.find("url: \"\""), 7, "url: \"" + panel_.url() + "\"");
    return AgentOptions{.ConfigYAML = yaml, .FakeBinDir = bin_.Dir};
  }
  // Returns the first report only, and an empty string when there is none, so callers wait for the
  // request before they read it.
  std::string violationBody() {
    for (const auto& r : panel_.requests()) {
      if (r.Path == "/api/vps/e2e-node/ip-violation") return r.Body;
    }
    return "";
  }

  std::string dir_;
  FakeBin bin_;
  int port_ = 0;
  std::string singBoxFile_;
  FakeHttpServer panel_;
  FakeHttpServer clash_{"127.0.0.1", 9090};
  // Guards logLines_; the three flags below are atomics because handlers read them without this
  // lock.
  std::mutex mu_;
  std::string logLines_;
  std::atomic<bool> stopping_{false};
  std::atomic<bool> listKey_{true};
  std::atomic<int> logsStatus_{200};
};

const std::string kTwoAddresses =
    logLine(
        "[3193049213 0ms] inbound/vless[vless-main]: inbound connection from 203.0.113.5:51234") +
    logLine(
        "[3193049213 3ms] inbound/vless[vless-main]: [alpha] inbound connection to "
        "example.com:443") +
    logLine(
        "[3193049214 0ms] inbound/vless[vless-main]: inbound connection from 203.0.113.6:40000") +
    logLine(
        "[3193049214 2ms] inbound/vless[vless-main]: [alpha] inbound connection to "
        "example.org:443");
const std::string kOneAddress =
    logLine("[3193049214 9s] inbound/vless[vless-main]: [alpha] connection closed: EOF") +
    logLine(
        "[3193049213 0ms] inbound/vless[vless-main]: inbound connection from 203.0.113.5:51234") +
    logLine(
        "[3193049213 3ms] inbound/vless[vless-main]: [alpha] inbound connection to "
        "example.com:443");

// Three IPv6 addresses in two /64 networks: two clients, over the limit of one; every address is
// listed in its canonical form.
TEST_F(TrackingE2ETest, IPv6ClientsCountPerSlash64) {
  // The first two addresses share 2001:db8:0:1::/64 and the third is in 2001:db8:0:2::/64. The
  // second is written in upper case with its zeros spelled out, and has to come back as
  // 2001:db8:0:1::b.
  setLogLines(
      logLine("[4001 0ms] inbound/vless[vless-main]: inbound connection from "
              "[2001:db8:0:1::a]:51234") +
      logLine("[4001 3ms] inbound/vless[vless-main]: [alpha] inbound connection to x.org:443") +
      logLine("[4002 0ms] inbound/vless[vless-main]: inbound connection from "
              "[2001:DB8:0:1:0:0:0:B]:40000") +
      logLine("[4002 3ms] inbound/vless[vless-main]: [alpha] inbound connection to x.org:443") +
      logLine("[4003 0ms] inbound/vless[vless-main]: inbound connection from "
              "[2001:db8:0:2::1]:40001") +
      logLine("[4003 3ms] inbound/vless[vless-main]: [alpha] inbound connection to x.org:443"));
  AgentProcess agent(options());
  // The expected text stops inside the first address because the order of the list is not fixed.
  ASSERT_TRUE(
      agent.waitForLog("[ENFORCER] BLOCKING alpha (11111111): 2 IPs (max 1) \u2014 [2001:", 40s))
      << agent.log();
  auto listed = agentClient(port_).Get("/api/blocked-keys");
  ASSERT_TRUE(listed);
  // The count is of networks and the list is of addresses, so ip_count is 2 although three
  // addresses follow.
  EXPECT_NE(listed->body.find(R"("ip_count":2,"ips":[")"), std::string::npos) << listed->body;
  for (const char* ip : {"2001:db8:0:1::a", "2001:db8:0:1::b", "2001:db8:0:2::1"}) {
    // The quotes on both sides make this a match of the whole address, not of the start of a
    // longer one.
    EXPECT_NE(listed->body.find(std::string("\"") + ip + "\""), std::string::npos) << ip;
  }
  ASSERT_TRUE(panel_.waitForRequests("/api/vps/e2e-node/ip-violation"));
  EXPECT_NE(violationBody().find(R"("ip_count":2,"ips":[")"), std::string::npos) << violationBody();

  agent.sendSignal(SIGTERM);
  EXPECT_EQ(agent.waitExit(), 0);
}

// A log stream answering an error status is retried after the 5 s pause, not at once, and its
// body is not applied.
TEST_F(TrackingE2ETest, LogStreamErrorStatusPausesAndIsNotRead) {
  // Set before the agent starts, so its first /logs request already gets the error.
  logsStatus_ = 401;
  setLogLines(kTwoAddresses);
  AgentProcess agent(options());
  ASSERT_TRUE(agent.waitForLog("Log stream error: status 401, reconnecting in 5s...", 20s))
      << agent.log();
  auto logsRequests = [&] {
    size_t n = 0;
    for (const auto& r : clash_.requests()) n += r.Path == "/logs";
    return n;
  };
  size_t first = logsRequests();
  // Shorter than the 5 s pause: an agent that retried at once would show many requests by now. The
  // one extra allowed below covers a retry that falls inside the window.
  std::this_thread::sleep_for(3s);
  EXPECT_LE(logsRequests(), first + 1);
  EXPECT_LE(agent.countInLog("Log stream error: status 401"), 2);
  auto table = agentClient(port_).Get("/api/debug/connections");
  ASSERT_TRUE(table);
  // An empty table shows that none of the four lines in the error body was applied.
  EXPECT_EQ(table->body, "{}");

  agent.sendSignal(SIGTERM);
  EXPECT_EQ(agent.waitExit(), 0);
}

TEST_F(TrackingE2ETest, KeyOverItsLimitIsBlockedReportedListedAndUnblocked) {
  setLogLines(kTwoAddresses);
  AgentProcess agent(options());
  ASSERT_TRUE(agent.waitForLog("DEBUG: Full sync completed", 20s)) << agent.log();
  auto client = agentClient(port_);

  ASSERT_TRUE(agent.waitForLog(
      "[ENFORCER] BLOCKING alpha (11111111): 2 IPs (max 1) \u2014 [203.0.113.", 25s))
      << agent.log();
  // Gone from sing-box's file, reported with the exact body, listed.
  EXPECT_TRUE(
      waitUntil([&] { return readTextFile(singBoxFile_).find(kKey) == std::string::npos; }));
  ASSERT_TRUE(panel_.waitForRequests("/api/vps/e2e-node/ip-violation"));
  std::string body = violationBody();
  // blocked_until differs on every run, so the body is checked in two parts, before and after its
  // value.
  EXPECT_TRUE(body.starts_with(R"({"action":"block","blocked_until":")")) << body;
  // Both orders of the two addresses are accepted; the other fields must follow in exactly this
  // order.
  EXPECT_TRUE(
      body.find(
          R"(","ip_count":2,"ips":["203.0.113.5","203.0.113.6"],"router_name":"alpha","uuid":")") !=
          std::string::npos ||
      body.find(
          R"(","ip_count":2,"ips":["203.0.113.6","203.0.113.5"],"router_name":"alpha","uuid":")") !=
          std::string::npos)
      << body;
  EXPECT_TRUE(agent.waitForLog("[ENFORCER] Violation reported for alpha"));
  auto listed = client.Get("/api/blocked-keys");
  ASSERT_TRUE(listed);
  EXPECT_NE(listed->body.find(std::string(R"("uuid":")") + kKey), std::string::npos)
      << listed->body;

  // The connection table, seen through the status endpoints.
  auto debug = client.Get("/api/debug/connections");
  ASSERT_TRUE(debug);
  // The entry is keyed by the number from the log and holds the user from one line and the address
  // from the other, so the two were joined.
  EXPECT_NE(debug->body.find(R"("3193049213":{"RouterName":"alpha","SourceIP":"203.0.113.5")"),
            std::string::npos)
      << debug->body;

  // One address left; lifted by hand.
  setLogLines(kOneAddress);
  // Two seconds cover at least one round of the one-second stream, so the close is sent before the
  // unblock.
  std::this_thread::sleep_for(2s);
  auto unblocked = client.Post("/api/unblock-key", std::string(R"({"uuid":")") + kKey + "\"}",
                               "application/json");
  ASSERT_TRUE(unblocked);
  EXPECT_EQ(unblocked->status, 200);
  EXPECT_EQ(unblocked->body, R"({"router_name":"alpha","success":true})");
  EXPECT_TRUE(agent.waitForLog("[ENFORCER] MANUAL UNBLOCK alpha (11111111)"));
  EXPECT_TRUE(
      waitUntil([&] { return readTextFile(singBoxFile_).find(kKey) != std::string::npos; }));
  auto online = client.Get("/api/online-status");
  ASSERT_TRUE(online);
  EXPECT_EQ(online->body, std::string(R"({")") + kKey + R"(":true})");
  auto again = client.Post("/api/unblock-key", std::string(R"({"uuid":")") + kKey + "\"}",
                           "application/json");
  ASSERT_TRUE(again);
  // The first unblock used up the block, so repeating it finds nothing to lift.
  EXPECT_EQ(again->status, 404);

  // The traffic poller's first poll comes 120 s after start.
  EXPECT_TRUE(waitUntil(
      [&] {
        // The total adds both directions, 1000 + 234 = 1234. The 150 s limit leaves 30 s beyond
        // the first poll, and a failed request counts as not yet.
        auto t = client.Get(std::string("/api/stats/monthly/") + kKey);
        return t && t->body.find(R"("total_bytes":1234)") != std::string::npos;
      },
      150s));

  agent.sendSignal(SIGTERM);
  EXPECT_EQ(agent.waitExit(), 0);
}

// A key the panel stops listing while it is blocked stays revoked: no unblock brings it back.
TEST_F(TrackingE2ETest, KeyRevokedWhileBlockedStaysRevoked) {
  setLogLines(kTwoAddresses);
  AgentProcess agent(options());
  ASSERT_TRUE(agent.waitForLog("[ENFORCER] BLOCKING alpha", 40s)) << agent.log();
  auto client = agentClient(port_);

  // Cleared before the sync is requested, so that sync already gets the empty list.
  listKey_ = false;
  // The sync at start has left the same line in the log, so waiting for the text alone would
  // succeed at once. The count has to grow past this value.
  int syncs = agent.countInLog("DEBUG: Full sync completed");
  auto sync = client.Post("/api/sync", "", "application/json");
  ASSERT_TRUE(sync);
  EXPECT_EQ(sync->status, 200) << sync->body;
  // The sync runs in the background.
  ASSERT_TRUE(
      waitUntil([&] { return agent.countInLog("DEBUG: Full sync completed") > syncs; }, 20s))
      << agent.log();
  auto unblocked = client.Post("/api/unblock-key", std::string(R"({"uuid":")") + kKey + "\"}",
                               "application/json");
  ASSERT_TRUE(unblocked);
  // The sync dropped the block along with the key, so there is nothing left that an unblock could
  // restore.
  EXPECT_EQ(unblocked->status, 404);
  EXPECT_EQ(unblocked->body, R"({"error":"key not blocked"})");
  auto listed = client.Get("/api/blocked-keys");
  ASSERT_TRUE(listed);
  EXPECT_EQ(listed->body, R"({"blocked":null})");
  EXPECT_EQ(readTextFile(singBoxFile_).find(kKey), std::string::npos);

  agent.sendSignal(SIGTERM);
  EXPECT_EQ(agent.waitExit(), 0);
}

}  // namespace
}  // namespace kerv::e2e
