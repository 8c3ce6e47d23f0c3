// sing-box's configuration through the real process: keys created and deleted through the API
// reach the file, unchanged documents are skipped, a rejected document is restored from the
// backup, reload falls back to restart, concurrent creations coalesce, and the router endpoint.
#include <gtest/gtest.h>
#include <unistd.h>

#include <atomic>
#include <csignal>
#include <cstdio>
#include <regex>
#include <string>
#include <thread>
#include <vector>

#include "harness.h"

namespace kerv::e2e {
namespace {

class SingBoxE2ETest : public testing::Test {
 protected:
  void SetUp() override {
    dir_ = makeTempDir("singbox");
    bin_ = makeFakeBin(dir_);
    port_ = freePort();
    file_ = dir_ + "/sing-box.json";
    startAgent();
  }

  void startAgent() {
    AgentOptions o;
    o.ConfigYAML = basicConfigYAML(port_, dir_ + "/kerv.db", bin_.Dir + "/sing-box", file_);
    o.FakeBinDir = bin_.Dir;
    o.AsJournalStream = journal_;
    agent_ = std::make_unique<AgentProcess>(o);
    // With no panel the start-up sync stops at registration and regenerates nothing, so every
    // regeneration below is one of ours.
    ASSERT_TRUE(agent_->waitForLog("DEBUG: Failed to register server", 20s)) << agent_->log();
  }

  httplib::Result createKey(const std::string& uuid, const std::string& routerID = "r1") {
    return agentClient(port_).Post("/api/users",
                                   R"({"uuid":")" + uuid + R"(","router_id":")" + routerID +
                                       R"(","expires_at":"2099-01-01T03:00:00+03:00"})",
                                   "application/json");
  }

  std::string dir_;
  FakeBin bin_;
  int port_ = 0;
  std::string file_;
  std::unique_ptr<AgentProcess> agent_;
  bool journal_ = false;  // standard error as the journal's stream: lines carry their priority
};

class SingBoxJournalE2ETest : public SingBoxE2ETest {
 protected:
  void SetUp() override {
    journal_ = true;
    SingBoxE2ETest::SetUp();
  }
};

TEST_F(SingBoxE2ETest, KeysReachTheFileAndUnchangedDocumentsAreSkipped) {
  auto created = createKey("aaaaaaaa-aaaa-4aaa-8aaa-aaaaaaaaaaaa");
  ASSERT_TRUE(created);
  EXPECT_EQ(created->status, 200) << created->body;
  std::string doc = readTextFile(file_);
  EXPECT_NE(doc.find("\"uuid\": \"aaaaaaaa-aaaa-4aaa-8aaa-aaaaaaaaaaaa\""), std::string::npos)
      << doc;
  EXPECT_EQ(bin_.calls("sing-box"), std::vector<std::string>{"check -c " + file_});
  EXPECT_EQ(bin_.calls("systemctl"), std::vector<std::string>{"reload sing-box"});

  auto reload = agentClient(port_).Post("/api/config/reload", "", "application/json");
  ASSERT_TRUE(reload);
  EXPECT_EQ(reload->body, R"({"message":"Config reloaded successfully"})");
  // The answer can arrive before the harness has read the line from the agent's output.
  EXPECT_TRUE(agent_->waitForLog("Config unchanged, skipping reload"));
  EXPECT_EQ(agent_->countInLog("Config unchanged, skipping reload"), 1);
  EXPECT_EQ(bin_.calls("systemctl").size(), 1u);

  auto deleted = agentClient(port_).Delete("/api/users/aaaaaaaa-aaaa-4aaa-8aaa-aaaaaaaaaaaa");
  ASSERT_TRUE(deleted);
  EXPECT_EQ(deleted->body, R"({"message":"User deleted successfully"})");
  EXPECT_NE(readTextFile(file_).find("\"users\": []"), std::string::npos);
  EXPECT_EQ(readTextFile(file_ + ".backup"), doc);

  auto read = agentClient(port_).Get("/api/config/sing-box");
  ASSERT_TRUE(read);
  EXPECT_EQ(read->status, 200);
  EXPECT_TRUE(read->body.starts_with(R"({"dns":{"servers":[{"address":"8.8.8.8"})")) << read->body;
}

