// Panel synchronisation through the real process: start-up with a panel that answers (settings
// pulled and written, registration, key list, sing-box file) and with one that does not, the two
// sync endpoints, the batch replacement and the router records.
#include <gtest/gtest.h>
#include <sqlite3.h>
#include <sys/stat.h>

#include <atomic>
#include <regex>
#include <string>

#include "harness.h"

namespace kerv::e2e {
namespace {

constexpr const char* kSettings =
    R"({"server_id":"e2e-node","server_ip":"198.51.100.7","server_port":8443,)"
    R"("reality_private_key":"panel-priv","reality_public_key":"panel-pub","reality_short_id":"beef",)"
    R"("server_name":"www.example.com","is_donor":false,"donor_target":null,"max_blocked":false,)"
    R"("transparent_mode":false,"is_warp_enabled":false,"full_vpn_port":null})";

constexpr const char* kUsers =
    R"({"users":[{"uuid":"11111111-1111-4111-8111-111111111111","router_name":"alpha",)"
    R"("created_at":"2025-01-01T00:00:00Z","expires_at":"2099-01-01T03:00:00+03:00","max_ips":2},)"
    R"({"uuid":"22222222-2222-4222-8222-222222222222","router_name":"beta",)"
    R"("expires_at":"2099-01-01T00:00:00Z"}]})";

class SyncE2ETest : public testing::Test {
 protected:
  void SetUp() override {
    dir_ = makeTempDir("sync");
    bin_ = makeFakeBin(dir_);
    port_ = freePort();
    db_ = dir_ + "/kerv.db";
    singBoxFile_ = dir_ + "/sing-box.json";
  }
  // The panel: settings, registration and key list answer unless told otherwise.
  void startPanel(int configStatus = 200) {
    auto& s = panel_.server();
    s.Get("/api/vps/e2e-node/config",
          [configStatus](const httplib::Request&, httplib::Response& r) {
            r.status = configStatus;
            r.set_content(configStatus == 200 ? kSettings : "panel trouble", "application/json");
          });
    s.Post("/api/vps/register", [](const httplib::Request&, httplib::Response& r) {
      r.set_content("{}", "application/json");
    });
    s.Get("/api/vps/e2e-node/users", [](const httplib::Request&, httplib::Response& r) {
      r.set_content(kUsers, "application/json");
    });
    panel_.start();
  }
  AgentOptions options(const std::string& panelURL) {
    std::string yaml = basicConfigYAML(port_, db_, bin_.Dir + "/sing-box", singBoxFile_);
    yaml.replace(yaml.find("url: \"\""), 7, "url: \"" + panelURL + "\"");
    AgentOptions o;
    o.ConfigYAML = yaml;
    o.FakeBinDir = bin_.Dir;
    return o;
  }
  size_t count(const std::string& path) {
    size_t n = 0;
    for (const auto& r : panel_.requests()) n += r.Path == path;
    return n;
  }

