// Stopping the real process: SIGTERM on an idle agent, on one waiting for a panel that does not
// answer, and on one waiting for a sing-box check that does not end. Each time the agent exits 0
// well within 2 s of the signal and leaves no program of its own running.
#include <gtest/gtest.h>
#include <signal.h>
#include <unistd.h>

#include <atomic>
#include <fstream>
#include <string>
#include <vector>

#include "harness.h"
#include "support/process_probe.h"

namespace kerv::e2e {
namespace {

using Clock = std::chrono::steady_clock;

using kerv::testing_support::processGone;

class ShutdownE2ETest : public testing::Test {
 protected:
  void SetUp() override {
    dir_ = makeTempDir("shutdown");
    bin_ = makeFakeBin(dir_);
    port_ = freePort();
  }
  void TearDown() override { release_ = true; }

  AgentOptions options(const std::string& panelURL = "") {
    std::string yaml =
        basicConfigYAML(port_, dir_ + "/kerv.db", bin_.Dir + "/sing-box", dir_ + "/sing-box.json");
    if (!panelURL.empty()) yaml.replace(yaml.find("url: \"\""), 7, "url: \"" + panelURL + "\"");
    AgentOptions o;
    o.ConfigYAML = yaml;
    o.FakeBinDir = bin_.Dir;
    return o;
  }

  // Sends SIGTERM (twice when asked: the second must change nothing) and expects exit status 0
  // within 2 s of the first.
  void stopWithinTwoSeconds(AgentProcess& agent, bool twice = false) {
    auto start = Clock::now();
    agent.sendSignal(SIGTERM);
    if (twice) agent.sendSignal(SIGTERM);
    auto status = agent.waitExit(10s);
    auto took = std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - start);
    ASSERT_TRUE(status.has_value()) << agent.log();
    EXPECT_EQ(*status, 0) << agent.log();
    EXPECT_LT(took, 2s) << took.count() << " ms\n" << agent.log();
    EXPECT_EQ(agent.countInLog("Shutting down KERV Agent..."), 1);
  }

  // A sing-box whose check never ends on its own, run by a script that started a program of its
  // own; the file returned gets both process ids once the check runs.
  std::string hangingCheck() {
    std::string pids = bin_.StateDir + "/check.pids";
    writeFakeExecutable(bin_.Dir, "sing-box",
                        "if [ \"$1\" = check ]; then\n  sleep 300 &\n  echo $$ $! > " + pids +
                            ".tmp\n  mv " + pids + ".tmp " + pids + "\n  wait\nfi\nexit 0");
    return pids;
  }
  static std::vector<pid_t> checkPids(const std::string& pids) {
    std::vector<pid_t> children;
    std::ifstream in(pids);
    for (pid_t p = 0; in >> p;) children.push_back(p);
    return children;
  }

  // Holds a handler until the test ends.
  void stall() {
    for (int i = 0; i < 3000 && !release_; ++i) std::this_thread::sleep_for(10ms);
  }

  std::string dir_;
  FakeBin bin_;
  int port_ = 0;
  std::atomic<bool> release_ = false;
  FakeHttpServer panel_;
};

TEST_F(ShutdownE2ETest, IdleAgentStopsAtOnce) {
  for (bool twice : {false, true}) {
    AgentProcess agent(options());
    ASSERT_TRUE(agent.waitForLog("Running in DIRECT mode")) << agent.log();
    ASSERT_TRUE(agent.waitForLog("Using local configuration...")) << agent.log();
    stopWithinTwoSeconds(agent, twice);
  }
}

TEST_F(ShutdownE2ETest, PanelRequestInProgressIsAbandoned) {
  std::atomic<bool> asked = false;
  panel_.server().Get("/api/vps/e2e-node/config",
                      [&](const httplib::Request&, httplib::Response& r) {
                        asked = true;
                        stall();
                        r.status = 500;
                      });
  panel_.start();
  AgentProcess agent(options(panel_.url()));
  ASSERT_TRUE(waitUntil([&] { return asked.load(); })) << agent.log();
  stopWithinTwoSeconds(agent);
}

TEST_F(ShutdownE2ETest, RunningSingBoxCheckIsKilled) {
  std::string pids = hangingCheck();
  auto& s = panel_.server();
  s.Get("/api/vps/e2e-node/config",
        [](const httplib::Request&, httplib::Response& r) { r.status = 404; });
  s.Post("/api/vps/register", [](const httplib::Request&, httplib::Response& r) {
    r.set_content("{}", "application/json");
  });
  s.Get("/api/vps/e2e-node/users", [](const httplib::Request&, httplib::Response& r) {
    r.set_content(R"({"users":[{"uuid":"11111111-1111-4111-8111-111111111111",)"
                  R"("router_name":"alpha","expires_at":"2099-01-01T00:00:00Z"}]})",
                  "application/json");
  });
  panel_.start();
  AgentProcess agent(options(panel_.url()));
  ASSERT_TRUE(waitUntil([&] { return !readTextFile(pids).empty(); }, 20s)) << agent.log();
  std::vector<pid_t> children = checkPids(pids);
  ASSERT_EQ(children.size(), 2u);
  stopWithinTwoSeconds(agent);
  for (pid_t p : children) {
    EXPECT_TRUE(waitUntil([&] { return processGone(p); }, 2s)) << "pid " << p << " still runs";
  }
}

// The start settles an apply a crash interrupted while sing-box's check hangs: the API serves
// meanwhile (READY=1 is sent as it starts listening), and a stop ends the check and the process at
// once, leaving the files as they were for the next start.
TEST_F(ShutdownE2ETest, StopWhileTheStartSettlesAnInterruptedApply) {
  std::string pids = hangingCheck();
  const std::string file = dir_ + "/sing-box.json";
  writeTextFile(file, "{\"unchecked\":true}");
  writeTextFile(file + ".backup", "{}");
  writeTextFile(file + ".pending", "");
  AgentProcess agent(options());
  ASSERT_TRUE(waitUntil([&] { return !readTextFile(pids).empty(); }, 20s)) << agent.log();
  EXPECT_TRUE(waitUntil(
      [&] {
        auto health = agentClient(port_).Get("/api/health");
        return health && health->status == 200;
      },
      5s))
      << agent.log();
  std::vector<pid_t> children = checkPids(pids);
  ASSERT_EQ(children.size(), 2u);
  stopWithinTwoSeconds(agent);
  for (pid_t p : children) {
    EXPECT_TRUE(waitUntil([&] { return processGone(p); }, 2s)) << "pid " << p << " still runs";
  }
  EXPECT_EQ(agent.countInLog("Failed to settle sing-box's configuration: the agent is stopping"), 1)
      << agent.log();
  EXPECT_EQ(readTextFile(file), "{\"unchecked\":true}");
  EXPECT_EQ(::access((file + ".pending").c_str(), F_OK), 0);
}

}  // namespace
}  // namespace kerv::e2e
