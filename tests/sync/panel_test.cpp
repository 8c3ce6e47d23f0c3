/*
 * Runs the agent's panel calls over real HTTP against an in-process fake panel, and checks the
 * body builders, path escaping and answer decoders directly. A networked test sets up an answer,
 * calls the function under test with the config store, then looks at the recorded requests, the
 * returned error or the captured log. Replacing the stored config redirects the calls that follow.
 * Requests and log lines pile up within one test, so later counts include earlier calls.
 */
#include "sync/panel.h"

#include <gtest/gtest.h>
#include <stdlib.h>
#include <time.h>

#include <regex>
#include <utility>

#include "support/http_client.h"
#include "sync/fake_panel.h"

namespace kerv {
namespace {

using namespace std::chrono_literals;
using testing::FakePanel;
using testing::LogCapture;
using testing::panelConfig;

// GoogleTest builds a new fixture for each test, so answers, requests and log lines do not carry
// over. The order of the members matters: config takes its URL from panel, whose port is known
// only once the FakePanel constructor has bound it. Moving config above panel would read an object
// that is not built yet.
class PanelProtocolTest : public ::testing::Test {
 protected:
  FakePanel panel;
  LogCapture log;
  ConfigStore config{panelConfig(panel.url())};
};

TEST_F(PanelProtocolTest, RegistrationSendsTheExactBodyAndHeader) {
  panel.answer("POST", "/api/vps/register", 200, "ignored");
  ASSERT_TRUE(registerServer(config));

  auto reqs = panel.requestsTo("/api/vps/register");
  ASSERT_EQ(reqs.size(), 1u);
  EXPECT_EQ(reqs[0].Body,
            R"({"capacity":1000,"ip":"203.0.113.10","port":443,)"
            R"("reality_private_key":"priv\u003c\u0026\u003e","reality_public_key":"pub",)"
            R"("reality_short_id":"0123abcd","server_id":"srv-1","type":"kerv-agent",)"
            R"("version":"1.0"})");
  EXPECT_EQ(reqs[0].ContentType, "application/json");
  EXPECT_TRUE(log.contains("DEBUG: Registering server with Vantor...\n"));
}

TEST_F(PanelProtocolTest, RegistrationWithAnotherStatusCarriesTheAnswerBody) {
  // 201 lies in the 2xx range and still counts as a failure. The error text is a fixed prefix
  // followed by the answer body, so the body has to be read on this path.
  panel.answer("POST", "/api/vps/register", 201, "created, but not like this");
  auto r = registerServer(config);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().message, "registration failed: created, but not like this");
}

TEST_F(PanelProtocolTest, HeartbeatCountsAnyStatusAndSendsNoBody) {
  panel.answer("POST", "/api/vps/srv-1/heartbeat", 500, "panel broke");
  // A 500 still proves that the panel was reached, so the heartbeat succeeds. It fails when no
  // answer arrives, as the time limit test below shows.
  EXPECT_TRUE(sendHeartbeat(config));
  auto reqs = panel.requestsTo("/api/vps/srv-1/heartbeat");
  ASSERT_EQ(reqs.size(), 1u);
  EXPECT_EQ(reqs[0].Method, "POST");
  EXPECT_EQ(reqs[0].Body, "");
  // An absent header and an empty one both leave ContentType empty, so the separate flag is what
  // tells them apart.
  EXPECT_FALSE(reqs[0].HasContentType);
  EXPECT_EQ(log.text(), "");  // the heartbeat logs nothing
}

TEST_F(PanelProtocolTest, HeartbeatWithoutAnswerWithinItsTimeLimitFails) {
  panel.answer("POST", "/api/vps/srv-1/heartbeat", 200, "", 540ms);
  EXPECT_FALSE(sendHeartbeat(config, PanelTimeLimits{.Short = 500ms}));
  // The limit that applies is the short one, not the long one.
  panel.answer("POST", "/api/vps/srv-1/heartbeat", 200, "", 540ms);
  // The answer comes after 540 ms, 40 ms past the short limit. Under the 60 s limit it would
  // arrive in time and the call would succeed, so a mix-up of the two limits shows here.
  EXPECT_FALSE(sendHeartbeat(config, PanelTimeLimits{.Short = 500ms, .Long = 60000ms}));
}

// One bad entry fails the whole answer instead of being skipped. A missing or null list is a
// success with no users, and text after the first JSON value is ignored. Numbers and booleans must
// have their own JSON type: "3", 2.5 and 1 are refused for max_ips, max_ips and is_active.
TEST_F(PanelProtocolTest, UsersAnswersDecodeOrFailWhole) {
  struct Case {
    const char* body;
    bool ok;
    size_t count;
  } cases[] = {
      {R"([{"uuid":"a"}])", false, 0},  // a bare array is not accepted
      {R"({"users":[]})", true, 0},
      {R"({"users":null})", true, 0},
      {R"({})", true, 0},
      {R"({"users":[{"uuid":"a"},{"uuid":"b"}]} trailing junk)", true, 2},
      {R"({"users":[{"uuid":"a","expires_at":"2025-06-01"}]})", false, 0},
      {R"({"users":[{"uuid":"a","max_ips":"3"}]})", false, 0},
      {R"({"users":[{"uuid":"a","max_ips":2.5}]})", false, 0},
      {R"({"users":[{"uuid":"a","is_active":1}]})", false, 0},
      {R"({"users":{"uuid":"a"}})", false, 0},
  };
  for (const auto& c : cases) {
    panel.answer("GET", "/api/vps/srv-1/users", 200, c.body);
    auto users = fetchUsersFromVantor(config);
    EXPECT_EQ(users.has_value(), c.ok) << c.body;
    // Guards the read of the list. A row that succeeds or fails against expectation has already
    // been reported by the line above, and the loop goes on.
    if (users && c.ok) {
      EXPECT_EQ(users->size(), c.count) << c.body;
    }
  }
  EXPECT_TRUE(log.contains("DEBUG: Fetching users from Vantor...\n"));
}

// Key names match in any letter case, as "USERS" and "Router_Name" show, and unknown members are
// skipped even when they hold arrays. The entries keep the order of the answer: k1 stays ahead of
// k0.
TEST_F(PanelProtocolTest, UsersEntryDecodesEveryFieldInThePanelsOrder) {
  panel.answer(
      "GET", "/api/vps/srv-1/users", 200,
      R"({"USERS":[{"UUID":"k1","Router_Name":"alpha","created_at":"2025-01-02T03:04:05.25Z",)"
      R"("expires_at":"2026-06-01T15:00:00+03:00","is_active":false,"router_id":"r1",)"
      R"("email":"a@example.com","max_ips":2,"unknown":[1,2]},{"uuid":"k0"}]})");
  auto users = fetchUsersFromVantor(config);
  ASSERT_TRUE(users) << users.error().message;
  ASSERT_EQ(users->size(), 2u);
  const User& u = (*users)[0];
  EXPECT_EQ(u.UUID, "k1");
  EXPECT_EQ(u.RouterName, "alpha");
  EXPECT_TRUE(u.CreatedAt.sameInstant(makeUTC(2025, 1, 2, 3, 4, 5, 250000000)));
  EXPECT_TRUE(u.ExpiresAt.sameInstant(makeUTC(2026, 6, 1, 12, 0, 0)));
  EXPECT_FALSE(u.IsActive);
  EXPECT_EQ(u.RouterID, "r1");
  EXPECT_EQ(u.Email, "a@example.com");
  EXPECT_EQ(u.MaxIPs, 2);
  EXPECT_EQ((*users)[1].UUID, "k0");
  // Members missing from an entry keep their defaults, here the zero Time and 0.
  EXPECT_TRUE((*users)[1].ExpiresAt.isZero());
  EXPECT_EQ((*users)[1].MaxIPs, 0);
}

TEST_F(PanelProtocolTest, UsersWithAnotherStatusFailWithTheStatus) {
  panel.answer("GET", "/api/vps/srv-1/users", 503, "busy");
  auto users = fetchUsersFromVantor(config);
  ASSERT_FALSE(users);
  EXPECT_EQ(users.error().message, "failed to fetch users: status 503");
}

TEST_F(PanelProtocolTest, EventEmbedsThePayloadAsJson) {
  panel.answer("POST", "/api/vps/srv-1/events", 200, "ok");
  // The readings before and after the call bracket the timestamp. The bounds are inclusive because
  // all three may fall in the same second.
  int64_t before = time(nullptr);
  ASSERT_TRUE(sendToVantor(config, "create_user", "{\"uuid\": \"k<1>\"}"));
  int64_t after = time(nullptr);

  auto reqs = panel.requestsTo("/api/vps/srv-1/events");
  ASSERT_EQ(reqs.size(), 1u);
  std::smatch m;
  std::regex shape(
      R"re(\{"action":"create_user","payload":\{"uuid":"k\\u003c1\\u003e"\},"timestamp":(\d+)\})re");
  ASSERT_TRUE(std::regex_match(reqs[0].Body, m, shape)) << reqs[0].Body;
  int64_t ts = std::stoll(m[1]);
  EXPECT_GE(ts, before);
  EXPECT_LE(ts, after);
  EXPECT_EQ(reqs[0].ContentType, "application/json");
  EXPECT_EQ(log.messages(),
            (std::vector<std::string>{"DEBUG: Sending event to Vantor: action=create_user",
                                      "DEBUG: Event sent successfully to Vantor"}));
}

// Numbers must be copied as text. Passing them through a double would turn 2.50 into 2.5, round
// the 24-digit integer and overflow on 1e400, as a double ends near 1.8e308. Only the blanks
// around the values go.
TEST_F(PanelProtocolTest, EventPayloadNumbersKeepTheirText) {
  auto body = buildEventBody("x", "[ 1 , 2.50 , 123456789012345678901234, 1e400 ]\n", 7);
  ASSERT_TRUE(body) << body.error().message;
  EXPECT_EQ(*body,
            R"({"action":"x","payload":[1,2.50,123456789012345678901234,1e400],"timestamp":7})");
}

TEST_F(PanelProtocolTest, EventFailures) {
  // A stored payload that is not one JSON value fails before the panel is contacted.
  for (const char* payload : {"not json", "", "{\"uuid\":\"a\"} extra", "{\"uuid\":"}) {
    EXPECT_FALSE(sendToVantor(config, "delete_user", payload)) << payload;
  }
  // The fake panel records a request even when no answer is set for it, so an empty list proves
  // that nothing was sent. This has to be checked before the 422 call below adds one.
  EXPECT_TRUE(panel.requests().empty());

  panel.answer("POST", "/api/vps/srv-1/events", 422, "bad event");
  auto r = sendToVantor(config, "delete_user", R"({"uuid":"a"})");
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().message, "sync failed: bad event");
  EXPECT_FALSE(log.contains("Event sent successfully"));
}

