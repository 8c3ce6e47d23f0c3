/*
 * Drives the API's online-status, connection, blocked-key and unblock handlers directly, with no
 * HTTP server between. Tests plant connections and blocks straight into the fixture's tables, call
 * a handler, then compare the JSON body as text or read the user row back. A blocked key lives in
 * two places, the block table and the is_active column, and the tests check that the two change
 * together or, during a stall, in order. A user row has to be added before its key is blocked,
 * since blocking only updates an existing row.
 */
#include <gtest/gtest.h>

#include <thread>

#include "api/api.h"
#include "api/test_support.h"
#include "singbox/test_support.h"
#include "store/database.h"
#include "tracking/enforcer.h"
#include "tracking/logstream.h"

namespace kerv {
namespace {

using testing_support::ApiFixture;
using testing_support::LogCapture;
using testing_support::readAll;

class ApiEnforceTest : public ::testing::Test {
 protected:
  // Plants one connection under id; the tests give each its own id, so two rows can share a router
  // and address.
  void logged(const std::string& id, const std::string& router, const std::string& ip,
              const Time& at = timeNow()) {
    regen.connections.plant(id, {router, ip, at});
  }
  // Sets up both halves of a block: is_active = 0 in the database and the entry in the block
  // table. The UPDATE also succeeds when no row matches, so a forgotten addKey goes unnoticed
  // here.
  void block(const std::string& uuid, const std::string& router,
             std::vector<std::string> ips = {}) {
    auto e = std::make_unique<BlockedKey>();
    e->UUID = uuid;
    e->RouterName = router;
    // The last argument is nanoseconds: these 500 ns must vanish from the listing, which prints
    // whole seconds.
    e->BlockedAt = makeUTC(2025, 3, 1, 14, 5, 9, 500);
    e->UnblockAt = addSeconds(e->BlockedAt, 600);
    // Counted before the move below, which leaves ips with unspecified contents.
    e->IPCount = static_cast<int64_t>(ips.size());
    e->IPs = std::move(ips);
    ASSERT_TRUE(regen.db->exec("UPDATE users SET is_active = 0 WHERE uuid = ?", {uuid}));
    regen.blocks.plant(std::move(e));
  }
  ApiResponse unblock(const std::string& body) {
    ApiRequest r;
    r.Method = "POST";
    r.Body = body;
    return unblockKeyHandler(regen.api, r);
  }
  bool isActive(const std::string& uuid) {
    // Stays -1 when no row matches, so a missing user reads as not active, just like a stored 0.
    int64_t active = -1;
    (void)regen.db->query("SELECT is_active FROM users WHERE uuid = ?", {uuid},
                          [&](const SqlRow& r) {
                            active = r.integer(0);
                            return false;
                          });
    return active == 1;
  }

