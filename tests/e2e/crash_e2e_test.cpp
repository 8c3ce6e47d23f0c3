// Crash consistency through the real process: the agent is killed (SIGKILL, no chance to clean up)
// at fixed moments of its state changes, while sing-box's check or systemctl's reload runs, and
// started again on the same files. After each kill the database is whole and holds the change
// together with its event for the panel, or neither; sing-box's file is the old or the new whole
// document; the start settles what the kill left (the unchecked file, stale temporaries) and the
// file then agrees with the database.
#include <gtest/gtest.h>
#include <signal.h>
#include <sqlite3.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <functional>
#include <future>
#include <memory>
#include <mutex>
#include <regex>
#include <set>
#include <string>
#include <vector>

#include "harness.h"
#include "support/json_read.h"

namespace kerv::e2e {
namespace {

constexpr const char* kKeyA = "aaaaaaaa-aaaa-4aaa-8aaa-aaaaaaaaaaaa";
constexpr const char* kKeyB = "bbbbbbbb-bbbb-4bbb-8bbb-bbbbbbbbbbbb";
constexpr const char* kKeyC = "cccccccc-cccc-4ccc-8ccc-cccccccccccc";

bool wholeJson(const std::string& text) {
  auto n = firstJsonValueLength(text);
  return n && text.find_first_not_of(" \t\r\n", *n) == std::string::npos;
}

// The users sing-box's document serves.
std::set<std::string> documentKeys(const std::string& doc) {
  std::set<std::string> keys;
  static const std::regex uuid(R"re("uuid": "([0-9a-f-]{36})")re");
  for (std::sregex_iterator it(doc.begin(), doc.end(), uuid), end; it != end; ++it) {
    keys.insert((*it)[1]);
  }
  return keys;
}

// Rows of one query's first column, through a connection of the test's own.
std::vector<std::string> column(const std::string& dbPath, const std::string& sql) {
  std::vector<std::string> out;
  sqlite3* raw = nullptr;
  if (sqlite3_open_v2(dbPath.c_str(), &raw, SQLITE_OPEN_READWRITE, nullptr) == SQLITE_OK) {
    sqlite3_exec(
        raw, sql.c_str(),
        [](void* sink, int, char** values, char**) {
          static_cast<std::vector<std::string>*>(sink)->push_back(values[0] ? values[0] : "");
          return 0;
        },
        &out, nullptr);
  }
  sqlite3_close(raw);
  return out;
}

std::string integrityCheck(const std::string& dbPath) {
  auto rows = column(dbPath, "PRAGMA integrity_check");
  return rows.size() == 1 ? rows[0] : "not one row";
}

std::set<std::string> activeKeys(const std::string& dbPath) {
  auto rows = column(dbPath, "SELECT uuid FROM users WHERE is_active = 1");
  return {rows.begin(), rows.end()};
}

// "<action> <payload>" of every event queued for the panel, sent or not.
std::set<std::string> queuedEvents(const std::string& dbPath) {
  auto rows = column(dbPath, "SELECT action || ' ' || payload FROM sync_queue");
  return {rows.begin(), rows.end()};
}

std::string event(const std::string& action, const std::string& uuid) {
  return action + R"( {"uuid":")" + uuid + R"("})";
}

std::string settings(int port) {
  return R"({"server_id":"e2e-node","server_ip":"198.51.100.7","server_port":)" +
         std::to_string(port) +
         R"(,"reality_private_key":"priv","reality_public_key":"pub","reality_short_id":"beef",)"
         R"("server_name":"www.example.com","is_donor":false,"donor_target":null,)"
         R"("max_blocked":false,"transparent_mode":false,"is_warp_enabled":false,)"
         R"("full_vpn_port":null})";
}

std::string usersList(const std::vector<std::string>& uuids) {
  std::string body = R"({"users":[)";
  for (size_t i = 0; i < uuids.size(); ++i) {
    body += (i ? "," : "") + std::string(R"({"uuid":")") + uuids[i] +
            R"(","expires_at":"2099-01-01T00:00:00Z"})";
  }
  return body + "]}";
}