TEST(PanelBodies, ViolationBodyWritesTheLocalOffsetAndAnEmptyList) {
  // The end of the block is shown in the server's own offset, without a fraction.
  const char* oldTZ = getenv("TZ");
  // Copied into a string because the setenv calls below may invalidate the pointer that getenv
  // returned.
  std::string saved = oldTZ ? oldTZ : "";
  setenv("TZ", "Europe/Moscow", 1);
  tzset();
  Time until = makeUTC(2025, 6, 1, 12, 0, 0, 500000000);
  // 12:00:00.5 UTC becomes 15:00:00+03:00, with the half second cut. ip_count is written as
  // passed, independent of the list: it stays 5 while ips is empty, and an empty list is written
  // as [] and not as null.
  EXPECT_EQ(buildViolationBody("k1", "alpha&co", 5, {}, until),
            R"({"action":"block","blocked_until":"2025-06-01T15:00:00+03:00","ip_count":5,)"
            R"("ips":[],"router_name":"alpha\u0026co","uuid":"k1"})");
  setenv("TZ", "UTC", 1);
  tzset();
  EXPECT_EQ(buildViolationBody("k1", "r", 2, {"198.51.100.1", "2001:db8::1"}, until),
            R"({"action":"block","blocked_until":"2025-06-01T12:00:00Z","ip_count":2,)"
            R"("ips":["198.51.100.1","2001:db8::1"],"router_name":"r","uuid":"k1"})");
  // An unset TZ and an empty one mean different things to the C library, so the two cases are
  // restored separately. The checks above use EXPECT, which carries on after a failure, so this
  // restore is still reached.
  if (oldTZ) {
    setenv("TZ", saved.c_str(), 1);
  } else {
    unsetenv("TZ");
  }
  tzset();
}

