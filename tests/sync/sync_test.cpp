#include "sync/sync.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <map>
#include <mutex>
#include <thread>

#include "singbox/singbox.h"
#include "store/database.h"
#include "store/events.h"
#include "store/seeded_blocks.h"
#include "support/liveness.h"
#include "support/manual_runtime.h"
#include "sync/fake_panel.h"
#include "sync/test_support.h"

namespace kerv {
namespace {

using namespace std::chrono_literals;
using testing::FakePanel;
using testing::LogCapture;
using testing::PanelAnswer;
using testing::panelConfig;
using testing::PanelRequest;
using testing::TempDir;
using testing_support::SyncWorld;

// Counts regenerations (through the strategy hook, which each one calls) and can slow one down.
std::atomic<int> strategyCalls{0};
std::atomic<int> slowCall{0};
// The worker test's simulated time: its tick period, and its slow regeneration, three whole
// periods long, which moves the simulated clock on instead of sleeping.
constexpr auto kTickPeriod = 2000ms;
constexpr auto kSlowRegeneration = 3 * kTickPeriod;
// The simulated clock of the worker test, which the slow regeneration moves on.
std::atomic<ManualRuntime*> simulated = nullptr;

struct KeyRow {
  bool Active = false;
  std::string RouterName;  // "NULL" for a NULL column
  std::string CreatedAt;
  std::string ExpiresAt;
  int64_t MaxIPs = 0;
};

class SyncTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_TRUE(world.db);
    Config c = panelConfig(panel.url());
    c.SingBox.ConfigPath = dir.file("sing-box.json");
    c.SingBox.BinaryPath = "/bin/true";
    world.config.replace(c);
    SingBoxHooks hooks;
    hooks.DetectStrategy = [] {
      if (ManualRuntime* clock = simulated; ++strategyCalls == slowCall && clock) {
        clock->advance(kSlowRegeneration);
      }
      return std::string("prefer_ipv4");
    };
    hooks.LoadBlacklist = [] { return std::vector<std::string>{}; };
    hooks.LoadMaxBlockLists = [] { return DomainsAndRanges{}; };
    hooks.LoadAILists = [] { return std::vector<std::string>{}; };
    hooks.LoadTransparentLists = [] { return DomainsAndRanges{}; };
    hooks.Systemctl = "/bin/true";
    world.regen.setHooks(hooks);
    strategyCalls = 0;
    slowCall = 0;
  }

  void addKey(const std::string& uuid, bool active, int64_t maxIPs = 4) {
    ASSERT_TRUE(world.db->exec(
        "INSERT INTO users (uuid, router_name, expires_at, is_active, max_ips) VALUES (?, "
        "?, ?, ?, ?)",
        {uuid, "r-" + uuid, makeUTC(2099, 1, 1), int64_t{active ? 1 : 0}, maxIPs}));
  }
  std::map<std::string, KeyRow> keys() {
    std::map<std::string, KeyRow> out;
    EXPECT_TRUE(world.db->query(
        "SELECT uuid, is_active, router_name, created_at, expires_at, max_ips FROM users", {},
        [&](const SqlRow& r) {
          KeyRow k;
          k.Active = r.integer(1) == 1;
          k.RouterName = r.isNull(2) ? "NULL" : r.text(2);
          k.CreatedAt = r.text(3);
          k.ExpiresAt = r.text(4);
          k.MaxIPs = r.integer(5);
          out[r.text(0)] = k;
          return true;
        }));
    return out;
  }
  std::string singBoxFile() {
    auto t = readFile(dir.file("sing-box.json"));
    return t ? *t : "";
  }
  void servePanel(const std::string& usersBody) {
    panel.answer("POST", "/api/vps/register", 200, "");
    panel.answer("GET", "/api/vps/srv-1/users", 200, usersBody);
  }
  // True when the sync's own lines appear in this order among the log's lines.
  bool logsInOrder(const std::vector<std::string>& expected) {
    auto lines = log.messages();
    auto it = lines.begin();
    for (const auto& e : expected) {
      it = std::find(it, lines.end(), e);
      if (it == lines.end()) {
        ADD_FAILURE() << "missing or out of order: " << e << "\n" << log.text();
        return false;
      }
      ++it;
    }
    return true;
  }

  TempDir dir;
  FakePanel panel;
  LogCapture log;
  SyncWorld world{dir.file("kerv.db")};
  testing::SeededBlocks blocks{world.blocks};
};

