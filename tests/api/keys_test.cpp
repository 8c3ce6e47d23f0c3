// Key and configuration endpoints, called as handlers with fake sing-box tools and fixed lists.
#include <gtest/gtest.h>

#include <regex>

#include "api/api.h"
#include "api/test_support.h"

namespace kerv {
namespace {

using namespace testing_support;

// Both defaults let handlers that need neither body nor path parameters be called with a plain
// request(). The fixed client address is the one RouterConfiguration later expects in last_ip.
ApiRequest request(std::string body = "", std::map<std::string, std::string> params = {}) {
  ApiRequest r;
  r.Body = std::move(body);
  r.PathParams = std::move(params);
  r.ClientAddress = "192.0.2.10";
  return r;
}

TEST(KeyEndpoints, CreateListDelete) {
  ApiFixture f;
  // An empty request makes a fresh v4 UUID with the zero expiry, which counts as expired.
  auto created = createUserHandler(f.api, request("{}"));
  EXPECT_EQ(created.Status, 200);
  EXPECT_EQ(created.ContentType, kJsonContentType);
  std::smatch m;
  // regex_match must cover the whole body, so extra fields would fail. The fixed 4 is the UUID
  // version digit, and [89ab] holds the variant bits.
  const std::regex shape(
      R"re(\{"message":"User created successfully","uuid":")re"
      R"re([0-9a-f]{8}-[0-9a-f]{4}-4[0-9a-f]{3}-[89ab][0-9a-f]{3}-[0-9a-f]{12}"\})re");
  EXPECT_TRUE(std::regex_match(created.Body, m, shape)) << created.Body;
  // The key just created is left out as expired, and an empty list is written as null, not [].
  EXPECT_EQ(getUsersHandler(f.api, request()).text(), R"({"count":0,"users":null})");

  // The field is spelled "UUID" here and "uuid" in the duplicate request below; both must be
  // accepted.
  auto live = createUserHandler(
      f.api,
      request(
          R"({"UUID":"k1","router_id":"r1","email":"a@b.c","expires_at":"2999-01-01T02:00:00+03:00"})"));
  EXPECT_EQ(live.Status, 200);
  EXPECT_EQ(live.Body, R"({"message":"User created successfully","uuid":"k1"})");
  auto listed = getUsersHandler(f.api, request());
  EXPECT_EQ(listed.Status, 200);
  EXPECT_TRUE(listed.text().starts_with(R"({"count":1,"users":[{"uuid":"k1","router_name":"",)"))
      << listed.text();
  // The offset is converted to UTC: 02:00 at +03:00 on 1 January 2999 is 23:00 on 31 December
  // 2998.
  EXPECT_NE(listed.text().find(R"("expires_at":"2998-12-31T23:00:00Z")"), std::string::npos)
      << listed.text();

  // k1 is still stored, so this insert breaks the uniqueness rule; the database's message reaches
  // the body with status 500, not 400.
  auto dup = createUserHandler(f.api, request(R"({"uuid":"k1"})"));
  EXPECT_EQ(dup.Status, 500);
  EXPECT_NE(dup.Body.find("UNIQUE"), std::string::npos);

  // An empty body, a non-object, text that is not JSON and a date without a time all get the same
  // 400 answer.
  for (const char* bad : {"", "[]", "not json", R"({"expires_at":"2025-06-01"})"}) {
    auto r = createUserHandler(f.api, request(bad));
    EXPECT_EQ(r.Status, 400) << bad;
    EXPECT_EQ(r.Body, R"({"error":"Invalid request"})");
  }

  auto deleted = deleteUserHandler(f.api, request("", {{"uuid", "k1"}}));
  EXPECT_EQ(deleted.Status, 200);
  EXPECT_EQ(deleted.Body, R"({"message":"User deleted successfully"})");
  // Deleting a key that does not exist also succeeds, so a repeated delete is harmless to the
  // caller.
  EXPECT_EQ(deleteUserHandler(f.api, request("", {{"uuid", "nobody"}})).Status, 200);
  EXPECT_EQ(getUsersHandler(f.api, request()).text(), R"({"count":0,"users":null})");
}