TEST_F(PanelProtocolTest, ViolationReportLogsEachOutcome) {
  Time until = makeUTC(2025, 6, 1, 12, 0, 0);
  panel.answer("POST", "/api/vps/srv-1/ip-violation", 200, "");
  reportViolation(config, "k1", "alpha", 5, {"198.51.100.1"}, until);
  panel.answer("POST", "/api/vps/srv-1/ip-violation", 500, "");
  reportViolation(config, "k1", "alpha", 5, {"198.51.100.1"}, until);
  auto reqs = panel.requestsTo("/api/vps/srv-1/ip-violation");
  ASSERT_EQ(reqs.size(), 2u);
  EXPECT_EQ(reqs[0].ContentType, "application/json");

  // Port 1 on the loopback address is expected to have no listener, so the connection itself
  // fails. The reason text can vary, so only the start of that log line is compared below.
  config.replace(panelConfig("http://127.0.0.1:1"));
  reportViolation(config, "k1", "alpha", 5, {}, until);
  // A control character cannot go on a request line (one in the server id is escaped instead).
  config.replace(panelConfig(panel.url() + "\t"));
  reportViolation(config, "k1", "alpha", 5, {}, until);

  auto lines = log.messages();
  ASSERT_EQ(lines.size(), 4u) << log.text();
  EXPECT_EQ(lines[0], "[ENFORCER] Violation reported for alpha");
  EXPECT_EQ(lines[1], "[ENFORCER] Report failed with status 500");
  EXPECT_EQ(lines[2].rfind("[ENFORCER] Failed to report violation: ", 0), 0u) << lines[2];
  EXPECT_EQ(lines[3].rfind("[ENFORCER] Failed to create report request: ", 0), 0u) << lines[3];
  // The last two reports never reached the fake panel, so the count is still that of the first
  // two.
  EXPECT_EQ(panel.requestsTo("/api/vps/srv-1/ip-violation").size(), 2u);
}