  ApiFixture regen;
};

TEST_F(ApiEnforceTest, OnlineStatusAndConnectionsPerKey) {
  EXPECT_EQ(getOnlineStatusHandler(regen.api, {}).Body, "{}");
  EXPECT_EQ(getKeysConnectionsHandler(regen.api, {}).Body, "{}");
  regen.addKey("key-a", "alpha");
  regen.addKey("key-b", "beta");
  ASSERT_TRUE(regen.db->exec("UPDATE users SET is_active = 0 WHERE uuid = 'key-b'"));
  logged("1", "alpha", "10.0.0.1");
  logged("2", "alpha", "10.0.0.1");
  logged("3", "alpha", "10.0.0.2");
  logged("4", "alpha", "");
  logged("5", "beta", "10.0.0.3");    // inactive key
  logged("6", "nobody", "10.0.0.4");  // no key
  EXPECT_EQ(getOnlineStatusHandler(regen.api, {}).Body, R"({"key-a":true})");
  std::string body = getKeysConnectionsHandler(regen.api, {}).Body;
  // The order of the addresses is not fixed, so both are accepted.
  EXPECT_TRUE(body == R"({"key-a":{"count":2,"ips":["10.0.0.1","10.0.0.2"]}})" ||
              body == R"({"key-a":{"count":2,"ips":["10.0.0.2","10.0.0.1"]}})")
      << body;
}

// IPv6 addresses of one /64 are one client: listed each, counted once.
TEST_F(ApiEnforceTest, ConnectionsPerKeyCountIPv6BySlash64) {
  regen.addKey("key-6", "six");
  logged("1", "six", "2001:db8:0:1::a");
  logged("2", "six", "2001:db8:0:1::b");
  logged("3", "six", "2001:db8:0:2::1");
  logged("4", "six", "198.51.100.9");
  // The two addresses in 2001:db8:0:1::/64 make one client, 2001:db8:0:2::1 a second and the IPv4
  // address a third: 3, with four addresses listed.
  std::string body = getKeysConnectionsHandler(regen.api, {}).Body;
  EXPECT_TRUE(body.starts_with(R"({"key-6":{"count":3,"ips":[")")) << body;
  for (const char* ip : {"2001:db8:0:1::a", "2001:db8:0:1::b", "2001:db8:0:2::1", "198.51.100.9"}) {
    EXPECT_NE(body.find(std::string("\"") + ip + "\""), std::string::npos) << ip;
  }
}

// The listing answers while a block transition waits for the database.
TEST_F(ApiEnforceTest, BlockedKeysListingAnswersDuringAStalledUnblock) {
  regen.addKey("key-s", "sigma");
  regen.addKey("key-t", "tau");
  block("key-s", "sigma");
  block("key-t", "tau");
  auto stall = regen.db->lease();
  // Takes SQLite's write lock at once, so the unblock's UPDATE has to wait until the COMMIT below.
  ASSERT_TRUE(stall && stall->exec("BEGIN IMMEDIATE"));
  std::thread unblocker([this] { EXPECT_EQ(unblock(R"({"uuid":"key-s"})").Status, 200); });
  bool answered = false;
  for (int i = 0; i < 4000 && !answered; ++i) {
    // key-s leaving the list while the lock is held shows that the block entry goes before the
    // database write.
    answered = getBlockedKeysHandler(regen.api, {}).Body.find("key-s") == std::string::npos;
    if (!answered) std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
  EXPECT_TRUE(answered);
  EXPECT_NE(getBlockedKeysHandler(regen.api, {}).Body.find("key-t"), std::string::npos);
  EXPECT_FALSE(isActive("key-s"));  // the reactivation still waits
  // Must come before the join, because the unblocking thread is waiting for this lock.
  ASSERT_TRUE(stall->exec("COMMIT"));
  unblocker.join();
  EXPECT_TRUE(isActive("key-s"));
}

// The dump is unfiltered: neither a router without a key nor an empty router name is left out. Ids
// sort as text, so "10" precedes "9".
TEST_F(ApiEnforceTest, DebugConnectionsDumpsTheTable) {
  EXPECT_EQ(getDebugConnectionsHandler(regen.api, {}).Body, "{}");
  Time at = makeUTC(2025, 3, 1, 10, 20, 30, 500000000);
  logged("9", "alpha", "10.0.0.1", at);
  logged("10", "", "10.0.0.2", at);
  auto r = getDebugConnectionsHandler(regen.api, {});
  EXPECT_EQ(r.ContentType, kJsonContentType);
  EXPECT_EQ(
      r.Body,
      R"({"10":{"RouterName":"","SourceIP":"10.0.0.2","LastSeen":"2025-03-01T10:20:30.5Z"},)"
      R"("9":{"RouterName":"alpha","SourceIP":"10.0.0.1","LastSeen":"2025-03-01T10:20:30.5Z"}})");
}

// No blocks at all gives null, while a block without addresses gives an empty array.
TEST_F(ApiEnforceTest, BlockedKeysListing) {
  EXPECT_EQ(getBlockedKeysHandler(regen.api, {}).Body, R"({"blocked":null})");
  regen.addKey("key-a", "alpha");
  block("key-a", "alpha");
  Time blockedAt = makeUTC(2025, 3, 1, 14, 5, 9);
  EXPECT_EQ(getBlockedKeysHandler(regen.api, {}).Body,
            R"({"blocked":[{"blocked_at":")" + formatRFC3339Seconds(toLocal(blockedAt)) +
                R"(","ip_count":0,"ips":[],"router_name":"alpha","unblock_at":")" +
                formatRFC3339Seconds(toLocal(addSeconds(blockedAt, 600))) +
                R"(","uuid":"key-a"}]})");
}

TEST_F(ApiEnforceTest, ManualUnblock) {
  LogCapture log;
  for (const char* bad : {"{}", "", "nope", R"({"uuid":5})", R"({"uuid":""})"}) {
    auto r = unblock(bad);
    EXPECT_EQ(r.Status, 400) << bad;
    EXPECT_EQ(r.Body, R"({"error":"uuid required"})");
  }
  auto missing = unblock(R"({"uuid":"key-x"})");
  EXPECT_EQ(missing.Status, 404);
  EXPECT_EQ(missing.Body, R"({"error":"key not blocked"})");

  regen.addKey("k7", "alpha");
  block("k7", "alpha", {"10.0.0.1"});
  // The upper-case member name is deliberate: it must match uuid regardless of case.
  auto r = unblock(R"({"UUID":"k7"})");
  EXPECT_EQ(r.Status, 200);
  EXPECT_EQ(r.Body, R"({"router_name":"alpha","success":true})");
  EXPECT_TRUE(isActive("k7"));
  EXPECT_NE(readAll(regen.configPath).find("k7"), std::string::npos);
  EXPECT_TRUE(log.contains("[ENFORCER] MANUAL UNBLOCK alpha (k7)"));
  // The first unblock removed the entry, so a repeat finds nothing to unblock.
  EXPECT_EQ(unblock(R"({"uuid":"k7"})").Status, 404);
}

// A key revoked while blocked answers "key not blocked" and stays revoked.
TEST_F(ApiEnforceTest, RevokedKeyIsNotUnblocked) {
  regen.addKey("key-r", "rho");
  block("key-r", "rho");
  // Drops the block entry without touching is_active, which stays 0 from block().
  EXPECT_TRUE(regen.blocks.forgetBlockedKeys({"key-r"}));
  auto r = unblock(R"({"uuid":"key-r"})");
  EXPECT_EQ(r.Status, 404);
  EXPECT_EQ(r.Body, R"({"error":"key not blocked"})");
  EXPECT_FALSE(isActive("key-r"));
}

}  // namespace
}  // namespace kerv