// The key list is written straight from the rows: whole bytes, rows that cannot be read left out
// of both the list and the count, texts escaped.
TEST(KeyEndpoints, ListIsWholeAndCountsWhatItLists) {
  ApiFixture f;
  // Five rows, two listed. 'a' has an expiry with a fraction and a zone name; 'b' has NULL in its
  // optional columns; 'unreadable' has a creation time that cannot be parsed; 'off' is inactive;
  // 'gone' expired in 2000.
  ASSERT_TRUE(f.db->exec(
      "INSERT INTO users (uuid, router_name, created_at, expires_at, is_active, router_id, email, "
      "max_ips) VALUES "
      "('a', 'R<1>', '2026-01-02 03:04:05', '2999-01-01 00:00:00.5 +0300 MSK', 1, 'r1', "
      "'x&y', 3), "
      "('b', NULL, '2026-01-02 03:04:05', NULL, 1, NULL, NULL, NULL), "
      "('unreadable', '', 'yesterday', '2999-01-01 00:00:00', 1, '', '', 1), "
      "('off', '', '2026-01-02 03:04:05', '2999-01-01 00:00:00', 0, '', '', 1), "
      "('gone', '', '2026-01-02 03:04:05', '2000-01-01 00:00:00', 1, '', '', 1)"));
  // 'a' keeps its +03:00 offset and half second. For 'b', NULL texts become "", a NULL max_ips
  // becomes 4, and a NULL expiry prints as the zero time yet does not count as expired, unlike the
  // key made from {} in the test above.
  EXPECT_EQ(getUsersHandler(f.api, request()).text(),
            R"({"count":2,"users":[)"
            R"({"uuid":"a","router_name":"R\u003c1\u003e","created_at":"2026-01-02T03:04:05Z",)"
            R"("expires_at":"2999-01-01T00:00:00.5+03:00","is_active":true,"router_id":"r1",)"
            R"("email":"x\u0026y","max_ips":3},)"
            R"({"uuid":"b","router_name":"","created_at":"2026-01-02T03:04:05Z",)"
            R"("expires_at":"0001-01-01T00:00:00Z","is_active":true,"router_id":"","email":"",)"
            R"("max_ips":4}]})");
  // 'unreadable' is still active and unexpired, so null and the zero count must follow from the
  // rows actually written, not from the rows that matched.
  ASSERT_TRUE(f.db->exec("DELETE FROM users WHERE uuid IN ('a', 'b')"));
  EXPECT_EQ(getUsersHandler(f.api, request()).text(), R"({"count":0,"users":null})");
}

TEST(ConfigEndpoints, ReadReloadAndReject) {
  ApiFixture f;
  EXPECT_EQ(getSingBoxConfigHandler(f.api, request()).Body, R"({"error":"Failed to read config"})");

  auto reloaded = reloadConfigHandler(f.api, request());
  EXPECT_EQ(reloaded.Status, 200);
  EXPECT_EQ(reloaded.Body, R"({"message":"Config reloaded successfully"})");

  // The answer is the parsed document written anew, not the file's bytes: object keys come out
  // sorted, the last duplicate "k" wins, 1.0 becomes 1, and 9007199254740993, which is 2^53 + 1,
  // rounds to the nearest double, 9007199254740992.
  writeAll(f.configPath, R"({"outbounds":[1.0,9007199254740993],"log":{"b":"<x>","a":true},)"
                         R"("inbounds":null,"log2":{"k":1,"k":2}})");
  auto read = getSingBoxConfigHandler(f.api, request());
  EXPECT_EQ(read.Status, 200);
  EXPECT_EQ(read.Body, R"({"inbounds":null,"log":{"a":true,"b":"\u003cx\u003e"},"log2":{"k":2},)"
                       R"("outbounds":[1,9007199254740992]})");
  // A complete object followed by more text is refused as a whole.
  writeAll(f.configPath, R"({"a":1} trailing)");
  EXPECT_EQ(getSingBoxConfigHandler(f.api, request()).Body, R"({"error":"Invalid config format"})");

  // A document that sing-box rejects: 500 with the checker's output, previous file kept.
  writeAll(f.configPath, "previous");
  // The fake checker now exits with 1 and prints this text, which must appear at the end of the
  // error.
  f.tools.set("check-status", "1");
  f.tools.set("check-output", "FATAL decode error");
  auto rejected = reloadConfigHandler(f.api, request());
  EXPECT_EQ(rejected.Status, 500);
  EXPECT_EQ(rejected.Body,
            R"({"error":"config validation failed: validation failed: FATAL decode error"})");
  EXPECT_EQ(readAll(f.configPath), "previous");
}

