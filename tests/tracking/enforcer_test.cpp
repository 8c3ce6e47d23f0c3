#include "tracking/enforcer.h"

#include <gtest/gtest.h>
#include <httplib.h>

#include <algorithm>
#include <atomic>
#include <functional>
#include <mutex>
#include <thread>

#include "singbox/test_support.h"
#include "tracking/logstream.h"

namespace kerv {
namespace {

using testing_support::LogCapture;
using testing_support::readAll;
using testing_support::RegenFixture;

// A panel that records the violation reports it receives.
struct FakePanel {
  httplib::Server server;
  std::thread thread;
  std::mutex mu;
  std::vector<std::string> bodies;
  std::string base;
  FakePanel() {
    server.set_keep_alive_max_count(1);
    server.Post("/api/vps/srv-1/ip-violation",
                [this](const httplib::Request& req, httplib::Response& res) {
                  std::lock_guard lock(mu);
                  bodies.push_back(req.body);
                  res.status = 200;
                });
    int port = server.bind_to_any_port("127.0.0.1");
    base = "http://127.0.0.1:" + std::to_string(port);
    thread = std::thread([this] { server.listen_after_bind(); });
    while (!server.is_running()) std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
  ~FakePanel() {
    server.stop();
    thread.join();
  }
  std::vector<std::string> waitForReports(size_t n, int maxWaitMs = 5000) {
    for (int i = 0; i < maxWaitMs / 10; ++i) {
      {
        std::lock_guard lock(mu);
        if (bodies.size() >= n) return bodies;
      }
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    std::lock_guard lock(mu);
    return bodies;
  }
};

class EnforcerTest : public ::testing::Test {
 protected:
  void SetUp() override {
    Config c = *regen.config.snapshot();
    c.Vantor.URL = panel.base;
    c.Vantor.ServerID = "srv-1";
    regen.config.replace(c);
  }

  void addKey(const std::string& uuid, const std::string& router, std::optional<int> maxIPs) {
    if (maxIPs) {
      ASSERT_TRUE(regen.db->exec("INSERT INTO users (uuid, router_name, max_ips) VALUES (?, ?, ?)",
                                 {uuid, router, int64_t{*maxIPs}}));
    } else {
      ASSERT_TRUE(regen.db->exec(
          "INSERT INTO users (uuid, router_name, max_ips) VALUES (?, ?, NULL)", {uuid, router}));
    }
  }
  // Connections of one router from the given addresses (one connection per address).
  void connect(const std::string& router, const std::vector<std::string>& ips) {
    connect(table, router, ips);
  }
  void connect(ConnectionTable& into, const std::string& router,
               const std::vector<std::string>& ips) {
    for (const auto& ip : ips) into.plant(std::to_string(nextID++), {router, ip, timeNow()});
  }
  bool isActive(const std::string& uuid) {
    int64_t active = -1;
    (void)regen.db->query("SELECT is_active FROM users WHERE uuid = ?", {uuid},
                          [&](const SqlRow& r) {
                            active = r.integer(0);
                            return false;
                          });
    return active == 1;
  }
  bool isBlocked(const std::string& uuid) { return regen.blocks.isKeyBlocked(uuid); }
  std::string singBoxFile() { return readAll(regen.configPath); }

  FakePanel panel;
  TaskGroup reportTasks;  // after the panel: reports in flight end before it goes
  RegenFixture regen;
  ConnectionTable table;
  int nextID = 1;
};

TEST_F(EnforcerTest, BlocksOnlyKeysOverTheirLimit) {
  addKey("key-four-ok", "four", 4);
  connect("four", {"10.0.0.1", "10.0.0.2", "10.0.0.3", "10.0.0.4"});
  addKey("key-five-no", "five", 4);
  connect("five", {"10.0.1.1", "10.0.1.2", "10.0.1.3", "10.0.1.4", "10.0.1.5"});
  addKey("key-null-ok", "nullmax", std::nullopt);  // NULL counts as 4
  connect("nullmax", {"10.0.2.1", "10.0.2.2", "10.0.2.3", "10.0.2.4", "10.0.2.4", "10.0.2.4"});
  addKey("key-zero-no", "zero", 0);
  connect("zero", {"10.0.3.1"});
  addKey("key-shared2", "shared", 2);  // one router, two keys, three addresses
  addKey("key-shared6", "shared", 6);
  connect("shared", {"10.0.4.1", "10.0.4.2", "10.0.4.3"});
  addKey("key-empty-router", "", 0);
  addKey("key-negative", "nobody", -1);  // blocked with no address at all
  // A connection with a name but no address yet does not count.
  table.plant("v6", {"four", "", timeNow()});

  checkAndEnforce(regen.regen, regen.blocks, table, timeNow(), reportTasks);
  for (auto [uuid, blocked] : std::vector<std::pair<std::string, bool>>{{"key-four-ok", false},
                                                                        {"key-five-no", true},
                                                                        {"key-null-ok", false},
                                                                        {"key-zero-no", true},
                                                                        {"key-shared2", true},
                                                                        {"key-shared6", false},
                                                                        {"key-empty-router", false},
                                                                        {"key-negative", true}}) {
    EXPECT_EQ(isBlocked(uuid), blocked) << uuid;
    EXPECT_EQ(isActive(uuid), !blocked) << uuid;
    EXPECT_EQ(singBoxFile().find(uuid) == std::string::npos, blocked) << uuid;
  }
  EXPECT_EQ(panel.waitForReports(4).size(), 4u);
}

TEST_F(EnforcerTest, BlockReportAndTimedUnblock) {
  LogCapture log;
  addKey("0123456789abcdef", "alpha", 1);
  connect("alpha", {"203.0.113.5", "203.0.113.6"});
  Time now = timeNow();
  checkAndEnforce(regen.regen, regen.blocks, table, now, reportTasks);

  ASSERT_TRUE(isBlocked("0123456789abcdef"));
  EXPECT_FALSE(isActive("0123456789abcdef"));
  EXPECT_EQ(singBoxFile().find("0123456789abcdef"), std::string::npos);

  std::vector<JsonValue> info = getBlockedKeysInfo(regen.blocks);
  ASSERT_EQ(info.size(), 1u);
  std::string listed = toJson(info[0]);
  std::string ips = listed.substr(listed.find("\"ips\":"),
                                  listed.find(",\"router_name\"") - listed.find("\"ips\":"));
  EXPECT_EQ(listed, "{\"blocked_at\":\"" + formatRFC3339Seconds(now) + "\",\"ip_count\":2," + ips +
                        ",\"router_name\":\"alpha\",\"unblock_at\":\"" +
                        formatRFC3339Seconds(addSeconds(now, 600)) +
                        "\",\"uuid\":\"0123456789abcdef\"}");
  EXPECT_TRUE(ips == "\"ips\":[\"203.0.113.5\",\"203.0.113.6\"]" ||
              ips == "\"ips\":[\"203.0.113.6\",\"203.0.113.5\"]")
      << ips;

  auto reports = panel.waitForReports(1);
  ASSERT_EQ(reports.size(), 1u);
  EXPECT_EQ(reports[0], "{\"action\":\"block\",\"blocked_until\":\"" +
                            formatRFC3339Seconds(addSeconds(now, 600)) + "\",\"ip_count\":2," +
                            ips + ",\"router_name\":\"alpha\",\"uuid\":\"0123456789abcdef\"}");
  bool logged = false;
  for (const auto& l : log.lines()) {
    if (l.starts_with("[ENFORCER] BLOCKING alpha (01234567): 2 IPs (max 1) \u2014 [203.0.113."))
      logged = true;
  }
  EXPECT_TRUE(logged);

  // No second block or report while the first lasts, even when the key is active again.
  ASSERT_TRUE(regen.db->exec("UPDATE users SET is_active = 1 WHERE uuid = '0123456789abcdef'"));
  checkAndEnforce(regen.regen, regen.blocks, table, addSeconds(now, 10), reportTasks);
  EXPECT_EQ(panel.waitForReports(2, 300).size(), 1u);
  ASSERT_TRUE(regen.db->exec("UPDATE users SET is_active = 0 WHERE uuid = '0123456789abcdef'"));

  // Exactly at UnblockAt the block stays; after it, it is lifted.
  unblockExpired(regen.regen, regen.blocks, addSeconds(now, 600));
  EXPECT_TRUE(isBlocked("0123456789abcdef"));
  unblockExpired(regen.regen, regen.blocks, addSeconds(now, 601));
  EXPECT_FALSE(isBlocked("0123456789abcdef"));
  EXPECT_TRUE(isActive("0123456789abcdef"));
  EXPECT_NE(singBoxFile().find("0123456789abcdef"), std::string::npos);
  EXPECT_TRUE(log.contains("[ENFORCER] UNBLOCKING alpha (01234567) after timeout"));
  EXPECT_TRUE(getBlockedKeysInfo(regen.blocks).empty());
}

TEST_F(EnforcerTest, RevokedKeyStaysRevoked) {
  addKey("key-r", "rho", 0);
  connect("rho", {"10.9.0.1"});
  Time now = timeNow();
  checkAndEnforce(regen.regen, regen.blocks, table, now, reportTasks);
  ASSERT_TRUE(isBlocked("key-r"));

  // Revoked while blocked: the entry goes, and neither unblock brings the key back.
  ASSERT_TRUE(regen.db->exec("UPDATE users SET is_active = 0 WHERE uuid = 'key-r'"));
  EXPECT_TRUE(regen.blocks.forgetBlockedKeys({"key-r", "never-blocked"}));
  EXPECT_FALSE(isBlocked("key-r"));
  EXPECT_EQ(regen.blocks.unblockKey("key-r", timeNow()), std::nullopt);
  unblockExpired(regen.regen, regen.blocks, addSeconds(now, 601));
  EXPECT_FALSE(isActive("key-r"));
}

TEST_F(EnforcerTest, UnblockBetweenRevocationAndForgetIsUndone) {
  addKey("key-s", "sigma", 0);
  connect("sigma", {"10.9.0.2"});
  checkAndEnforce(regen.regen, regen.blocks, table, timeNow(), reportTasks);
  ASSERT_TRUE(isBlocked("key-s"));

  ASSERT_TRUE(regen.db->exec("UPDATE users SET is_active = 0 WHERE uuid = 'key-s'"));  // revoker
  EXPECT_EQ(regen.blocks.unblockKey("key-s", timeNow()), "sigma");  // an unblock slips in
  EXPECT_TRUE(isActive("key-s"));
  EXPECT_TRUE(regen.blocks.forgetBlockedKeys({"key-s"}));  // the revoker's call
  EXPECT_FALSE(isActive("key-s"));
}

// Revocations and manual unblocks racing: whatever the interleaving, a revoked key ends inactive.
TEST_F(EnforcerTest, RevocationWinsAgainstConcurrentUnblocks) {
  addKey("key-t", "tau", 4);
  for (int round = 0; round < 100; ++round) {
    {
      auto e = std::make_unique<BlockedKey>();
      e->UUID = "key-t";
      e->RouterName = "tau";
      e->UnblockAt = addSeconds(timeNow(), 600);
      regen.blocks.plant(std::move(e));
    }
    ASSERT_TRUE(regen.db->exec("UPDATE users SET is_active = 0 WHERE uuid = 'key-t'"));
    std::atomic<bool> go{false};
    std::thread unblocker([&] {
      while (!go) {
      }
      (void)regen.blocks.unblockKey("key-t", timeNow());
    });
    std::thread revoker([&] {
      while (!go) {
      }
      (void)regen.db->exec("UPDATE users SET is_active = 0 WHERE uuid = 'key-t'");
      EXPECT_TRUE(regen.blocks.forgetBlockedKeys({"key-t"}));
    });
    go = true;
    unblocker.join();
    revoker.join();
    ASSERT_FALSE(isActive("key-t")) << "round " << round;
    ASSERT_FALSE(isBlocked("key-t"));
  }
}

// IPv4 addresses count once each, IPv6 addresses once per /64 network; the block lists every
// distinct address seen and counts the clients.
TEST_F(EnforcerTest, IPv6ClientsCountOncePerSlash64) {
  LogCapture log;
  addKey("key-six-ok", "sixok", 2);
  connect("sixok", {"2001:db8:0:1::a", "2001:db8:0:1::b", "2001:db8:0:1:ffff::1", "198.51.100.9",
                    "198.51.100.9"});
  addKey("key-six-no", "sixno", 2);
  connect("sixno", {"2001:db8:0:1::a", "2001:db8:0:1::b", "2001:db8:0:2::1", "198.51.100.9"});
  checkAndEnforce(regen.regen, regen.blocks, table, timeNow(), reportTasks);

  EXPECT_FALSE(isBlocked("key-six-ok"));
  ASSERT_TRUE(isBlocked("key-six-no"));
  {
    BlockedKey b;
    regen.blocks.forEach([&](const BlockedKey& e) {
      if (e.UUID == "key-six-no") b = e;
    });
    EXPECT_EQ(b.IPCount, 3);
    std::vector<std::string> ips = b.IPs;
    std::sort(ips.begin(), ips.end());
    EXPECT_EQ(ips, (std::vector<std::string>{"198.51.100.9", "2001:db8:0:1::a", "2001:db8:0:1::b",
                                             "2001:db8:0:2::1"}));
  }
  const std::string blocking = "[ENFORCER] BLOCKING sixno (key-six-): 3 IPs (max 2) \u2014 [";
  std::string listed;
  for (const auto& l : log.lines()) {
    if (l.starts_with(blocking)) listed = l.substr(blocking.size());
  }
  EXPECT_EQ(std::count(listed.begin(), listed.end(), ' '), 3) << listed;  // four addresses
  auto reports = panel.waitForReports(1);
  ASSERT_EQ(reports.size(), 1u);
  EXPECT_NE(reports[0].find("\"ip_count\":3,\"ips\":[\""), std::string::npos) << reports[0];
  EXPECT_NE(reports[0].find("\"2001:db8:0:2::1\""), std::string::npos) << reports[0];
}

// Stalls every database write until release: a write transaction held on a connection of its own
// (a stalled writer waits up to the 5 s busy timeout, far longer than the steps in between).
struct WriteStall {
  Result<DbConn> conn;
  explicit WriteStall(Db& db) : conn(db.lease()) {
    EXPECT_TRUE(conn && conn->exec("BEGIN IMMEDIATE"));
  }
  // Runs sql inside the held transaction (a revoker whose write goes first).
  void exec(std::string_view sql) { EXPECT_TRUE(conn->exec(sql)); }
  void release() { EXPECT_TRUE(conn->exec("COMMIT")); }
};

// Polls pred every millisecond for up to 4 s.
bool eventually(const std::function<bool()>& pred) {
  for (int i = 0; i < 4000; ++i) {
    if (pred()) return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
  return pred();
}

// The two ways a block is lifted, each run on a thread of its own.
struct Unblocker {
  const char* Name;
  std::function<void(RegenFixture& f, const std::string& uuid, const Time& blockedAt)> Run;
};
const Unblocker kUnblockers[] = {
    {"manual",
     [](RegenFixture& f, const std::string& uuid, const Time&) {
       EXPECT_TRUE(f.blocks.unblockKey(uuid, timeNow()).value_or(std::nullopt));
     }},
    {"timed", [](RegenFixture& f, const std::string&,
                 const Time& at) { unblockExpired(f.regen, f.blocks, addSeconds(at, 601)); }},
};

// An unblock whose database write is stalled holds no lock that the listing needs: the listing
// shows the entry gone while the reactivation still waits, and the reactivation then succeeds.
TEST_F(EnforcerTest, ListingDoesNotWaitForAnUnblocksDatabaseWrite) {
  for (const auto& u : kUnblockers) {
    SCOPED_TRACE(u.Name);
    ConnectionTable caseTable;  // each case starts from an empty table
    std::string uuid = std::string("key-list-") + u.Name;
    addKey(uuid, u.Name, 0);
    connect(caseTable, u.Name, {"10.8.0.1"});
    Time now = timeNow();
    checkAndEnforce(regen.regen, regen.blocks, caseTable, now, reportTasks);
    ASSERT_TRUE(isBlocked(uuid));

    WriteStall stall(*regen.db);
    std::thread t([&] { u.Run(regen, uuid, now); });
    EXPECT_TRUE(eventually([this] { return getBlockedKeysInfo(regen.blocks).empty(); }));
    EXPECT_FALSE(isActive(uuid));  // the reactivation is still waiting
    stall.release();
    t.join();
    EXPECT_TRUE(isActive(uuid));
  }
}

// The race a revocation runs against an unblock, made deterministic: the unblock has removed the
// entry and waits for the database; the revoker's deactivation commits first, the unblock's
// reactivation lands after it, and the revoker's forgetBlockedKeys, which waits for the unblock's
// transition to end, deactivates the key again. Whatever the unblock kind, the key ends revoked.
TEST_F(EnforcerTest, RevocationDuringAStalledUnblockWins) {
  for (const auto& u : kUnblockers) {
    SCOPED_TRACE(u.Name);
    ConnectionTable caseTable;  // each case starts from an empty table
    std::string uuid = std::string("key-race-") + u.Name;
    addKey(uuid, u.Name, 0);
    connect(caseTable, u.Name, {"10.8.0.2"});
    Time now = timeNow();
    checkAndEnforce(regen.regen, regen.blocks, caseTable, now, reportTasks);
    ASSERT_TRUE(isBlocked(uuid));

    WriteStall stall(*regen.db);
    std::thread t([&] { u.Run(regen, uuid, now); });
    ASSERT_TRUE(eventually([this] { return getBlockedKeysInfo(regen.blocks).empty(); }));
    stall.exec("UPDATE users SET is_active = 0 WHERE uuid = '" + uuid + "'");  // the revoker
    stall.release();
    EXPECT_TRUE(regen.blocks.forgetBlockedKeys({uuid}));
    t.join();
    EXPECT_FALSE(isActive(uuid));
    EXPECT_FALSE(isBlocked(uuid));
    EXPECT_EQ(regen.blocks.unblockKey(uuid, timeNow()), std::nullopt);
  }
}

// A block racing a revocation: whichever goes first, no entry survives the revocation, so no
// unblock can revive the key later.
TEST_F(EnforcerTest, RevocationDuringABlockWins) {
  addKey("key-b", "beta", 0);
  connect("beta", {"10.8.0.3"});
  WriteStall stall(*regen.db);
  std::thread enforcer(
      [this] { checkAndEnforce(regen.regen, regen.blocks, table, timeNow(), reportTasks); });
  stall.exec("UPDATE users SET is_active = 0 WHERE uuid = 'key-b'");  // the revoker
  stall.release();
  EXPECT_TRUE(regen.blocks.forgetBlockedKeys({"key-b"}));
  enforcer.join();
  EXPECT_FALSE(isBlocked("key-b"));
  unblockExpired(regen.regen, regen.blocks, addSeconds(timeNow(), 601));
  EXPECT_FALSE(isActive("key-b"));
}

// A block lasts 10 minutes on the steady clock whatever the wall clock does: an hour's jump forward
// does not lift it early, an hour's jump back does not hold it past its time. The times shown stay
// the wall times of the block.
TEST_F(EnforcerTest, BlockLengthFollowsTheSteadyClock) {
  using std::chrono::seconds;
  const SteadyTime t0{std::chrono::hours(100)};
  for (auto [name, jump] : {std::pair<const char*, int64_t>{"forward", 3600}, {"back", -3600}}) {
    SCOPED_TRACE(name);
    ConnectionTable caseTable;  // each case starts from an empty table
    std::string uuid = std::string("key-clock-") + name;
    addKey(uuid, name, 0);
    connect(caseTable, name, {"10.7.0.1"});
    Time now = timeNow();
    checkAndEnforce(regen.regen, regen.blocks, caseTable, now, reportTasks, t0);
    ASSERT_TRUE(isBlocked(uuid));

    unblockExpired(regen.regen, regen.blocks, addSeconds(now, jump + 24), t0 + seconds(24));
    EXPECT_TRUE(isBlocked(uuid));
    unblockExpired(regen.regen, regen.blocks, addSeconds(now, jump + 600), t0 + seconds(600));
    EXPECT_TRUE(isBlocked(uuid));  // exactly the block's length: it stays
    std::string listed = toJson(getBlockedKeysInfo(regen.blocks).at(0));
    EXPECT_NE(listed.find("\"unblock_at\":\"" + formatRFC3339Seconds(addSeconds(now, 600))),
              std::string::npos)
        << listed;
    unblockExpired(regen.regen, regen.blocks, addSeconds(now, jump + 601), t0 + seconds(601));
    EXPECT_FALSE(isBlocked(uuid));
    EXPECT_TRUE(isActive(uuid));
  }
}

TEST_F(EnforcerTest, DatabaseErrorEndsThePass) {
  LogCapture log;
  ASSERT_TRUE(regen.db->exec("ALTER TABLE users RENAME TO users_gone"));
  checkAndEnforce(regen.regen, regen.blocks, table, timeNow(), reportTasks);
  bool logged = false;
  for (const auto& l : log.lines()) logged |= l.starts_with("[ENFORCER] DB error: ");
  EXPECT_TRUE(logged);
  ASSERT_TRUE(regen.db->exec("ALTER TABLE users_gone RENAME TO users"));
}

}  // namespace
}  // namespace kerv