TEST_F(SyncTest, FullSyncStoresExactlyThePanelsKeys) {
  addKey("local-1", true);
  addKey("blocked-1", false, 2);  // deactivated by the enforcer; the panel still lists it
  blocks.block({"local-1", "blocked-1", "k1", "k3"});
  servePanel(
      R"({"users":[{"uuid":"k1","router_name":"alpha","created_at":"2025-01-02T03:04:05Z",)"
      R"("expires_at":"2099-06-01T15:00:00.5+03:00","is_active":false,"router_id":"r1",)"
      R"("email":"a@example.com","max_ips":2},)"
      R"({"uuid":"blocked-1","router_name":"beta","expires_at":"2099-01-01T00:00:00Z","max_ips":3},)"
      R"({"uuid":"k3"}]})");

  ASSERT_TRUE(world.sync.performFullSync());

  auto rows = keys();
  ASSERT_EQ(rows.size(), 4u);
  EXPECT_TRUE(rows["k1"].Active);  // listed keys are active whatever the panel's flag says
  EXPECT_EQ(rows["k1"].RouterName, "alpha");
  // Times are stored converted to UTC.
  EXPECT_EQ(rows["k1"].CreatedAt, "2025-01-02 03:04:05 +0000 UTC");
  EXPECT_EQ(rows["k1"].ExpiresAt, "2099-06-01 12:00:00.5 +0000 UTC");
  EXPECT_EQ(rows["k1"].MaxIPs, 2);
  EXPECT_TRUE(rows["blocked-1"].Active);
  EXPECT_EQ(rows["blocked-1"].MaxIPs, 3);
  // Absent members: empty text (not NULL), zero times, max_ips 0.
  EXPECT_TRUE(rows["k3"].Active);
  EXPECT_EQ(rows["k3"].RouterName, "");
  EXPECT_EQ(rows["k3"].ExpiresAt, "0001-01-01 00:00:00 +0000 UTC");
  EXPECT_EQ(rows["k3"].MaxIPs, 0);
  EXPECT_FALSE(rows["local-1"].Active);  // left out: kept, inactive

  // local-1 is revoked; the listed keys are active again, which ends their blocks too.
  EXPECT_EQ(blocks.forgotten(), (std::vector<std::string>{"local-1", "blocked-1", "k1", "k3"}));
  EXPECT_TRUE(log.contains("[ENFORCER] UNBLOCKING  (blocked-) by the key list"));

  // sing-box serves exactly the listed unexpired keys (k3 has the zero expiry).
  std::string doc = singBoxFile();
  EXPECT_NE(doc.find("\"k1\""), std::string::npos) << doc;
  EXPECT_NE(doc.find("\"blocked-1\""), std::string::npos);
  EXPECT_EQ(doc.find("\"k3\""), std::string::npos);
  EXPECT_EQ(doc.find("local-1"), std::string::npos);

  ASSERT_EQ(panel.requestsTo("/api/vps/register").size(), 1u);
  logsInOrder({"DEBUG: Performing full sync with Vantor...",
               "DEBUG: Registering server with Vantor...", "DEBUG: Server registered",
               "DEBUG: Fetching users from Vantor...", "DEBUG: Fetched 3 users from Vantor",
               "DEBUG: Syncing users to local DB...", "DEBUG: Users synced to local DB",
               "DEBUG: Sing-box config regenerated", "DEBUG: Full sync completed"});
}

TEST_F(SyncTest, EmptyListDeactivatesEveryKey) {
  addKey("a", true);
  addKey("b", true);
  for (const char* body : {R"({"users":[]})", R"({"users":null})", "{}"}) {
    servePanel(body);
    ASSERT_TRUE(world.sync.performFullSync()) << body;
    for (auto& [uuid, row] : keys()) EXPECT_FALSE(row.Active) << uuid;
    EXPECT_EQ(singBoxFile().find("r-a"), std::string::npos);
  }
  EXPECT_TRUE(log.contains("DEBUG: Fetched 0 users from Vantor\n"));
}