// The moment of a kill: while the outside program named by the block file runs.
enum class Moment { Check, Reload };

struct CrashCase {
  const char* Name;
  Moment At;
  // The state change, sent to the agent's API (it does not return before the kill).
  std::function<httplib::Result(httplib::Client&)> Change;
  bool Panel = false;  // the change goes through the panel, which then lists kKeyA and kKeyC
  std::set<std::string> KeysAfter;    // the active keys once the change is stored
  std::set<std::string> EventsAfter;  // the events queued for the panel once it is stored
  bool RejectAfterRestart = false;    // sing-box rejects every document after the kill
  int PanelPort = 8443;               // the server port the panel's settings name after the change
};

class CrashE2ETest : public testing::Test {
 protected:
  void SetUp() override {
    panel_.server().Get("/api/vps/e2e-node/config",
                        [this](const httplib::Request&, httplib::Response& r) {
                          std::lock_guard lock(mu_);
                          r.set_content(settings_, "application/json");
                        });
    panel_.server().Post("/api/vps/register", [](const httplib::Request&, httplib::Response& r) {
      r.set_content("{}", "application/json");
    });
    panel_.server().Get("/api/vps/e2e-node/users",
                        [this](const httplib::Request&, httplib::Response& r) {
                          std::lock_guard lock(mu_);
                          r.set_content(users_, "application/json");
                        });
    panel_.start();
  }

  // A fresh directory with fakes whose check and reload stall, while "block-check" or
  // "block-reload" exists, until "release" appears (a minute at most), after touching
  // "in-check" or "in-reload"; the check exits with the number in "check-status".
  void prepare() {
    dir_ = makeTempDir("crash");
    bin_ = makeFakeBin(dir_);
    port_ = freePort();
    db_ = dir_ + "/kerv.db";
    file_ = dir_ + "/sing-box.json";
    const std::string head =
        "S='" + bin_.StateDir + "'\n" + R"SH(echo "$*" >> "$S/$(basename "$0").log"
stall() {
  touch "$S/in-$1"
  i=0
  while [ ! -f "$S/release" ] && [ $i -lt 600 ]; do sleep 0.1; i=$((i+1)); done
}
)SH";
    writeFakeExecutable(bin_.Dir, "sing-box", head + R"SH(if [ "$1" = check ]; then
  [ -f "$S/block-check" ] && stall check
  exit "$(cat "$S/check-status" 2>/dev/null || echo 0)"
fi
exit 0
)SH");
    writeFakeExecutable(bin_.Dir, "systemctl",
                        head + R"SH([ "$1" = reload ] && [ -f "$S/block-reload" ] && stall reload
exit 0
)SH");
  }
  std::unique_ptr<AgentProcess> start(bool panel) {
    std::string yaml = basicConfigYAML(port_, db_, bin_.Dir + "/sing-box", file_);
    if (panel) yaml.replace(yaml.find("url: \"\""), 7, "url: \"" + panel_.url() + "\"");
    AgentOptions o;
    o.ConfigYAML = yaml;
    o.FakeBinDir = bin_.Dir;
    auto agent = std::make_unique<AgentProcess>(o);
    EXPECT_TRUE(agent->waitForLog(
        panel ? "DEBUG: Full sync completed" : "DEBUG: Entering sync worker loop", 20s))
        << agent->log();
    return agent;
  }
  void state(const std::string& name, const std::string& text) {
    writeTextFile(bin_.StateDir + "/" + name, text);
  }
  void unstate(const std::string& name) { ::unlink((bin_.StateDir + "/" + name).c_str()); }
  bool stateExists(const std::string& name) {
    return ::access((bin_.StateDir + "/" + name).c_str(), F_OK) == 0;
  }
  void panelLists(int port, const std::vector<std::string>& uuids) {
    std::lock_guard lock(mu_);
    settings_ = settings(port);
    users_ = usersList(uuids);
  }

  FakeHttpServer panel_;
  std::mutex mu_;
  std::string settings_;
  std::string users_;
  std::string dir_;
  FakeBin bin_;
  int port_ = 0;
  std::string db_;
  std::string file_;
};

