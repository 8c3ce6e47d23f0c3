/*
 * Calls the key batch, router and sync handlers directly on an agent with a real database file, a
 * fake panel and stub commands in place of sing-box and systemctl. Tests check the answer together
 * with what the request left behind: the users table, the generated sing-box file, the ended
 * blocks or the requests the panel received. A sync started by forceSyncHandler runs in the
 * background, so a test has to call waitForBackgroundSyncs before it reads the results.
 */
#include "sync/sync.h"

#include <gtest/gtest.h>

#include <map>
#include <regex>

#include "api/api.h"
#include "api/test_support.h"
#include "singbox/singbox.h"
#include "store/database.h"
#include "store/seeded_blocks.h"
#include "sync/fake_panel.h"

namespace kerv {
namespace {

using testing::FakePanel;
using testing::LogCapture;
using testing::panelConfig;
using testing::TempDir;

struct KeyRow {
  bool Active = false;
  std::string RouterName;  // "NULL" for a NULL column
  std::string ExpiresAt;
  std::string RouterID;
  int64_t MaxIPs = 0;
};

class ApiSyncTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_TRUE(agent.db);
    Config c = panelConfig(panel.url());
    c.SingBox.ConfigPath = dir.file("sing-box.json");
    // Exits with 0 whatever it is given, so regeneration goes through; one test swaps in
    // /bin/false to make it fail.
    c.SingBox.BinaryPath = "/bin/true";
    agent.config.replace(c);
    SingBoxHooks hooks;
    hooks.DetectStrategy = [] { return std::string("prefer_ipv4"); };
    hooks.LoadBlacklist = [] { return std::vector<std::string>{}; };
    hooks.LoadMaxBlockLists = [] { return DomainsAndRanges{}; };
    hooks.LoadAILists = [] { return std::vector<std::string>{}; };
    hooks.LoadTransparentLists = [] { return DomainsAndRanges{}; };
    hooks.Systemctl = "/bin/true";
    agent.regen.setHooks(hooks);
  }
  // A sync still running would use the agent and the panel while they are being destroyed.
  void TearDown() override { agent.sync.waitForBackgroundSyncs(); }

  static ApiRequest request(const std::string& method, const std::string& path,
                            const std::string& body = "") {
    ApiRequest r;
    r.Method = method;
    r.Path = path;
    r.Body = body;
    r.ClientAddress = "192.0.2.5";
    return r;
  }
  static ApiRequest routerRequest(const std::string& id, const std::string& body) {
    ApiRequest r = request("PUT", "/api/routers/" + id, body);
    r.PathParams["id"] = id;
    return r;
  }
  // is_active is left to the column's default, which the tests rely on to be active. The 2099
  // expiry keeps the key from counting as expired.
  void addKey(const std::string& uuid, const std::string& routerName, int64_t maxIPs) {
    ASSERT_TRUE(agent.db->exec(
        "INSERT INTO users (uuid, router_name, expires_at, router_id, max_ips) VALUES (?, "
        "?, ?, 'r0', ?)",
        {uuid, routerName, makeUTC(2099, 1, 1), maxIPs}));
  }
  std::map<std::string, KeyRow> keys() {
    std::map<std::string, KeyRow> out;
    EXPECT_TRUE(agent.db->query(
        "SELECT uuid, is_active, router_name, expires_at, router_id, max_ips FROM users", {},
        [&](const SqlRow& r) {
          out[r.text(0)] = KeyRow{r.integer(1) == 1, r.isNull(2) ? "NULL" : r.text(2), r.text(3),
                                  r.text(4), r.integer(5)};
          return true;
        }));
    return out;
  }
  std::string singBoxFile() {
    // A missing file reads as empty, so a check that a key is absent means something only next to
    // one that finds a key.
    auto t = readFile(dir.file("sing-box.json"));
    return t ? *t : "";
  }

  // The order matters: agent is built from dir and blocks from agent, and destruction runs the
  // other way, so the agent is gone before the panel and the directory.
  TempDir dir;
  FakePanel panel;
  LogCapture log;
  testing_support::TestAgent agent{dir.file("kerv.db")};
  testing::SeededBlocks blocks{agent.blocks};
};