TEST_F(SyncTest, PanelFailuresEndTheFullSyncEarly) {
  addKey("a", true);
  panel.answer("POST", "/api/vps/register", 500, "down");
  EXPECT_FALSE(world.sync.performFullSync());
  EXPECT_TRUE(panel.requestsTo("/api/vps/srv-1/users").empty());
  EXPECT_TRUE(log.contains("DEBUG: Failed to register server: registration failed: down\n"));

  panel.answer("POST", "/api/vps/register", 200, "");
  panel.answer("GET", "/api/vps/srv-1/users", 200,
               R"({"users":[{"uuid":"x","expires_at":"2025-06-01"}]})");
  EXPECT_FALSE(world.sync.performFullSync());
  EXPECT_TRUE(log.contains("DEBUG: Failed to fetch users from Vantor: "));

  EXPECT_TRUE(keys()["a"].Active);
  EXPECT_EQ(strategyCalls, 0);  // nothing regenerated
  EXPECT_FALSE(log.contains("Full sync completed"));
}

// The operator hears of a run of failing full syncs once, whichever step fails, and once of its
// end; a new failure after that starts a new run.
TEST_F(SyncTest, FailingFullSyncsAreToldOnceAndTheirEndOnce) {
  const std::string warning = "Warning: full sync failed to ";
  const std::string notice = "Full sync completed again (failing since ";
  auto count = [&](const std::string& start) {
    int n = 0;
    for (const std::string& m : log.messages()) n += m.starts_with(start);
    return n;
  };
  panel.answer("POST", "/api/vps/register", 500, "down");
  EXPECT_FALSE(world.sync.performFullSync());
  EXPECT_TRUE(log.contains(warning + "register server: registration failed: down\n")) << log.text();
  EXPECT_EQ(classifyLogMessage(warning), LogPriority::Warning);
  EXPECT_FALSE(world.sync.performFullSync());
  panel.answer("POST", "/api/vps/register", 200, "");
  panel.answer("GET", "/api/vps/srv-1/users", 200, "not json");
  EXPECT_FALSE(world.sync.performFullSync());  // another step, the same run of failures
  EXPECT_EQ(count(warning), 1) << log.text();
  EXPECT_EQ(count(notice), 0);

  servePanel(R"({"users":[]})");
  ASSERT_TRUE(world.sync.performFullSync());
  ASSERT_TRUE(world.sync.performFullSync());
  EXPECT_EQ(count(notice), 1) << log.text();
  EXPECT_EQ(count(warning), 1);

  panel.answer("POST", "/api/vps/register", 500, "down again");
  EXPECT_FALSE(world.sync.performFullSync());
  EXPECT_EQ(count(warning), 2) << log.text();
  EXPECT_TRUE(log.contains(warning + "register server: registration failed: down again\n"));
}

TEST_F(SyncTest, AFailedInsertAppliesNothingOfTheList) {
  addKey("a", true);
  blocks.block({"a"});
  ASSERT_TRUE(
      world.db->exec("CREATE TRIGGER refuse BEFORE INSERT ON users WHEN NEW.uuid = 'bad' "
                     "BEGIN SELECT RAISE(ABORT, 'refused'); END"));
  servePanel(R"({"users":[{"uuid":"good"},{"uuid":"bad"}]})");
  EXPECT_FALSE(world.sync.performFullSync());
  auto rows = keys();
  EXPECT_EQ(rows.size(), 1u);
  EXPECT_TRUE(rows["a"].Active);  // the deactivation was rolled back too
  EXPECT_TRUE(blocks.forgotten().empty());
  EXPECT_TRUE(log.contains("DEBUG: Failed to sync users: "));
  EXPECT_TRUE(log.contains("refused"));
  EXPECT_FALSE(log.contains("Full sync completed"));
}

TEST_F(SyncTest, OverlappingFullSyncsEachApplyAWholeList) {
  // Two panels' answers alternate; whichever commits last decides, and never a mix.
  std::atomic<int> n{0};
  panel.answer("POST", "/api/vps/register", 200, "");
  panel.respond("GET", "/api/vps/srv-1/users", [&](const PanelRequest&) {
    return ++n % 2 ? PanelAnswer{200, R"({"users":[{"uuid":"a1"},{"uuid":"a2"}]})"}
                   : PanelAnswer{200, R"({"users":[{"uuid":"b1"},{"uuid":"b2"}]})"};
  });
  for (int i = 0; i < 4; ++i) world.sync.startFullSyncInBackground();
  world.sync.waitForBackgroundSyncs();
  auto rows = keys();
  int active = 0;
  for (auto& [uuid, row] : rows) active += row.Active;
  EXPECT_EQ(active, 2);
  EXPECT_EQ(rows["a1"].Active, rows["a2"].Active);
  EXPECT_EQ(rows["b1"].Active, rows["b2"].Active);
  // Requests made while a background run is going share one further run.
  EXPECT_GE(n, 2);
  EXPECT_LE(n, 4);
}