httplib::Result put(httplib::Client& c, const std::string& path, const std::string& body) {
  return c.Put(path, body, "application/json");
}
httplib::Result post(httplib::Client& c, const std::string& path, const std::string& body) {
  return c.Post(path, body, "application/json");
}

TEST_F(CrashE2ETest, KilledAtFixedMomentsThenStartedOnTheSameFiles) {
  const std::string createB =
      R"({"uuid":")" + std::string(kKeyB) + R"(","expires_at":"2099-01-01T00:00:00Z"})";
  auto create = [&](httplib::Client& c) { return post(c, "/api/users", createB); };
  auto remove = [](httplib::Client& c) { return c.Delete(std::string("/api/users/") + kKeyA); };
  auto batch = [](httplib::Client& c) {
    return put(c, "/api/users/batch", usersList({kKeyB, kKeyC}));
  };
  auto fullSync = [](httplib::Client& c) { return post(c, "/api/sync", ""); };
  auto settingsPull = [](httplib::Client& c) { return post(c, "/api/sync/trigger", ""); };
  const std::string createdB = event("create_user", kKeyB);
  const std::string createdA = event("create_user", kKeyA);
  const std::string deletedA = event("delete_user", kKeyA);

  const std::vector<CrashCase> cases = {
      {"key created, killed during the check",
       Moment::Check,
       create,
       false,
       {kKeyA, kKeyB},
       {createdA, createdB}},
      {"key created, killed during the reload",
       Moment::Reload,
       create,
       false,
       {kKeyA, kKeyB},
       {createdA, createdB}},
      {"key deleted, killed during the check",
       Moment::Check,
       remove,
       false,
       {},
       {createdA, deletedA}},
      {"batch, killed during the check", Moment::Check, batch, false, {kKeyB, kKeyC}, {createdA}},
      {"batch, killed during the reload", Moment::Reload, batch, false, {kKeyB, kKeyC}, {createdA}},
      {"full sync, killed during the check", Moment::Check, fullSync, true, {kKeyA, kKeyC}, {}},
      {"full sync, killed during the reload", Moment::Reload, fullSync, true, {kKeyA, kKeyC}, {}},
      {"settings pull, killed during the check",
       Moment::Check,
       settingsPull,
       true,
       {kKeyA, kKeyC},
       {},
       false,
       9443},
      {"key created, killed during the check, then rejected",
       Moment::Check,
       create,
       false,
       {kKeyA, kKeyB},
       {createdA, createdB},
       true},
  };

  for (const auto& c : cases) {
    SCOPED_TRACE(c.Name);
    prepare();
    const std::string blockFile = c.At == Moment::Check ? "block-check" : "block-reload";
    const std::string inFile = c.At == Moment::Check ? "in-check" : "in-reload";
    // Stalled fakes of a killed agent end when "release" appears, whatever the row's outcome.
    struct Release {
      std::string path;
      ~Release() { writeTextFile(path, ""); }
    } release{bin_.StateDir + "/release"};

    // Before: one key, live in sing-box's file.
    panelLists(8443, {kKeyA});
    auto agent = start(c.Panel);
    auto client = agentClient(port_);
    client.set_read_timeout(30, 0);
    if (!c.Panel) {
      auto created =
          post(client, "/api/users",
               R"({"uuid":")" + std::string(kKeyA) + R"(","expires_at":"2099-01-01T00:00:00Z"})");
      ASSERT_TRUE(created);
      ASSERT_EQ(created->status, 200) << created->body;
    }
    const std::string before = readTextFile(file_);
    ASSERT_EQ(documentKeys(before), std::set<std::string>{kKeyA}) << before;

    // The change, killed at its moment.
    if (c.Panel) panelLists(c.PanelPort, {kKeyA, kKeyC});
    state(blockFile, "");
    auto pending = std::async(std::launch::async, [&] {
      auto cl = agentClient(port_);
      cl.set_read_timeout(30, 0);
      return c.Change(cl);
    });
    ASSERT_TRUE(waitUntil([&] { return stateExists(inFile); }, 20s)) << agent->log();
    agent->sendSignal(SIGKILL);
    ASSERT_EQ(agent->waitExit(5s), 128 + SIGKILL);
    (void)pending.get();
    state("release", "");
    unstate(blockFile);

    const std::string atKill = readTextFile(file_);
    EXPECT_TRUE(wholeJson(atKill)) << atKill;
    EXPECT_EQ(integrityCheck(db_), "ok");
    // The change was stored whole, with its event, before sing-box was asked about it.
    EXPECT_EQ(activeKeys(db_), c.KeysAfter);
    EXPECT_EQ(queuedEvents(db_), c.EventsAfter);

    // What an earlier kill between a write and its rename would have left, and a link that only
    // looks like one of those.
    for (const char* name : {".tmp-a1B2c3", ".backup.tmp-XyZ789", ".pending.tmp-000000"}) {
      writeTextFile(file_ + name, "partial");
    }
    writeTextFile(dir_ + "/victim", "precious");
    ASSERT_EQ(::symlink((dir_ + "/victim").c_str(), (file_ + ".tmp-link01").c_str()), 0);
    if (c.RejectAfterRestart) state("check-status", "1");

    auto again = start(c.Panel);
    EXPECT_TRUE(again->waitForLog("Removed 3 stale temporary files beside " + file_))
        << again->log();
    const std::string verdict = c.RejectAfterRestart
                                    ? "the file in place is rejected (validation failed: ); the "
                                      "backup is restored"
                                    : "the file in place passes the check; sing-box reloaded";
    EXPECT_TRUE(
        again->waitForLog("Settling an interrupted apply of sing-box's configuration: " + verdict))
        << again->log();
    auto regenerated = agentClient(port_).Post("/api/config/reload", "", "application/json");
    ASSERT_TRUE(regenerated);

    const std::string after = readTextFile(file_);
    EXPECT_TRUE(wholeJson(after)) << after;
    EXPECT_EQ(integrityCheck(db_), "ok");
    if (c.RejectAfterRestart) {
      // Never accepted, so never backed up: the last accepted document is in force.
      EXPECT_EQ(regenerated->status, 500) << regenerated->body;
      EXPECT_EQ(after, before);
      EXPECT_EQ(readTextFile(file_ + ".backup"), before);
    } else {
      EXPECT_EQ(regenerated->status, 200) << regenerated->body;
      EXPECT_TRUE(atKill == before || atKill == after) << atKill;
      EXPECT_EQ(documentKeys(after), activeKeys(db_)) << after;
      EXPECT_EQ(::access((file_ + ".pending").c_str(), F_OK), -1);
    }
    if (c.Panel) {
      EXPECT_NE(after.find("\"listen_port\": " + std::to_string(c.PanelPort)), std::string::npos)
          << after;
    }
    EXPECT_EQ(queuedEvents(db_), c.EventsAfter);
    for (const char* name : {".tmp-a1B2c3", ".backup.tmp-XyZ789", ".pending.tmp-000000"}) {
      EXPECT_EQ(::access((file_ + name).c_str(), F_OK), -1) << name;
    }
    struct stat st {};
    EXPECT_EQ(::lstat((file_ + ".tmp-link01").c_str(), &st), 0);
    EXPECT_EQ(readTextFile(dir_ + "/victim"), "precious");
    again->sendSignal(SIGTERM);
    EXPECT_EQ(again->waitExit(20s), 0);
  }
}

}  // namespace
}  // namespace kerv::e2e