TEST_F(ApiSyncTest, BatchReplacesTheActiveKeys) {
  addKey("k1", "alpha", 2);
  addKey("k2", "beta", 4);
  blocks.block({"k1", "k2", "k4"});
  auto res = batchUpdateUsersHandler(
      agent.api,
      request("PUT", "/api/users/batch",
              R"({"users":[{"uuid":"k1","expires_at":"2099-06-01T15:00:00+03:00","router_id":"r9",)"
              R"("email":"e@example.com","max_ips":7,"router_name":"ignored"},{"uuid":"k4"}]})"));
  EXPECT_EQ(res.Status, 200);
  EXPECT_EQ(res.Body, R"({"message":"Updated 2 users"})");
  EXPECT_EQ(res.ContentType, kJsonContentType);

  auto rows = keys();
  // k2 stays in the table as inactive. The count also guards the checks below, since rows[...] on
  // a missing key would quietly add an inactive row.
  ASSERT_EQ(rows.size(), 3u);
  // The row is replaced whole: router_name NULL and max_ips 4, whatever element and row held.
  EXPECT_TRUE(rows["k1"].Active);
  EXPECT_EQ(rows["k1"].RouterName, "NULL");
  EXPECT_EQ(rows["k1"].MaxIPs, 4);
  EXPECT_EQ(rows["k1"].RouterID, "r9");
  EXPECT_EQ(rows["k1"].ExpiresAt, "2099-06-01 12:00:00 +0000 UTC");  // stored in UTC
  EXPECT_FALSE(rows["k2"].Active);
  EXPECT_TRUE(rows["k4"].Active);
  EXPECT_EQ(rows["k4"].ExpiresAt, "0001-01-01 00:00:00 +0000 UTC");
  // k2 is revoked; k1 and k4 are active again by the list, which ends their blocks too.
  EXPECT_EQ(blocks.forgotten(), (std::vector<std::string>{"k1", "k2", "k4"}));
  EXPECT_TRUE(log.contains("[ENFORCER] UNBLOCKING  (k1) by the key list"));

  std::string doc = singBoxFile();
  EXPECT_NE(doc.find("\"k1\""), std::string::npos) << doc;
  EXPECT_EQ(doc.find("\"k2\""), std::string::npos);
  EXPECT_EQ(doc.find("\"k4\""), std::string::npos);  // zero expiry counts as expired
}

TEST_F(ApiSyncTest, BatchWithNoKeysDeactivatesEveryKey) {
  for (const char* body : {R"({"users":[]})", "{}", "null"}) {
    // The body is part of the uuid so that each round adds a new active key for the batch to
    // deactivate; earlier ones stay in the table as inactive.
    addKey(std::string("x") + body, "r", 4);
    auto res = batchUpdateUsersHandler(agent.api, request("PUT", "/api/users/batch", body));
    EXPECT_EQ(res.Status, 200) << body;
    EXPECT_EQ(res.Body, R"({"message":"Updated 0 users"})");
    for (auto& [uuid, row] : keys()) EXPECT_FALSE(row.Active) << uuid;
  }
}

TEST_F(ApiSyncTest, BatchIsAllOrNothing) {
  addKey("k1", "alpha", 2);
  blocks.block({"k1"});
  // In the first body n1 is valid and n2 has a date without a time, so one bad element must reject
  // the whole list. The others have a wrong type, a wrong shape or no JSON at all.
  for (const char* body : {R"({"users":[{"uuid":"n1"},{"uuid":"n2","expires_at":"2025-06-01"}]})",
                           R"({"users":[{"uuid":"n1","max_ips":"2"}]})",
                           R"({"users":{"uuid":"n1"}})", "[]", "", "not json"}) {
    auto res = batchUpdateUsersHandler(agent.api, request("PUT", "/api/users/batch", body));
    EXPECT_EQ(res.Status, 400) << body;
    EXPECT_EQ(res.Body, R"({"error":"Invalid request"})");
  }
  // RAISE(ABORT) undoes just the failing insert and leaves the transaction open, so the batch's
  // other changes, such as the row for n1, are gone afterwards only if the batch rolls back.
  ASSERT_TRUE(
      agent.db->exec("CREATE TRIGGER refuse BEFORE INSERT ON users WHEN NEW.uuid = 'bad' "
                     "BEGIN SELECT RAISE(ABORT, 'refused'); END"));
  auto res = batchUpdateUsersHandler(
      agent.api, request("PUT", "/api/users/batch", R"({"users":[{"uuid":"n1"},{"uuid":"bad"}]})"));
  EXPECT_EQ(res.Status, 500);
  EXPECT_NE(res.Body.find("refused"), std::string::npos) << res.Body;

  auto rows = keys();
  ASSERT_EQ(rows.size(), 1u);
  EXPECT_TRUE(rows["k1"].Active);
  EXPECT_EQ(rows["k1"].MaxIPs, 2);
  EXPECT_TRUE(blocks.forgotten().empty());
}