  std::string dir_;
  FakeBin bin_;
  int port_ = 0;
  std::string db_;
  std::string singBoxFile_;
  FakeHttpServer panel_;
};

TEST_F(SyncE2ETest, StartWithAnsweringPanelTakesItsSettingsAndKeys) {
  startPanel();
  AgentProcess agent(options(panel_.url()));
  ASSERT_TRUE(agent.waitForLog("DEBUG: Full sync completed", std::chrono::seconds(20)))
      << agent.log();

  // The settings were written back with the panel's values, the rest as loaded.
  std::string yaml = readTextFile("/opt/kerv-agent/config.yaml");
  EXPECT_NE(yaml.find("panel-priv"), std::string::npos) << yaml;
  EXPECT_NE(yaml.find("198.51.100.7"), std::string::npos);
  EXPECT_NE(yaml.find(db_), std::string::npos);
  EXPECT_NE(yaml.find("e2e-node"), std::string::npos);

  // Registration carried the panel's settings, byte for byte.
  std::string body;
  for (const auto& r : panel_.requests()) {
    if (r.Path == "/api/vps/register") {
      body = r.Body;
      EXPECT_EQ(r.Headers.find("Content-Type")->second, "application/json");
    }
  }
  EXPECT_EQ(
      body,
      R"({"capacity":1000,"ip":"198.51.100.7","port":8443,"reality_private_key":"panel-priv",)"
      R"("reality_public_key":"panel-pub","reality_short_id":"beef","server_id":"e2e-node",)"
      R"("type":"kerv-agent","version":"1.0"})");

  // sing-box serves exactly the panel's keys.
  std::string doc = readTextFile(singBoxFile_);
  EXPECT_NE(doc.find("11111111-1111-4111-8111-111111111111"), std::string::npos) << doc;
  EXPECT_NE(doc.find("22222222-2222-4222-8222-222222222222"), std::string::npos);
  EXPECT_NE(doc.find("\"listen_port\": 8443"), std::string::npos);

  auto users = agentClient(port_).Get("/api/users");
  ASSERT_TRUE(users);
  EXPECT_NE(users->body.find(R"("count":2)"), std::string::npos) << users->body;
  EXPECT_NE(users->body.find(R"("expires_at":"2099-01-01T00:00:00Z")"), std::string::npos)
      << users->body;
  EXPECT_EQ(agent.countInLog("DEBUG: Configuration updated successfully from panel"), 1);
}

TEST_F(SyncE2ETest, StartWithSilentPanelRunsOnLocalConfigurationAndKeys) {
  // A key stored by an earlier run.
  sqlite3* raw = nullptr;
  ASSERT_EQ(sqlite3_open(db_.c_str(), &raw), SQLITE_OK);
  ASSERT_EQ(
      sqlite3_exec(raw,
                   "CREATE TABLE users (uuid TEXT PRIMARY KEY, created_at DATETIME DEFAULT "
                   "CURRENT_TIMESTAMP, expires_at DATETIME, is_active BOOLEAN DEFAULT 1, "
                   "router_id TEXT, email TEXT);"
                   "INSERT INTO users (uuid, expires_at) VALUES "
                   "('33333333-3333-4333-8333-333333333333', '2099-01-01 00:00:00 +0000 UTC');",
                   nullptr, nullptr, nullptr),
      SQLITE_OK);
  sqlite3_close(raw);

  AgentOptions o = options("http://127.0.0.1:1");
  AgentProcess agent(o);
  ASSERT_TRUE(agent.waitForLog("DEBUG: Failed to register server: ", std::chrono::seconds(20)))
      << agent.log();
  EXPECT_TRUE(agent.waitForLog("Using local configuration..."));
  EXPECT_NE(agent.log().find("Warning: Failed to update config from panel: HTTP request failed: "),
            std::string::npos)
      << agent.log();
  EXPECT_EQ(agent.countInLog("Full sync completed"), 0);
  EXPECT_EQ(readTextFile("/opt/kerv-agent/config.yaml"), o.ConfigYAML);

  auto users = agentClient(port_).Get("/api/users");
  ASSERT_TRUE(users);
  EXPECT_NE(users->body.find("33333333-3333-4333-8333-333333333333"), std::string::npos)
      << users->body;
}

TEST_F(SyncE2ETest, SyncEndpoints) {
  startPanel();
  AgentProcess agent(options(panel_.url()));
  ASSERT_TRUE(agent.waitForLog("DEBUG: Full sync completed", std::chrono::seconds(20)))
      << agent.log();
  ASSERT_TRUE(waitUntil(
      [&] { return agent.log().find("Entering sync worker loop") != std::string::npos; }));

  auto forced = agentClient(port_).Post("/api/sync", "", "application/json");
  ASSERT_TRUE(forced);
  EXPECT_EQ(forced->status, 200);
  EXPECT_EQ(forced->body, R"({"message":"Sync triggered"})");
  EXPECT_TRUE(panel_.waitForRequests("/api/vps/register", 2));
  EXPECT_TRUE(agent.waitForLog("DEBUG: Fetched 2 users from Vantor"));

  ::unlink("/opt/kerv-agent/config.yaml");
  auto trig = agentClient(port_).Post("/api/sync/trigger", "", "application/json");
  ASSERT_TRUE(trig);
  EXPECT_EQ(trig->status, 200);
  EXPECT_TRUE(std::regex_match(
      trig->body,
      std::regex(R"(\{"message":"Sync triggered successfully","success":true,"timestamp":\d+\})")))
      << trig->body;
  EXPECT_TRUE(panel_.waitForRequests("/api/vps/register", 3));
  // Re-created by the pull, private to its owner.
  struct stat st {};
  ASSERT_EQ(stat("/opt/kerv-agent/config.yaml", &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  EXPECT_EQ(count("/api/vps/e2e-node/config"), 2u);
}

TEST_F(SyncE2ETest, SyncTriggerWithFailingPanelAnswersAnError) {
  startPanel(503);
  AgentProcess agent(options(panel_.url()));
  ASSERT_TRUE(agent.waitForLog("DEBUG: Full sync completed", std::chrono::seconds(20)))
      << agent.log();
  auto trig = agentClient(port_).Post("/api/sync/trigger", "", "application/json");
  ASSERT_TRUE(trig);
  EXPECT_EQ(trig->status, 500);
  EXPECT_EQ(
      trig->body,
      R"({"error":"Failed to update config: failed to fetch config: status 503","success":false})");
  std::this_thread::sleep_for(std::chrono::milliseconds(300));
  EXPECT_EQ(count("/api/vps/register"), 1u);  // no sync started
}

// journalctl -p warning shows the first of a run of failed full syncs, and a notice the next one
// that succeeds; the debug lines of each step keep their priority.
TEST_F(SyncE2ETest, FailingFullSyncsAreWarnedOnceAndTheirEndNoticed) {
  std::atomic<int> registerStatus{500};
  auto& s = panel_.server();
  s.Get("/api/vps/e2e-node/config", [](const httplib::Request&, httplib::Response& r) {
    r.set_content(kSettings, "application/json");
  });
  s.Post("/api/vps/register", [&](const httplib::Request&, httplib::Response& r) {
    r.status = registerStatus.load();
    r.set_content("{}", "application/json");
  });
  s.Get("/api/vps/e2e-node/users", [](const httplib::Request&, httplib::Response& r) {
    r.set_content(kUsers, "application/json");
  });
  panel_.start();
  AgentOptions o = options(panel_.url());
  o.AsJournalStream = true;
  AgentProcess agent(o);
  ASSERT_TRUE(agent.waitForLog("Warning: full sync failed", std::chrono::seconds(20)))
      << agent.log();
  const std::string stamp = R"(\d{4}/\d{2}/\d{2} \d{2}:\d{2}:\d{2})";
  const std::string since = R"(\d{4}-\d{2}-\d{2} \d{2}:\d{2}:\d{2})";  // local time, as logged
  // Other workers' lines may come between, so each line is looked for on its own.
  auto logged = [&](const std::string& line) {
    return std::regex_search(agent.log(), std::regex("\n<\\d>" + stamp + " " + line + "\n"));
  };
  EXPECT_TRUE(logged("DEBUG: Failed to register server: registration failed: \\{\\}"))
      << agent.log();
  EXPECT_TRUE(logged("Warning: full sync failed to register server: registration failed: \\{\\}"))
      << agent.log();
  EXPECT_TRUE(
      std::regex_search(agent.log(), std::regex("\n<7>" + stamp + " DEBUG: Failed to register")));
  EXPECT_TRUE(
      std::regex_search(agent.log(), std::regex("\n<4>" + stamp + " Warning: full sync failed")));

  // A second failure adds its debug line only.
  auto forced = agentClient(port_).Post("/api/sync", "", "application/json");
  ASSERT_TRUE(forced);
  ASSERT_TRUE(waitUntil([&] { return agent.countInLog("DEBUG: Failed to register server") == 2; }))
      << agent.log();
  EXPECT_EQ(agent.countInLog("Warning: full sync failed"), 1);

  registerStatus = 200;
  forced = agentClient(port_).Post("/api/sync", "", "application/json");
  ASSERT_TRUE(forced);
  ASSERT_TRUE(agent.waitForLog("Full sync completed again")) << agent.log();
  EXPECT_TRUE(std::regex_search(
      agent.log(), std::regex("\n<5>" + stamp + " Full sync completed again \\(failing since " +
                              since + "\\)\n")))
      << agent.log();
  EXPECT_TRUE(std::regex_search(agent.log(),
                                std::regex("\n<7>" + stamp + " DEBUG: Full sync completed\n")));

  // A success after a success says nothing more.
  forced = agentClient(port_).Post("/api/sync", "", "application/json");
  ASSERT_TRUE(forced);
  ASSERT_TRUE(waitUntil([&] { return agent.countInLog("DEBUG: Full sync completed\n") == 2; }))
      << agent.log();
  EXPECT_EQ(agent.countInLog("Full sync completed again"), 1);
  EXPECT_EQ(agent.countInLog("Warning: full sync failed"), 1);
}

TEST_F(SyncE2ETest, PanelURLWithoutItsSchemeIsRefusedNeverGuessed) {
  // libcurl would take "127.0.0.1:<port>" for plain HTTP and send the Reality private key.
  startPanel();
  const std::string base = "127.0.0.1:" + std::to_string(panel_.port());
  AgentProcess agent(options(base));
  ASSERT_TRUE(agent.waitForLog("DEBUG: Failed to register server: ", std::chrono::seconds(20)))
      << agent.log();
  const std::string refusal =
      "unsupported panel URL \"" + base + "\": it must start with http:// or https://";
  std::string log = agent.log();
  size_t mode = log.find("Running in DIRECT mode\n");
  size_t warning = log.find(" Warning: " + refusal + "\n");
  ASSERT_NE(warning, std::string::npos) << log;
  EXPECT_LT(mode, warning);
  EXPECT_EQ(agent.countInLog("Warning: " + refusal), 1);
  EXPECT_NE(log.find("Warning: Failed to update config from panel: HTTP request failed: " +
                     refusal + "\n"),
            std::string::npos)
      << log;
  EXPECT_NE(log.find("DEBUG: Failed to register server: " + refusal + "\n"), std::string::npos);
  EXPECT_TRUE(panel_.requests().empty());
}

TEST_F(SyncE2ETest, BatchAndRouters) {
  AgentProcess agent(options(""));
  ASSERT_TRUE(agent.waitForLog("DEBUG: Entering sync worker loop", std::chrono::seconds(20)))
      << agent.log();
  auto client = agentClient(port_);

  auto created = client.Post("/api/users",
                             R"({"uuid":"44444444-4444-4444-8444-444444444444",)"
                             R"("expires_at":"2099-01-01T00:00:00Z"})",
                             "application/json");
  ASSERT_TRUE(created);
  ASSERT_EQ(created->status, 200) << created->body;

  auto bad = client.Put("/api/users/batch", R"({"users":[{"uuid":"x","expires_at":"soon"}]})",
                        "application/json");
  ASSERT_TRUE(bad);
  EXPECT_EQ(bad->status, 400);
  EXPECT_EQ(bad->body, R"({"error":"Invalid request"})");

  auto batch = client.Put(
      "/api/users/batch",
      R"({"users":[{"uuid":"55555555-5555-4555-8555-555555555555","expires_at":"2099-06-01T15:00:00+03:00","router_id":"r1"}]})",
      "application/json");
  ASSERT_TRUE(batch);
  EXPECT_EQ(batch->status, 200);
  EXPECT_EQ(batch->body, R"({"message":"Updated 1 users"})");

  auto users = client.Get("/api/users");
  ASSERT_TRUE(users);
  EXPECT_EQ(users->body.find("44444444"), std::string::npos) << users->body;
  EXPECT_NE(users->body.find(R"("expires_at":"2099-06-01T12:00:00Z")"), std::string::npos)
      << users->body;
  std::string doc = readTextFile(singBoxFile_);
  EXPECT_NE(doc.find("55555555-5555-4555-8555-555555555555"), std::string::npos);
  EXPECT_EQ(doc.find("44444444"), std::string::npos);

  auto none = client.Get("/api/routers");
  ASSERT_TRUE(none);
  EXPECT_EQ(none->body, R"({"routers":null})");
  auto put = client.Put("/api/routers/r1", R"({"name":"home","metadata":"m"})", "application/json");
  ASSERT_TRUE(put);
  EXPECT_EQ(put->body, R"({"message":"Router updated"})");
  auto list = client.Get("/api/routers");
  ASSERT_TRUE(list);
  EXPECT_TRUE(std::regex_match(
      list->body, std::regex(R"(\{"routers":\[\{"id":"r1","name":"home","last_seen":"[0-9T:-]+Z",)"
                             R"("last_ip":"127\.0\.0\.1","metadata":"m"\}\]\})")))
      << list->body;
}

}  // namespace
}  // namespace kerv::e2e