TEST_F(SyncTest, QueuedEventsAreTriedThreeTimesAndSentOnce) {
  ASSERT_TRUE(addToSyncQueue(*world.db, "create_user", R"({"uuid":"ok"})"));
  ASSERT_TRUE(addToSyncQueue(*world.db, "delete_user", R"({"uuid":"bad"})"));
  panel.respond("POST", "/api/vps/srv-1/events", [](const PanelRequest& r) {
    return r.Body.find("\"bad\"") != std::string::npos ? PanelAnswer{500, "no"}
                                                       : PanelAnswer{200, ""};
  });
  for (int cycle = 0; cycle < 4; ++cycle) world.sync.processSyncQueue();

  int ok = 0, bad = 0;
  for (auto& r : panel.requestsTo("/api/vps/srv-1/events")) {
    (r.Body.find("\"bad\"") != std::string::npos ? bad : ok)++;
  }
  EXPECT_EQ(ok, 1);
  EXPECT_EQ(bad, 3);

  std::map<std::string, std::pair<std::string, int64_t>> rows;  // action -> status, attempts
  ASSERT_TRUE(
      world.db->query("SELECT action, status, attempts FROM sync_queue", {}, [&](const SqlRow& r) {
        rows[r.text(0)] = {r.text(1), r.integer(2)};
        return true;
      }));
  EXPECT_EQ(rows["create_user"], std::make_pair(std::string("processed"), int64_t{0}));
  EXPECT_EQ(rows["delete_user"], std::make_pair(std::string("pending"), int64_t{3}));

  logsInOrder({"DEBUG: Getting pending sync items from DB...", "DEBUG: Found 2 pending sync items",
               "DEBUG: Processing sync item 1/2", "DEBUG: Sync item 1: action=create_user",
               "DEBUG: Successfully synced item 1", "DEBUG: Processing sync item 2/2",
               "DEBUG: Sync item 2: action=delete_user",
               "DEBUG: Failed to sync item 2: sync failed: no", "DEBUG: processSyncQueue completed",
               "DEBUG: Found 1 pending sync items", "DEBUG: Found 1 pending sync items",
               "DEBUG: Found 0 pending sync items", "DEBUG: processSyncQueue completed"});
}

TEST_F(SyncTest, AtMostAHundredEventsPerCycle) {
  for (int i = 0; i < 150; ++i) {
    ASSERT_TRUE(
        addToSyncQueue(*world.db, "create_user", "{\"uuid\":\"k" + std::to_string(i) + "\"}"));
  }
  panel.answer("POST", "/api/vps/srv-1/events", 200, "");
  world.sync.processSyncQueue();
  EXPECT_EQ(panel.requestsTo("/api/vps/srv-1/events").size(), 100u);
  world.sync.processSyncQueue();
  EXPECT_EQ(panel.requestsTo("/api/vps/srv-1/events").size(), 150u);
}

TEST_F(SyncTest, CycleWithAnUnreachablePanelStillRegeneratesAndExpiresKeys) {
  world.config.replace([&] {
    Config c = *world.config.snapshot();
    c.Vantor.URL = "";
    return c;
  }());
  ASSERT_TRUE(
      world.db->exec("INSERT INTO users (uuid, router_name, expires_at) VALUES ('old', 'r', ?)",
                     {makeUTC(2020, 1, 1)}));
  ASSERT_TRUE(addToSyncQueue(*world.db, "create_user", R"({"uuid":"old"})"));
  world.sync.runSyncCycle(timeNow());

  EXPECT_FALSE(keys()["old"].Active);
  EXPECT_EQ(strategyCalls, 2);  // the cycle's regeneration and the expiry's
  int64_t attempts = -1;
  ASSERT_TRUE(world.db->query("SELECT attempts FROM sync_queue", {}, [&](const SqlRow& r) {
    attempts = r.integer(0);
    return true;
  }));
  EXPECT_EQ(attempts, 1);
  logsInOrder({"DEBUG: Starting sync cycle...", "DEBUG: Processing sync queue...",
               "DEBUG: Sync queue processed", "DEBUG: Regenerating sing-box config...",
               "DEBUG: Checking expired keys...", "Deactivated 1 expired keys",
               "DEBUG: Expired keys checked", "DEBUG: Sync cycle completed"});
  EXPECT_TRUE(log.contains("DEBUG: Heartbeat failed: "));
}