TEST_F(PanelProtocolTest, BaseURLIsJoinedAsPlainText) {
  // A trailing slash is sent on unchanged, doubling the one before "api".
  config.replace(panelConfig(panel.url() + "/"));
  panel.answer("POST", "//api/vps/register", 200, "");
  EXPECT_TRUE(registerServer(config));
  // No answer is set for this path, so the panel replies 404, which still counts as a heartbeat.
  EXPECT_TRUE(sendHeartbeat(config));
  auto reqs = panel.requests();
  ASSERT_EQ(reqs.size(), 2u);
  EXPECT_EQ(reqs[0].Path, "//api/vps/register");
  EXPECT_EQ(reqs[1].Path, "//api/vps/srv-1/heartbeat");
}

TEST_F(PanelProtocolTest, EmptyBaseURLFailsEveryRequestWithoutContactingAnyHost) {
  config.replace(panelConfig(""));
  EXPECT_FALSE(registerServer(config));
  EXPECT_FALSE(sendHeartbeat(config));
  EXPECT_FALSE(fetchUsersFromVantor(config));
  // The payload is valid JSON, so this failure comes from the URL and not from the payload check.
  EXPECT_FALSE(sendToVantor(config, "create_user", R"({"uuid":"a"})"));
  reportViolation(config, "k1", "alpha", 1, {}, Time{});
  EXPECT_TRUE(log.contains("[ENFORCER] Failed to report violation: "));
  EXPECT_TRUE(panel.requests().empty());
}