TEST(ConfigEndpoints, ReadsOddButValidDocumentsAndRefusesNumbersBeyondRange) {
  ApiFixture f;
  // Every number of the file is read, so one beyond double range is invalid wherever it is; odd
  // texts are read as the JSON reader reads them.
  writeAll(f.configPath, "{\"log\":{\"tag\":\"a\\ud800b\xff\"},\"n\":[1e-400,-0.5]}");
  auto read = getSingBoxConfigHandler(f.api, request());
  EXPECT_EQ(read.Status, 200);
  // The lone surrogate escape and the raw 0xff byte each turn into U+FFFD. 1e-400 is too small for
  // a double and reads as 0, so only overflow is an error.
  EXPECT_EQ(read.Body, "{\"log\":{\"tag\":\"a\uFFFDb\uFFFD\"},\"n\":[0,-0.5]}");
  for (const char* bad : {R"({"route":{"rules":[{"port":1e400}]}})", R"([-1e400])"}) {
    writeAll(f.configPath, bad);
    auto r = getSingBoxConfigHandler(f.api, request());
    EXPECT_EQ(r.Status, 500) << bad;
    EXPECT_EQ(r.Body, R"({"error":"Invalid config format"})") << bad;
  }
}

TEST(ConfigEndpoints, RouterConfiguration) {
  ApiFixture f;
  ASSERT_TRUE(f.db->exec("INSERT INTO routers (id, name) VALUES ('r1', 'Router One')"));
  // r1 exists but has no key yet, so the answer is 404; the query below shows that the visit is
  // recorded all the same.
  auto missing = getRouterConfigHandler(f.api, request("", {{"id", "r1"}}));
  EXPECT_EQ(missing.Status, 404);
  EXPECT_EQ(missing.Body, R"({"error":"no active user for router r1"})");
  std::string lastIP;
  // The last_seen condition makes one query check both columns: if only the address were stored,
  // no row would match and lastIP would stay empty. Returning false ends the query after the first
  // row.
  ASSERT_TRUE(f.db->query("SELECT last_ip FROM routers WHERE id = 'r1' AND last_seen IS NOT NULL",
                          {}, [&](const SqlRow& r) {
                            lastIP = r.text(0);
                            return false;
                          }));
  EXPECT_EQ(lastIP, "192.0.2.10");

  // Only the key and its router are given, so the remaining columns' defaults must add up to an
  // active user.
  ASSERT_TRUE(f.db->exec("INSERT INTO users (uuid, router_id) VALUES ('rk', 'r1')"));
  auto ok = getRouterConfigHandler(f.api, request("", {{"id", "r1"}}));
  EXPECT_EQ(ok.Status, 200);
  EXPECT_EQ(ok.ContentType, "application/json");
  // This document is indented by two spaces, unlike the compact output of getSingBoxConfigHandler.
  EXPECT_TRUE(ok.Body.starts_with("{\n  \"dns\": {"));
  EXPECT_NE(ok.Body.find("\"uuid\": \"rk\""), std::string::npos);
  // An unknown router gets no row.
  EXPECT_EQ(getRouterConfigHandler(f.api, request("", {{"id", "r2"}})).Status, 404);
  // Returning true walks through all rows, so a row added for r2 would make the count 2.
  int rows = 0;
  ASSERT_TRUE(f.db->query("SELECT id FROM routers", {}, [&](const SqlRow&) {
    ++rows;
    return true;
  }));
  EXPECT_EQ(rows, 1);
}

}  // namespace
}  // namespace kerv