TEST_F(SingBoxE2ETest, RejectedDocumentLeavesThePreviousFile) {
  ASSERT_TRUE(createKey("aaaaaaaa-aaaa-4aaa-8aaa-aaaaaaaaaaaa"));
  std::string before = readTextFile(file_);
  bin_.setExit("sing-box", 1, "check");
  bin_.setOutput("sing-box", "FATAL[0000] initialize inbound[0]: bad key\n", "check");
  auto r = createKey("bbbbbbbb-bbbb-4bbb-8bbb-bbbbbbbbbbbb");
  ASSERT_TRUE(r);
  EXPECT_EQ(r->status, 500);
  EXPECT_EQ(r->body,
            R"({"error":"config validation failed: validation failed: FATAL[0000] initialize )"
            R"(inbound[0]: bad key\n"})");
  EXPECT_EQ(readTextFile(file_), before);
  EXPECT_EQ(bin_.calls("systemctl").size(), 1u);
}

// The agent stopped while sing-box checked a document it rejects: after a restart that document,
// though its text is in place, is checked again, refused and replaced by the previous one.
TEST_F(SingBoxE2ETest, DocumentLeftUncheckedByAStopIsNotTakenAsApplied) {
  ASSERT_TRUE(createKey("aaaaaaaa-aaaa-4aaa-8aaa-aaaaaaaaaaaa"));
  const std::string before = readTextFile(file_);
  bin_.setExit("sing-box", 1, "check");
  bin_.setOutput("sing-box", "FATAL[0000] initialize inbound[0]: bad key\n", "check");
  // A checker that hangs while the file "hang" exists, else the ordinary fake.
  ASSERT_EQ(rename((bin_.Dir + "/sing-box").c_str(), (bin_.Dir + "/sing-box-real").c_str()), 0);
  writeFakeExecutable(bin_.Dir, "sing-box",
                      "if [ -f " + bin_.StateDir + "/hang ]; then echo \"$@\" >> " + bin_.StateDir +
                          "/sing-box.log; exec sleep 10; fi\nexec " + bin_.Dir +
                          "/sing-box-real \"$@\"");
  writeTextFile(bin_.StateDir + "/hang", "");

  std::thread second([this] { (void)createKey("bbbbbbbb-bbbb-4bbb-8bbb-bbbbbbbbbbbb"); });
  EXPECT_TRUE(waitUntil([this] { return bin_.calls("sing-box").size() == 2; }));
  EXPECT_NE(readTextFile(file_).find("bbbbbbbb-bbbb"), std::string::npos);
  agent_->sendSignal(SIGTERM);
  EXPECT_EQ(agent_->waitExit(), 0);
  second.join();
  unlink((bin_.StateDir + "/hang").c_str());

  startAgent();
  auto r = agentClient(port_).Post("/api/config/reload", "", "application/json");
  ASSERT_TRUE(r);
  EXPECT_EQ(r->status, 500);
  EXPECT_EQ(r->body,
            R"({"error":"config validation failed: validation failed: FATAL[0000] initialize )"
            R"(inbound[0]: bad key\n"})");
  EXPECT_EQ(readTextFile(file_), before);
  EXPECT_EQ(bin_.calls("systemctl"), std::vector<std::string>{"reload sing-box"});

  // Accepted at last, the document goes live.
  bin_.setExit("sing-box", 0, "check");
  r = agentClient(port_).Post("/api/config/reload", "", "application/json");
  ASSERT_TRUE(r);
  EXPECT_EQ(r->body, R"({"message":"Config reloaded successfully"})");
  EXPECT_NE(readTextFile(file_).find("bbbbbbbb-bbbb"), std::string::npos);
  EXPECT_EQ(bin_.calls("systemctl").size(), 2u);
}

// journalctl -p warning shows the first of a run of rejections, and a notice its end; the
// rejections between add no line of their own there.
TEST_F(SingBoxJournalE2ETest, RejectionsAreWarnedOnceAndTheirEndNoticed) {
  ASSERT_TRUE(createKey("aaaaaaaa-aaaa-4aaa-8aaa-aaaaaaaaaaaa"));
  bin_.setExit("sing-box", 1, "check");
  bin_.setOutput("sing-box", "FATAL[0000] initialize inbound[0]: bad key\n", "check");
  for (const char* uuid :
       {"bbbbbbbb-bbbb-4bbb-8bbb-bbbbbbbbbbbb", "cccccccc-cccc-4ccc-8ccc-cccccccccccc"}) {
    auto r = createKey(uuid);
    ASSERT_TRUE(r);
    EXPECT_EQ(r->status, 500) << r->body;
  }
  const std::string stamp = R"(\d{4}/\d{2}/\d{2} \d{2}:\d{2}:\d{2})";
  const std::regex warned(
      "(^|\n)<4>" + stamp +
      " Warning: sing-box rejected the generated configuration: config validation failed: "
      "validation failed: FATAL\\[0000\\] initialize inbound\\[0\\]: bad key\n");
  ASSERT_TRUE(agent_->waitForLog("Warning: sing-box rejected"));
  EXPECT_TRUE(std::regex_search(agent_->log(), warned)) << agent_->log();
  EXPECT_EQ(agent_->countInLog("sing-box rejected the generated configuration"), 1);
  EXPECT_EQ(agent_->countInLog("accepted the generated configuration again"), 0);

  bin_.setExit("sing-box", 0, "check");
  auto r = agentClient(port_).Post("/api/config/reload", "", "application/json");
  ASSERT_TRUE(r);
  EXPECT_EQ(r->status, 200) << r->body;
  ASSERT_TRUE(agent_->waitForLog("accepted the generated configuration again"));
  const std::string since = R"(\d{4}-\d{2}-\d{2} \d{2}:\d{2}:\d{2})";  // local time, as logged
  EXPECT_TRUE(std::regex_search(
      agent_->log(), std::regex("\n<5>" + stamp +
                                " sing-box accepted the generated configuration again \\(rejected "
                                "since " +
                                since + "\\)\n")))
      << agent_->log();

  // A document taken while nothing was rejected says nothing more.
  ASSERT_TRUE(createKey("dddddddd-dddd-4ddd-8ddd-dddddddddddd"));
  EXPECT_EQ(agent_->countInLog("accepted the generated configuration again"), 1);
  EXPECT_EQ(agent_->countInLog("sing-box rejected the generated configuration"), 1);
}