TEST_F(PanelProtocolTest, BaseURLWithoutItsSchemeIsRefusedBeforeAnythingIsSent) {
  // libcurl would guess plain HTTP for "127.0.0.1:<port>" and send the private key unencrypted.
  const std::string base = panel.url().substr(std::string("http://").size());
  config.replace(panelConfig(base));
  // Answers are set for these four paths so that a request that slipped through would succeed and
  // be noticed, instead of failing for some other reason.
  for (const char* path : {"/api/vps/register", "/api/vps/srv-1/heartbeat", "/api/vps/srv-1/users",
                           "/api/vps/srv-1/events"}) {
    panel.answer(path == std::string("/api/vps/srv-1/users") ? "GET" : "POST", path, 200,
                 R"({"users":[]})");
  }
  const std::string want =
      "unsupported panel URL \"" + base + "\": it must start with http:// or https://";
  std::vector<std::string> errors;
  for (const auto& r :
       {registerServer(config), sendHeartbeat(config), sendToVantor(config, "x", "{}")}) {
    errors.push_back(r ? "success" : r.error().message);
  }
  auto users = fetchUsersFromVantor(config);
  errors.push_back(users ? "success" : users.error().message);
  EXPECT_EQ(errors, std::vector<std::string>(4, want));
  reportViolation(config, "k1", "alpha", 1, {}, Time{});
  EXPECT_TRUE(log.contains("[ENFORCER] Failed to report violation: " + want + "\n")) << log.text();
  EXPECT_TRUE(panel.requests().empty());

  // Either scheme in any letter case is taken as written.
  config.replace(panelConfig("HTTP://" + base));
  EXPECT_TRUE(sendHeartbeat(config));
  EXPECT_EQ(panel.requestsTo("/api/vps/srv-1/heartbeat").size(), 1u);
}

