// Every state change of the agent against a failing disk: a row per change (block, lift, manual
// unblock, full sync re-activation, batch, key create and delete, roll-up, month reset), run with
// the disk failing every write from the 1st, the 2nd, ... until the change gets through. The disk
// is the fault-injecting VFS under SQLite (SQLITE_FULL and SQLITE_IOERR on xWrite, met inside
// SQLite's own WAL commit); SQLITE_BUSY comes from the store's statement seam, as a lock is not a
// disk fault a VFS can raise. Each failed run must leave the state as it was (keys, blocks, the
// panel's event queue, traffic, the month marker), say so the way its caller promises (an API
// answer of 500 with SQLite's text, a log line), and a retry once writes work again must succeed.
// It lives with the API's tests because its rows reach from the store up to the handlers.
#include <gtest/gtest.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <functional>
#include <string>
#include <vector>

#include "api/api.h"
#include "api/test_support.h"
#include "store/keys.h"
#include "support/fault_vfs.h"
#include "sync/sync.h"
#include "tracking/enforcer.h"
#include "tracking/stats_rollup.h"

namespace kerv {
namespace {

using namespace testing_support;
using std::chrono::seconds;

ApiRequest request(std::string body = "", std::map<std::string, std::string> params = {}) {
  ApiRequest r;
  r.Body = std::move(body);
  r.PathParams = std::move(params);
  r.ClientAddress = "192.0.2.10";
  return r;
}

// The VFS under every connection of the test, in place before the store opens its file.
struct OnFaultVfs {
  OnFaultVfs() { fault_vfs::install(true); }
};

// One agent's objects, with what the rows need beside them.
struct World : OnFaultVfs, ApiFixture {
  LogCapture log;
  TaskGroup reports;  // violation reports, refused at once by a closed loopback port
  World() {
    Config c = *config.snapshot();
    c.Vantor.URL = "http://127.0.0.1:1";
    config.replace(c);
  }
  TempDir markers;
  std::string markerPrefix = markers.file("kerv_reset_");
  const SteadyTime t0{std::chrono::hours(100)};
  const Time blockedAt = timeNow();

  // key-b of router bravo, allowed no address, seen from one.
  void overLimitKey() {
    addKey("key-b", "bravo");
    ASSERT_TRUE(db->exec("UPDATE users SET max_ips = 0 WHERE uuid = 'key-b'"));
    connections.plant("1", {"bravo", "10.0.0.1", timeNow()});
  }
  void enforce() { checkAndEnforce(regen, blocks, connections, blockedAt, reports, t0); }
  void blockedKey() {
    overLimitKey();
    enforce();
    ASSERT_TRUE(blocks.isKeyBlocked("key-b"));
  }
  bool isActive(const std::string& uuid) {
    return text("SELECT is_active FROM users WHERE uuid = '" + uuid + "'") == "1|\n";
  }
  bool markerExists() { return ::access((markerPrefix + monthText(timeNow())).c_str(), F_OK) == 0; }