// One lost heartbeat is no news; the third cycle in a row without an answer is told once, with
// the first failure's time, and the first answer after that once more.
TEST(PanelOutageTest, WarnsAfterThreeFailedCyclesAndOnceWhenItAnswers) {
  const Time t0 = makeUTC(2025, 3, 1, 10, 0, 0);
  const Result<> ok;
  const Result<> down = fail("connection refused");
  struct Step {
    const Result<>* Beat;
    int Minute;
    std::string Line;  // empty: nothing to log
    int64_t Gauge;     // kerv_panel_unreachable_since_timestamp_seconds after the step
  };
  const Step steps[] = {
      {&down, 0, "", 0},
      {&ok, 5, "", 0},  // an answer before the third failure: no outage, nothing to tell
      {&down, 10, "", 0},
      {&down, 15, "", 0},
      {&down, 20,
       "Warning: panel unreachable since " + formatDateTime(toLocal(addSeconds(t0, 600))) +
           " (3 sync cycles in a row failed): connection refused",
       t0.UnixSeconds + 600},
      {&down, 25, "", t0.UnixSeconds + 600},  // told once per outage
      {&ok, 30,
       "Panel reachable again (unreachable since " + formatDateTime(toLocal(addSeconds(t0, 600))) +
           ")",
       0},
      {&ok, 35, "", 0},
      {&down, 40, "", 0},
      {&down, 45, "", 0},
      {&down, 50,
       "Warning: panel unreachable since " + formatDateTime(toLocal(addSeconds(t0, 2400))) +
           " (3 sync cycles in a row failed): connection refused",
       t0.UnixSeconds + 2400},
  };
  PanelOutage outage;
  for (const Step& step : steps) {
    auto report = outage.record(*step.Beat, addSeconds(t0, int64_t{step.Minute} * 60));
    SCOPED_TRACE(step.Minute);
    if (step.Line.empty()) {
      EXPECT_FALSE(report) << report->Message;
    } else {
      ASSERT_TRUE(report);
      EXPECT_EQ(report->Message, step.Line);
      EXPECT_EQ(report->Priority,
                step.Line.starts_with("Warning:") ? LogPriority::Warning : LogPriority::Notice);
    }
    EXPECT_EQ(counters().Panel.UnreachableSinceSeconds.load(), step.Gauge);
  }
  (void)outage.record(ok, t0);  // the gauge is process-wide: leave it as a fresh process has it
}

// The sync cycle feeds it: an unreachable panel for three cycles, then the panel back.
TEST_F(SyncTest, CyclesTellWhenThePanelIsUnreachableAndBack) {
  panel.answer("POST", "/api/vps/srv-1/heartbeat", 200, "");
  const Config reachable = *world.config.snapshot();
  Config unreachable = reachable;
  unreachable.Vantor.URL = "http://127.0.0.1:1";
  world.config.replace(unreachable);
  const std::string warning = "Warning: panel unreachable since ";
  for (int cycle = 1; cycle <= 3; ++cycle) {
    world.sync.runSyncCycle(timeNow());
    EXPECT_EQ(log.contains(warning), cycle == 3) << cycle;
  }
  EXPECT_GT(counters().Panel.UnreachableSinceSeconds.load(), 0);
  world.config.replace(reachable);
  world.sync.runSyncCycle(timeNow());
  EXPECT_EQ(counters().Panel.UnreachableSinceSeconds.load(), 0);

  int warnings = 0;
  int notices = 0;
  for (const std::string& m : log.messages()) {
    if (m.starts_with(warning)) {
      ++warnings;
      EXPECT_NE(m.find(" (3 sync cycles in a row failed): "), std::string::npos) << m;
      EXPECT_EQ(classifyLogMessage(m), LogPriority::Warning);
    }
    if (m.starts_with("Panel reachable again (unreachable since ")) ++notices;
  }
  EXPECT_EQ(warnings, 1) << log.text();
  EXPECT_EQ(notices, 1) << log.text();
}