TEST_F(PanelProtocolTest, ServerIDIsEscapedAsOnePathSegment) {
  auto cfg = panelConfig(panel.url());
  cfg.Vantor.ServerID = "srv 1/?#%";
  config.replace(cfg);
  // The answer is keyed by the decoded path, since FakePanel looks up req.path. Target keeps the
  // escapes and shows what was really sent: unescaped, the slash would split the segment, ? would
  // start a query and # a fragment.
  panel.answer("GET", "/api/vps/srv 1/?#%/users", 200, R"({"users":[{"uuid":"a"}]})");
  auto users = fetchUsersFromVantor(config);
  ASSERT_TRUE(users) << users.error().message;
  EXPECT_EQ(users->size(), 1u);
  EXPECT_TRUE(sendHeartbeat(config));
  auto reqs = panel.requests();
  ASSERT_EQ(reqs.size(), 2u);
  EXPECT_EQ(reqs[0].Target, "/api/vps/srv%201%2F%3F%23%25/users");
  EXPECT_EQ(reqs[1].Target, "/api/vps/srv%201%2F%3F%23%25/heartbeat");
  // The registration body carries the id as it is.
  EXPECT_NE(buildRegistrationBody(cfg).find(R"("server_id":"srv 1/?#%")"), std::string::npos);
}

// Escaping works byte by byte with upper-case hex digits: letters, digits and - . _ ~ pass
// unchanged. The two UTF-8 bytes of an accented letter become %C3%A9, and a lone 0xFF, which is
// not valid UTF-8, still becomes %FF.
TEST(PanelURLs, EscapePathSegment) {
  const std::pair<std::string, std::string> cases[] = {
      {"srv-1", "srv-1"},
      {"AZaz09-._~", "AZaz09-._~"},
      {"srv 1", "srv%201"},
      {"a/b?c#d%e", "a%2Fb%3Fc%23d%25e"},
      {"\t+:@!$&'()*,;=", "%09%2B%3A%40%21%24%26%27%28%29%2A%2C%3B%3D"},
      {"\xC3\xA9\xFF", "%C3%A9%FF"},
      {"", ""},
  };
  for (const auto& [id, want] : cases) EXPECT_EQ(escapePathSegment(id), want) << id;
}

// Whether the cut-off matters depends on status as well as call: registration needs the body only
// for its error text, so it ignores it on 200 but needs it on 409. The user list is the reverse: a
// 503 is reported by its number, while a 200 has to be read in full.
TEST_F(PanelProtocolTest, AnswersThatAreNotUsedAreNotRead) {
  // Each answer announces 1000 bytes and breaks off after a few: a failure only where the body is
  // used.
  panel.answerCutShort("POST", "/api/vps/register", 200, "{\"ok\":", 1000);
  panel.answerCutShort("POST", "/api/vps/srv-1/heartbeat", 500, "pan", 1000);
  panel.answerCutShort("GET", "/api/vps/srv-1/users", 503, "bu", 1000);
  panel.answerCutShort("POST", "/api/vps/srv-1/events", 200, "o", 1000);
  panel.answerCutShort("POST", "/api/vps/srv-1/ip-violation", 200, "{", 1000);
  auto reg = registerServer(config);
  EXPECT_TRUE(reg) << reg.error().message;
  auto beat = sendHeartbeat(config);
  EXPECT_TRUE(beat) << beat.error().message;
  auto users = fetchUsersFromVantor(config);
  ASSERT_FALSE(users);
  EXPECT_EQ(users.error().message, "failed to fetch users: status 503");
  auto event = sendToVantor(config, "create_user", R"({"uuid":"a"})");
  EXPECT_TRUE(event) << event.error().message;
  reportViolation(config, "k1", "alpha", 1, {}, Time{});
  EXPECT_TRUE(log.contains("[ENFORCER] Violation reported for alpha\n")) << log.text();

  // Where the body is used, a broken one is the exchange's failure.
  panel.answerCutShort("POST", "/api/vps/register", 409, "already", 1000);
  panel.answerCutShort("GET", "/api/vps/srv-1/users", 200, R"({"users":[)", 1000);
  auto failedReg = registerServer(config);
  ASSERT_FALSE(failedReg);
  // The error names the method and URL instead of "registration failed:", because the body that
  // would follow that prefix never arrived whole. The detail after the URL is left open.
  EXPECT_TRUE(
      failedReg.error().message.starts_with("Post \"" + panel.url() + "/api/vps/register\": "))
      << failedReg.error().message;
  auto failedUsers = fetchUsersFromVantor(config);
  ASSERT_FALSE(failedUsers);
  EXPECT_TRUE(failedUsers.error().message.starts_with("Get \"")) << failedUsers.error().message;
}

TEST_F(PanelProtocolTest, AnswerOverTheLimitFailsTheExchange) {
  // Answers that announce one byte over 32 MiB are refused at their headers, wherever read.
  panel.answerCutShort("GET", "/api/vps/srv-1/users", 200, R"({"users":[)", kMaxAnswerBytes + 1);
  panel.answerCutShort("POST", "/api/vps/register", 500, "err", kMaxAnswerBytes + 1);
  auto users = fetchUsersFromVantor(config);
  ASSERT_FALSE(users);
  EXPECT_EQ(users.error().message, "answer larger than 32 MiB");
  auto reg = registerServer(config);
  ASSERT_FALSE(reg);
  EXPECT_EQ(reg.error().message, "answer larger than 32 MiB");
}

// Covers a mixed-case key, an unknown member, a nested donor object, and a null full_vpn_port,
// which counts as not set. The rejected inputs below show that a wrong type fails the whole
// answer, even one inside donor_target.
TEST(PanelDecoding, ServerConfigAnswer) {
  auto r = decodeServerConfig(
      R"({"server_id":"other","server_ip":"198.51.100.7","server_port":8443,"Reality_Private_Key":"pk",)"
      R"("reality_public_key":"pub","reality_short_id":"ab","server_name":"example.com",)"
      R"("max_users":10,"agent_port":9000,"is_donor":true,"donor_target":{"type":"xkerv",)"
      R"("ip":"192.0.2.1","port":443,"uuid":"u","public_key":"k","server_name":"s","short_id":"i",)"
      R"("domain":"d","ws_path":"/w"},"max_blocked":true,"transparent_mode":true,)"
      R"("is_warp_enabled":true,"full_vpn_port":null,"extra":"ignored"})");
  ASSERT_TRUE(r) << r.error().message;
  EXPECT_EQ(r->ServerID, "other");
  EXPECT_EQ(r->ServerPort, 8443);
  EXPECT_EQ(r->RealityPrivateKey, "pk");
  ASSERT_TRUE(r->Donor);
  EXPECT_EQ(r->Donor->Type, "xkerv");
  EXPECT_EQ(r->Donor->Port, 443);
  EXPECT_EQ(r->Donor->WSPath, "/w");
  EXPECT_FALSE(r->FullVPNPort);
  EXPECT_TRUE(r->IsWarpEnabled);

  for (const char* bad :
       {R"({"server_port":"443"})", R"({"donor_target":"x"})", R"({"donor_target":{"port":"1"}})",
        R"({"is_donor":"true"})", R"({"full_vpn_port":1.5})", R"([])", ""}) {
    EXPECT_FALSE(decodeServerConfig(bad)) << bad;
  }
}

TEST(PanelDecoding, OddButValidMembersDoNotStopTheKeyList) {
  // One key's odd router name (a lone surrogate escape) and numbers beyond double range in members
  // the agent ignores: every key is still read, the odd name as U+FFFD.
  auto users = decodeUsersAnswer(
      R"({"stats":{"total":1e400},"users":[{"uuid":"a","router_name":"r\ud800x","bytes":-1e400},)"
      R"({"uuid":"b","router_name":"plain","note":"\udc00"}]})");
  ASSERT_TRUE(users) << users.error().message;
  ASSERT_EQ(users->size(), 2u);
  // The raw string hands the escape to the decoder undecoded. Only the lone surrogate is replaced;
  // the r before it and the x after it survive.
  EXPECT_EQ((*users)[0].RouterName, "r\uFFFDx");
  EXPECT_EQ((*users)[1].RouterName, "plain");
  // A field that takes the number still refuses it.
  EXPECT_FALSE(decodeUsersAnswer(R"({"users":[{"uuid":"a","max_ips":1e400}]})"));
}

TEST(PanelDecoding, LongKeyListsReadAsShortOnes) {
  // A list long enough to be read in many slices gives every key, and a bad key at its end fails
  // it with the text the same key gives alone.
  auto list = [](int n, std::string_view last) {
    std::string text = R"({"Users":[)";
    for (int i = 0; i < n; ++i) {
      text += R"({"uuid":"k)" + std::to_string(i) + R"(","router_name":"r","max_ips":2,)" +
              R"("expires_at":"2099-01-01T00:00:00Z","email":"user@example.com"},)";
    }
    // Each generated entry ends in a comma, so last is needed to close the array as valid JSON.
    // With n = 0 it is the only entry, which gives the short list used for comparison.
    text += std::string(last) + "]}";
    return text;
  };
  // The closing null counts as an entry with default fields: 5000 generated keys plus one make
  // 5001, and index 5000 has an empty UUID.
  auto users = decodeUsersAnswer(list(5000, "null"));
  ASSERT_TRUE(users) << users.error().message;
  ASSERT_EQ(users->size(), 5001u);
  EXPECT_EQ((*users)[4999].UUID, "k4999");
  EXPECT_EQ((*users)[4999].MaxIPs, 2);
  EXPECT_EQ((*users)[4999].ExpiresAt.UnixSeconds, 4070908800);
  EXPECT_EQ((*users)[5000].UUID, "");

  for (std::string_view bad :
       {R"({"uuid":"x","max_ips":"3"})", R"({"expires_at":"soon"})", R"({"uuid":7})", R"("key")"}) {
    auto alone = decodeUsersAnswer(list(0, bad));
    auto late = decodeUsersAnswer(list(5000, bad));
    ASSERT_FALSE(alone) << bad;
    ASSERT_FALSE(late) << bad;
    // Equal texts mean the message cannot depend on the entry's index or position, which differ
    // between a list of one and a list of 5001.
    EXPECT_EQ(late.error().message, alone.error().message) << bad;
  }
}

}  // namespace
}  // namespace kerv