TEST_F(SingBoxE2ETest, ReloadFallsBackToRestart) {
  bin_.setExit("systemctl", 1, "reload");
  auto r = createKey("aaaaaaaa-aaaa-4aaa-8aaa-aaaaaaaaaaaa");
  ASSERT_TRUE(r);
  EXPECT_EQ(r->status, 200) << r->body;
  EXPECT_EQ(bin_.calls("systemctl"),
            (std::vector<std::string>{"reload sing-box", "restart sing-box"}));
}

TEST_F(SingBoxE2ETest, TwentyConcurrentCreationsCoalesce) {
  constexpr int kKeys = 20;
  std::vector<std::thread> threads;
  std::atomic<int> ok{0};
  for (int i = 0; i < kKeys; ++i) {
    threads.emplace_back([&, i] {
      char uuid[40];
      std::snprintf(uuid, sizeof uuid, "00000000-0000-4000-8000-%012d", i);
      auto r = createKey(uuid, "router-" + std::to_string(i));
      if (r && r->status == 200) ++ok;
    });
  }
  for (auto& t : threads) t.join();
  EXPECT_EQ(ok.load(), kKeys);
  std::string doc = readTextFile(file_);
  for (int i = 0; i < kKeys; ++i) {
    char uuid[40];
    std::snprintf(uuid, sizeof uuid, "00000000-0000-4000-8000-%012d", i);
    EXPECT_NE(doc.find(uuid), std::string::npos) << uuid;
  }
  int runs = agent_->countInLog("Detecting optimal DNS strategy...");
  EXPECT_GE(runs, 1);
  // Key changes run on the API's slow lane, 8 at a time, and the requests waiting at any moment
  // share one further run, so the 20 need fewer runs than keys. How many fewer depends on how
  // SQLite's write lock spreads the creations' commits against the length of a run (8 or fewer
  // in an optimised build, up to 13 under AddressSanitizer); the sharing rule itself is pinned by
  // the coalescer's unit tests.
  EXPECT_LT(runs, kKeys) << agent_->log();
  // Each run logs its lines once.
  EXPECT_EQ(agent_->countInLog("DIRECT MODE: routing traffic directly"), runs);
  EXPECT_LE(static_cast<int>(bin_.calls("sing-box").size()), runs);
}

TEST_F(SingBoxE2ETest, RouterConfiguration) {
  ASSERT_TRUE(createKey("cccccccc-cccc-4ccc-8ccc-cccccccccccc", "router-7"));
  auto r = agentClient(port_).Get("/api/config/router/router-7");
  ASSERT_TRUE(r);
  EXPECT_EQ(r->status, 200);
  EXPECT_EQ(r->get_header_value("Content-Type"), "application/json");
  EXPECT_TRUE(r->body.starts_with("{\n  \"dns\": {\n    \"servers\": [\n      \"8.8.8.8\","))
      << r->body;
  EXPECT_NE(r->body.find("\"uuid\": \"cccccccc-cccc-4ccc-8ccc-cccccccccccc\""), std::string::npos);
  EXPECT_NE(r->body.find("\"server_name\": \"example.com\""), std::string::npos);

  auto missing = agentClient(port_).Get("/api/config/router/router-8");
  ASSERT_TRUE(missing);
  EXPECT_EQ(missing->status, 404);
  EXPECT_EQ(missing->body, R"({"error":"no active user for router router-8"})");
}

}  // namespace
}  // namespace kerv::e2e