  // Every row of a query, columns separated by '|', rows by newlines (nothing for a missing
  // table, as for an empty one: a table created by a change that then failed holds nothing).
  std::string text(const std::string& sql) {
    std::string out;
    (void)db->query(sql, {}, [&](const SqlRow& row) {
      for (int c = 0; c < sqlite3_column_count(row.stmt); ++c) out += row.text(c) + "|";
      out += "\n";
      return true;
    });
    return out;
  }
  // The state the rows must leave intact when they fail.
  std::string state() {
    std::vector<std::string> blocked;
    blocks.forEach([&](const BlockedKey& e) { blocked.push_back(e.UUID); });
    std::sort(blocked.begin(), blocked.end());
    std::string out = "blocked:";
    for (const auto& b : blocked) out += " " + b;
    out += "\nusers:\n" + text("SELECT uuid, is_active FROM users ORDER BY uuid");
    out += "queue:\n" + text("SELECT action, payload, status FROM sync_queue ORDER BY id");
    out += "traffic:\n" + text("SELECT uuid, domain, bytes FROM traffic ORDER BY id");
    out += "monthly:\n" + text("SELECT uuid, year_month, bytes FROM traffic_monthly ORDER BY 1, 2");
    out += "reset:\n" + text("SELECT year_month FROM traffic_reset");
    out += markerExists() ? "marker\n" : "no marker\n";
    return out;
  }
  // The first log line since the last mark() that starts with one of prefixes; "" when none does.
  void mark() { logMark = log.lines().size(); }
  std::string logged(std::initializer_list<std::string_view> prefixes) {
    auto lines = log.lines();
    for (size_t i = logMark; i < lines.size(); ++i) {
      for (auto p : prefixes) {
        if (lines[i].starts_with(p)) return lines[i];
      }
    }
    return "";
  }
  size_t logMark = 0;
  // Set while a statement fault is armed: a key change whose event insert alone failed is then
  // stored without its event.
  bool eventMayBeDropped = false;
  // The queue after a key change that succeeded: its event, or nothing when it may be dropped.
  void expectEvent(const std::string& event) {
    std::string queue = text("SELECT action, payload FROM sync_queue");
    if (eventMayBeDropped && queue.empty()) return;
    EXPECT_EQ(queue, event);
  }
};

// What a run of a change said: whether it failed, and how (an answer's body or a log line).
struct Outcome {
  bool Failed = false;
  std::string Said;
};
Outcome answered(const ApiResponse& r) { return {r.Status != 200, r.Body}; }

struct Row {
  const char* Name;
  std::function<void(World&)> Setup;
  std::function<Outcome(World&)> Run;
  // When failed: true when Said is the promised report of error (SQLite's text).
  std::function<bool(const Outcome&, const std::string& error)> Reported;
  std::function<void(World&, const Outcome&)> Succeeded;
};

bool answer500(const Outcome& o, const std::string& error) {
  return o.Said == R"({"error":")" + error + R"("})";
}
bool logLine(const Outcome& o, const std::string& error) {
  return !o.Said.empty() && o.Said.ends_with(": " + error);
}
bool returned(const Outcome& o, const std::string& error) { return o.Said == error; }

void addTraffic(World& w, const char* uuid, int64_t bytes, const char* age) {
  ASSERT_TRUE(
      w.db->exec("INSERT INTO traffic (uuid, domain, bytes, timestamp) VALUES (?, 'a.com', ?, "
                 "datetime('now', ?))",
                 {uuid, bytes, age}));
}

const Row kRows[] = {
    {"block", [](World& w) { w.overLimitKey(); },
     [](World& w) {
       w.enforce();
       std::string l = w.logged({"[ENFORCER] Failed to block bravo (key-b): "});
       return Outcome{!l.empty(), l};
     },
     [](const Outcome& o, const std::string& e) { return logLine(o, e); },
     [](World& w, const Outcome&) {
       EXPECT_TRUE(w.blocks.isKeyBlocked("key-b"));
       EXPECT_FALSE(w.isActive("key-b"));
       EXPECT_NE(w.logged({"[ENFORCER] BLOCKING bravo (key-b): "}), "");
     }},
    {"lift", [](World& w) { w.blockedKey(); },
     [](World& w) {
       unblockExpired(w.regen, w.blocks, addSeconds(w.blockedAt, 601), w.t0 + seconds(601));
       std::string l = w.logged({"[ENFORCER] Failed to lift expired blocks: "});
       return Outcome{!l.empty(), l};
     },
     [](const Outcome& o, const std::string& e) { return logLine(o, e); },
     [](World& w, const Outcome&) {
       EXPECT_FALSE(w.blocks.isKeyBlocked("key-b"));
       EXPECT_TRUE(w.isActive("key-b"));
     }},
    {"manual unblock", [](World& w) { w.blockedKey(); },
     [](World& w) { return answered(unblockKeyHandler(w.api, request(R"({"uuid":"key-b"})"))); },
     answer500,
     [](World& w, const Outcome& o) {
       EXPECT_EQ(o.Said, R"({"router_name":"bravo","success":true})");
       EXPECT_FALSE(w.blocks.isKeyBlocked("key-b"));
       EXPECT_TRUE(w.isActive("key-b"));
     }},
    {"full sync re-activation", [](World& w) { w.blockedKey(); },
     [](World& w) {
       User u;
       u.UUID = "key-b";
       u.RouterName = "bravo";
       auto r = syncUsersToLocal(*w.db, w.blocks, {u});
       return r ? Outcome{} : Outcome{true, r.error().message};
     },
     returned,
     [](World& w, const Outcome&) {
       EXPECT_FALSE(w.blocks.isKeyBlocked("key-b"));
       EXPECT_TRUE(w.isActive("key-b"));
       EXPECT_TRUE(w.log.contains("[ENFORCER] UNBLOCKING bravo (key-b) by the key list"));
     }},
    {"batch", [](World& w) { w.addKey("key-b", "bravo"); },
     [](World& w) {
       return answered(batchUpdateUsersHandler(w.api, request(R"({"users":[{"uuid":"key-n"}]})")));
     },
     answer500,
     [](World& w, const Outcome& o) {
       EXPECT_EQ(o.Said, R"({"message":"Updated 1 users"})");
       EXPECT_FALSE(w.isActive("key-b"));
       EXPECT_TRUE(w.isActive("key-n"));
     }},
    {"key create", [](World&) {},
     [](World& w) {
       return answered(createUserHandler(
           w.api, request(R"({"uuid":"key-c","expires_at":"2999-01-01T00:00:00Z"})")));
     },
     answer500,
     [](World& w, const Outcome&) {
       EXPECT_TRUE(w.isActive("key-c"));
       w.expectEvent("create_user|{\"uuid\":\"key-c\"}|\n");
     }},
    {"key delete", [](World& w) { w.addKey("key-b", "bravo"); },
     [](World& w) {
       return answered(deleteUserHandler(w.api, request("", {{"uuid", "key-b"}})));
     },
     answer500,
     [](World& w, const Outcome&) {
       EXPECT_FALSE(w.isActive("key-b"));
       w.expectEvent("delete_user|{\"uuid\":\"key-b\"}|\n");
     }},
    {"roll-up",
     [](World& w) {
       aggregateStats(*w.db, w.markerPrefix, timeNow());  // the month's reset out of the way
       addTraffic(w, "key-b", 500, "-8 days");
       addTraffic(w, "key-b", 70, "-9 days");
       addTraffic(w, "key-b", 3, "-1 days");
     },
     [](World& w) {
       aggregateStats(*w.db, w.markerPrefix, timeNow());
       std::string l = w.logged({"Failed to roll up traffic: "});
       return Outcome{!l.empty(), l};
     },
     [](const Outcome& o, const std::string& e) { return logLine(o, e); },
     [](World& w, const Outcome&) {
       EXPECT_EQ(w.text("SELECT uuid, bytes FROM traffic_monthly"), "key-b|570|\n");
       EXPECT_EQ(w.text("SELECT bytes FROM traffic"), "3|\n");
     }},
    {"month reset",
     [](World& w) {
       addTraffic(w, "key-b", 500, "-1 days");
       ASSERT_TRUE(w.db->exec(
           "INSERT INTO traffic_monthly (uuid, year_month, bytes) VALUES ('key-b', '2000-01', 9)"));
     },
     [](World& w) {
       aggregateStats(*w.db, w.markerPrefix, timeNow());
       std::string l = w.logged(
           {"Failed to reset traffic for new month ", "Failed to read the last traffic reset: "});
       return Outcome{!l.empty(), l};
     },
     [](const Outcome& o, const std::string& e) { return logLine(o, e); },
     [](World& w, const Outcome&) {
       EXPECT_EQ(w.text("SELECT COUNT(*) FROM traffic"), "0|\n");
       EXPECT_EQ(w.text("SELECT COUNT(*) FROM traffic_monthly"), "0|\n");
       EXPECT_TRUE(w.markerExists());
       EXPECT_TRUE(w.log.contains("Traffic reset for new month: " + monthText(timeNow())));
     }},
};

// One way of failing every write from the n-th on, and of ending that.
struct FaultSource {
  const char* Name;
  int Code;
  std::function<void(World&, int n)> Arm;
  std::function<void(World&)> Disarm;
};

const FaultSource kSources[] = {
    {"disk full", SQLITE_FULL,
     [](World&, int n) { fault_vfs::arm(fault_vfs::Op::Write, SQLITE_FULL, n); },
     [](World&) { fault_vfs::disarm(); }},
    {"disk I/O error", SQLITE_IOERR,
     [](World&, int n) { fault_vfs::arm(fault_vfs::Op::Write, SQLITE_IOERR, n); },
     [](World&) { fault_vfs::disarm(); }},
    // A held lock, which no disk raises: the statement seam stands in for the other process.
    {"lock", SQLITE_BUSY,
     [](World& w, int n) {
       w.db->injectWriteFaults(SQLITE_BUSY, n);
       w.eventMayBeDropped = true;
     },
     [](World& w) {
       w.db->clearWriteFaults();
       w.eventMayBeDropped = false;
     }},
};

TEST(WriteFaults, EveryStateChangeFailsWholeAndIsRetried) {
  for (const Row& row : kRows) {
    for (const FaultSource& source : kSources) {
      const std::string error = sqlite3_errstr(source.Code);
      int failures = 0;
      bool through = false;
      // The fault from the n-th write of the change on; once n lies past its last write, the
      // change goes through and the loop ends. A WAL commit writes a header and a page per frame,
      // so a change of a few pages takes a few dozen writes.
      for (int n = 1; n <= 100 && !through; ++n) {
        SCOPED_TRACE(std::string(row.Name) + ", " + source.Name + ", writes failing from #" +
                     std::to_string(n));
        World w;
        row.Setup(w);
        const std::string before = w.state();
        source.Arm(w, n);
        w.mark();
        Outcome o = row.Run(w);
        if (!o.Failed) {
          row.Succeeded(w, o);
          source.Disarm(w);
          through = true;
          break;
        }
        source.Disarm(w);
        ++failures;
        EXPECT_EQ(w.state(), before);
        EXPECT_TRUE(row.Reported(o, error)) << o.Said;
        // The agent's own retry (the next pass, the next run) or the caller's, with writes working.
        w.mark();
        Outcome again = row.Run(w);
        EXPECT_FALSE(again.Failed) << again.Said;
        row.Succeeded(w, again);
      }
      EXPECT_GE(failures, 1) << row.Name << ", " << source.Name;
      EXPECT_TRUE(through) << row.Name << ", " << source.Name;
    }
  }
}

// An unusable event queue costs the panel its event, never the key change: create and delete are
// answered 200, the key is served (or no longer served) at once, and no event stands for a change
// that did not happen. A trigger that rolls the whole transaction back takes the change with it.
TEST(WriteFaults, KeyChangesGoThroughWhenOnlyTheQueueFails) {
  struct Case {
    const char* Name;
    const char* Breakage;
    int Status;
  };
  const Case cases[] = {
      {"insert refused",
       "CREATE TRIGGER refuse BEFORE INSERT ON sync_queue BEGIN SELECT "
       "RAISE(ABORT, 'queue refused'); END",
       200},
      {"statement failed",
       "CREATE TRIGGER refuse BEFORE INSERT ON sync_queue BEGIN SELECT "
       "RAISE(FAIL, 'queue refused'); END",
       200},
      {"table gone", "DROP TABLE sync_queue", 200},
      {"transaction rolled back",
       "CREATE TRIGGER refuse BEFORE INSERT ON sync_queue BEGIN SELECT "
       "RAISE(ROLLBACK, 'queue refused'); END",
       500},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.Name);
    World w;
    w.addKey("key-b", "bravo");
    ASSERT_TRUE(w.db->exec("UPDATE users SET expires_at = '2999-01-01 00:00:00 +0000 UTC'"));
    ASSERT_TRUE(w.db->exec(c.Breakage));
    std::string served = readFile(w.configPath).value_or("");

    auto created = createUserHandler(
        w.api, request(R"({"uuid":"key-c","expires_at":"2999-01-01T00:00:00Z"})"));
    EXPECT_EQ(created.Status, c.Status) << created.Body;
    if (c.Status == 200) {
      EXPECT_TRUE(w.isActive("key-c"));
      served = readFile(w.configPath).value_or("");
      EXPECT_NE(served.find(R"("uuid": "key-c")"), std::string::npos) << served;
      EXPECT_NE(served.find(R"("uuid": "key-b")"), std::string::npos) << served;
    }
    auto deleted = deleteUserHandler(w.api, request("", {{"uuid", "key-b"}}));
    EXPECT_EQ(deleted.Status, c.Status) << deleted.Body;
    if (c.Status == 200) {
      EXPECT_FALSE(w.isActive("key-b"));
      served = readFile(w.configPath).value_or("");
      EXPECT_NE(served.find(R"("uuid": "key-c")"), std::string::npos) << served;
      EXPECT_EQ(served.find(R"("uuid": "key-b")"), std::string::npos) << served;
    } else {
      EXPECT_EQ(created.Body, R"({"error":"queue refused"})");
      EXPECT_EQ(w.text("SELECT uuid FROM users WHERE uuid = 'key-c'"), "");
      EXPECT_TRUE(w.isActive("key-b"));
      EXPECT_EQ(readFile(w.configPath).value_or(""), served);
    }
    ASSERT_TRUE(w.db->exec("DROP TRIGGER IF EXISTS refuse"));
    EXPECT_EQ(w.text("SELECT action FROM sync_queue"), "");
  }
}

// A database file replaced under the running agent, or its WAL and WAL index removed: a key
// change is answered 500 with the reason, not 200 for a write the next start would never see, and
// health and the metrics page say so.
TEST(WriteFaults, ReplacedDatabaseFileIsRefusedAndReported) {
  for (std::vector<std::string> removed :
       {std::vector<std::string>{""}, std::vector<std::string>{"-wal", "-shm"}}) {
    SCOPED_TRACE(removed[0]);
    World w;
    w.addKey("key-b", "bravo");  // the WAL in use from here
    w.addKey("key-d", "delta");
    for (const auto& suffix : removed) {
      ASSERT_EQ(::unlink((w.work.file("kerv.db") + suffix).c_str()), 0);
    }
    auto created = createUserHandler(w.api, request(R"({"uuid":"key-c"})"));
    EXPECT_EQ(created.Status, 500);
    EXPECT_EQ(created.Body, R"({"error":"database file replaced: )" + w.work.file("kerv.db") +
                                removed[0] +
                                R"( is no longer the file the agent opened; writes are refused"})");
    EXPECT_TRUE(w.text("SELECT COUNT(*) FROM sync_queue") == "0|\n");
    EXPECT_NE(healthCheckHandler(w.api, request()).Body.find(R"("database_file_replaced":true)"),
              std::string::npos);
    EXPECT_NE(
        prometheusMetricsHandler(w.api, request()).Body.find("\nkerv_database_file_replaced 1"),
        std::string::npos);
  }
}

}  // namespace
}  // namespace kerv