// A 500 here does not mean that nothing changed, unlike the 500 for a refused insert: the key is
// already inactive when regeneration fails, and it stays so.
TEST_F(ApiSyncTest, BatchKeepsItsCommitWhenRegenerationFails) {
  addKey("k1", "alpha", 2);
  Config c = *agent.config.snapshot();
  c.SingBox.BinaryPath = "/bin/false";
  agent.config.replace(c);
  auto res =
      batchUpdateUsersHandler(agent.api, request("PUT", "/api/users/batch", R"({"users":[]})"));
  EXPECT_EQ(res.Status, 500);
  EXPECT_EQ(res.Body.rfind(R"({"error":"Failed to regenerate config: )", 0), 0u) << res.Body;
  EXPECT_FALSE(keys()["k1"].Active);
}

TEST_F(ApiSyncTest, RoutersAreRecordedAndListed) {
  auto none = getRoutersHandler(agent.api, request("GET", "/api/routers"));
  EXPECT_EQ(none.Status, 200);
  EXPECT_EQ(none.Body, R"({"routers":null})");

  auto put =
      updateRouterHandler(agent.api, routerRequest("r1", R"({"name":"home<1>","metadata":"m"})"));
  EXPECT_EQ(put.Status, 200);
  EXPECT_EQ(put.Body, R"({"message":"Router updated"})");
  // The second write replaces the whole row: no metadata left.
  ASSERT_EQ(updateRouterHandler(agent.api, routerRequest("r1", R"({"NAME":"home2"})")).Status, 200);
  EXPECT_EQ(updateRouterHandler(agent.api, routerRequest("r2", R"({"name":5})")).Status, 400);
  EXPECT_EQ(updateRouterHandler(agent.api, routerRequest("r2", "")).Body,
            R"({"error":"Invalid request"})");
  // A row without a name cannot be listed and is left out.
  ASSERT_TRUE(agent.db->exec("INSERT INTO routers (id) VALUES ('r3')"));

  auto list = getRoutersHandler(agent.api, request("GET", "/api/routers"));
  EXPECT_EQ(list.Status, 200);
  // The whole body has to match, so an entry for r2 or r3 would fail it. last_ip is the request's
  // ClientAddress, and the missing metadata reads as an empty string.
  std::regex shape(
      R"(\{"routers":\[\{"id":"r1","name":"home2","last_seen":"\d{4}-\d\d-\d\dT\d\d:\d\d:\d\dZ",)"
      R"("last_ip":"192\.0\.2\.5","metadata":""\}\]\})");
  EXPECT_TRUE(std::regex_match(list.Body, shape)) << list.Body;
}

TEST_F(ApiSyncTest, ForceSyncAnswersAtOnceAndSyncsInTheBackground) {
  addKey("k1", "alpha", 2);
  // The answers are set before the request because the sync may reach the panel at once. The list
  // names p1 alone, so k1 has to end inactive.
  panel.answer("POST", "/api/vps/register", 200, "");
  panel.answer("GET", "/api/vps/srv-1/users", 200, R"({"users":[{"uuid":"p1"}]})");
  auto res = forceSyncHandler(agent.api, request("POST", "/api/sync"));
  EXPECT_EQ(res.Status, 200);
  EXPECT_EQ(res.Body, R"({"message":"Sync triggered"})");
  agent.sync.waitForBackgroundSyncs();
  auto rows = keys();
  EXPECT_FALSE(rows["k1"].Active);
  EXPECT_TRUE(rows["p1"].Active);
}

// A burst of sync requests runs one background sync, then one more for everything that arrived
// during it, never a thread and a full sync per request.
TEST_F(ApiSyncTest, BurstOfSyncRequestsShareRuns) {
  panel.answer("POST", "/api/vps/register", 200, "");
  // The 300 ms delay keeps the first sync busy while the other requests arrive; they share one
  // follow-up run, so 30 requests lead to 2 fetches.
  panel.answer("GET", "/api/vps/srv-1/users", 200, R"({"users":[{"uuid":"p1"}]})",
               std::chrono::milliseconds(300));
  for (int i = 0; i < 30; ++i) {
    EXPECT_EQ(forceSyncHandler(agent.api, request("POST", "/api/sync")).Status, 200);
  }
  agent.sync.waitForBackgroundSyncs();
  EXPECT_EQ(panel.requestsTo("/api/vps/srv-1/users").size(), 2u);
  EXPECT_TRUE(keys()["p1"].Active);

  // Once idle, the next request starts a run of its own.
  EXPECT_EQ(forceSyncHandler(agent.api, request("POST", "/api/sync")).Status, 200);
  agent.sync.waitForBackgroundSyncs();
  // The panel's record covers the whole test: 2 fetches from the burst and 1 from this run.
  EXPECT_EQ(panel.requestsTo("/api/vps/srv-1/users").size(), 3u);
}

TEST_F(ApiSyncTest, SyncTriggerReportsAFailedSettingsPullAndStartsNoSync) {
  // The settings are fetched before the answer, so their failure can be reported in it; the text
  // carries the status 500 and not the body.
  panel.answer("GET", "/api/vps/srv-1/config", 500, "oops");
  auto res = syncTriggerHandler(agent.api, request("POST", "/api/sync/trigger"));
  EXPECT_EQ(res.Status, 500);
  EXPECT_EQ(
      res.Body,
      R"({"error":"Failed to update config: failed to fetch config: status 500","success":false})");
  // The wait gives a wrongly started sync time to reach the panel; without it, the check for no
  // requests could pass too early.
  agent.sync.waitForBackgroundSyncs();
  EXPECT_TRUE(panel.requestsTo("/api/vps/register").empty());
}

}  // namespace
}  // namespace kerv