TEST_F(SyncTest, WorkerCollapsesMissedTicksIntoOneCycle) {
  panel.answer("GET", "/api/vps/srv-1/config", 404, "unknown server");
  servePanel(R"({"users":[]})");
  // Simulated time: every wait jumps to its end. The worker is stopped once the third heartbeat is
  // in, before its next wait.
  ManualRuntime runtime;
  runtime.setAutoAdvance(true);
  simulated = &runtime;
  std::stop_source stop;
  std::mutex m;
  std::vector<std::chrono::steady_clock::time_point> beats;
  panel.respond("POST", "/api/vps/srv-1/heartbeat", [&](const PanelRequest&) {
    std::lock_guard lock(m);
    beats.push_back(runtime.steadyNow());
    if (beats.size() >= 3) stop.request_stop();
    return PanelAnswer{200, ""};
  });
  slowCall = 2;  // the first cycle's regeneration takes three periods, past three ticks

  world.sync.runSyncWorker(SyncWorkerTiming{20ms, kTickPeriod}, dir.file("config.yaml"),
                           stop.get_token(), runtime);
  simulated = nullptr;
  std::lock_guard lock(m);
  ASSERT_EQ(beats.size(), 3u);
  // Cycle 1 starts on a tick and ends just after the third tick it missed. Those ticks give one
  // cycle at once (a worker waiting for the next tick would show gap1 = 4 periods), and then the
  // grid again (a worker running one cycle per missed tick would show gap2 = a cycle's length).
  auto gap1 = beats[1] - beats[0];
  auto gap2 = beats[2] - beats[1];
  auto ms = [](auto d) { return std::chrono::duration_cast<std::chrono::milliseconds>(d).count(); };
  EXPECT_GE(gap1, kSlowRegeneration);
  EXPECT_LT(gap1, kSlowRegeneration + kTickPeriod * 7 / 10) << ms(gap1) << " ms";
  EXPECT_GE(gap2, kTickPeriod * 3 / 10) << ms(gap2) << " ms";
  EXPECT_FALSE(fileExists(dir.file("config.yaml")));
  logsInOrder({"DEBUG: Starting sync worker...",
               "Warning: Failed to update config from panel: failed to fetch config: status 404",
               "Using local configuration...", "DEBUG: Performing full sync with Vantor...",
               "DEBUG: Full sync completed", "DEBUG: Entering sync worker loop...",
               "DEBUG: Starting sync cycle...", "DEBUG: Heartbeat sent successfully",
               "DEBUG: Sync cycle completed", "DEBUG: Starting sync cycle..."});
}

// A panel outage with a long event queue: every request runs to its time limit, so one cycle takes
// far longer than the worker's allowance. Each request that ends is progress, so the watchdog
// never takes the working worker for a stuck one.
TEST_F(SyncTest, ALongCycleOfSlowRequestsKeepsTheWorkerAlive) {
  for (int i = 0; i < 100; ++i) {
    ASSERT_TRUE(
        addToSyncQueue(*world.db, "create_user", "{\"uuid\":\"k" + std::to_string(i) + "\"}"));
  }
  panel.answer("GET", "/api/vps/srv-1/config", 404, "unknown server");
  servePanel(R"({"users":[]})");
  ManualRuntime runtime;
  runtime.setAutoAdvance(true);
  Liveness liveness([&runtime] { return runtime.steadyNow(); });
  LivenessBeacon beacon = registerSyncWorker(liveness);
  std::stop_source stop;
  std::mutex m;
  std::vector<std::string> stalled;  // what the watchdog saw at each event's end
  int sent = 0;
  panel.respond("POST", "/api/vps/srv-1/events", [&](const PanelRequest&) {
    // The request takes its whole time limit and more before the panel gives up on it.
    runtime.advance(15s);
    std::lock_guard lock(m);
    stalled.push_back(liveness.stalledWorker(runtime.steadyNow()));
    if (++sent == 100) stop.request_stop();
    return PanelAnswer{504, "timeout"};
  });
  world.sync.runSyncWorker(SyncWorkerTiming{}, dir.file("config.yaml"), stop.get_token(), runtime,
                           beacon);
  std::lock_guard lock(m);
  ASSERT_EQ(stalled.size(), 100u);  // 1,500 s of requests in one cycle
  for (size_t i = 0; i < stalled.size(); ++i) EXPECT_EQ(stalled[i], "") << "event " << i + 1;
  EXPECT_EQ(liveness.stalledWorker(runtime.steadyNow()), "");
}

}  // namespace
}  // namespace kerv
