#include "tracking/logstream.h"

#include <gtest/gtest.h>
#include <httplib.h>
#include <re2/re2.h>

#include <algorithm>
#include <random>
#include <thread>

#include "singbox/test_support.h"
#include "store/test_support.h"
#include "support/counters.h"
#include "support/manual_runtime.h"
#include "support/netaddr.h"

namespace kerv {
namespace {

using testing_support::TempDir;

class LogStreamTest : public ::testing::Test {
 protected:
  ConnectionTable table;
};

// Recorded payloads in sing-box's shapes, each applied to an empty table.
TEST_F(LogStreamTest, PayloadsApplyInOrder) {
  struct Case {
    std::string payload;
    bool present;
    std::string router, source;
  };
  const Case cases[] = {
      {"[3193049213 0ms] inbound/vless[vless-main]: inbound connection from 203.0.113.5:51234",
       true, "", "203.0.113.5"},
      {"[3193049213 3ms] inbound/vless[vless-main]: [alpha7] inbound connection to "
       "example.com:443",
       true, "alpha7", ""},
      {"[42 1ms] inbound/vless[vless-main]: inbound connection from 10.0.0.5:443", true, "",
       "10.0.0.5"},
      // The bracketed name "0" is passed over.
      {"[7 2ms] inbound/vless[0]: [alpha7] inbound connection to x.org:80", true, "alpha7", ""},
      // IPv6 sources are recorded without brackets in canonical form; IPv4-mapped ones as IPv4.
      {"[8 0ms] inbound/vless[vless-main]: inbound connection from [2001:db8::1]:5000", true, "",
       "2001:db8::1"},
      {"[8 0ms] inbound/vless[vless-main]: inbound connection from [2001:0DB8:0:0::0001]:5000",
       true, "", "2001:db8::1"},
      {"[8 0ms] inbound/vless[vless-main]: inbound connection from [::ffff:198.51.100.9]:5000",
       true, "", "198.51.100.9"},
      // A bracketed text that is no address, or an address without a port, records nothing.
      {"[8 0ms] inbound/vless[vless-main]: inbound connection from [2001:db8::1::2]:5000", false,
       "", ""},
      {"[8 0ms] inbound/vless[vless-main]: inbound connection from [2001:db8::1]", false, "", ""},
      // A name with a hyphen, underscore or dot never matches.
      {"[9 3ms] inbound/vless[vless-main]: [alpha-7] inbound connection to x.org:80", false, "",
       ""},
      {"[9 3ms] inbound/vless[vless-main]: [al_pha] inbound connection to x.org:80", false, "", ""},
      // User names count only on "inbound/vless" lines.
      {"[10 3ms] outbound/direct[direct]: [alpha7] outbound connection to x.org:80", false, "", ""},
      // Opened and ended on one line: no entry.
      {"[11 0ms] inbound/vless[vless-main]: inbound connection from 10.0.0.6:1: EOF", false, "",
       ""},
      // No "[digit" at the start: nothing, whatever follows.
      {"inbound/vless[vless-main]: inbound connection from 10.0.0.7:1", false, "", ""},
      {" [12 0ms] inbound/vless[vless-main]: inbound connection from 10.0.0.7:1", false, "", ""},
      {"[x12] inbound/vless[vless-main]: [alpha7] inbound connection from 10.0.0.7:1", false, "",
       ""},
      {"", false, "", ""},
  };
  for (const auto& c : cases) {
    ConnectionTable table;
    table.applyLogEntry(c.payload);
    SCOPED_TRACE(c.payload);
    if (!c.present) {
      EXPECT_EQ(table.size(), 0u);
      continue;
    }
    ASSERT_EQ(table.size(), 1u);
    std::string id = c.payload.substr(1, c.payload.find(' ') - 1);
    auto e = table.find(id);
    ASSERT_TRUE(e);
    EXPECT_EQ(e->RouterName, c.router);
    EXPECT_EQ(e->SourceIP, c.source);
    EXPECT_FALSE(e->LastSeen.isZero());
  }
}

TEST_F(LogStreamTest, ConnectionLifeBuildsAndEndsEntry) {
  table.applyLogEntry(
      "[3193049213 0ms] inbound/vless[vless-main]: inbound connection from "
      "203.0.113.5:51234");
  table.applyLogEntry(
      "[3193049213 3ms] inbound/vless[vless-main]: [alpha7] inbound connection to "
      "example.com:443");
  auto e = table.find("3193049213");
  ASSERT_TRUE(e);
  EXPECT_EQ(e->RouterName, "alpha7");
  EXPECT_EQ(e->SourceIP, "203.0.113.5");

  // Lines without an id, including ones saying "closed", change nothing.
  table.applyLogEntry("router: connection closed");
  EXPECT_TRUE(table.find("3193049213"));
  table.applyLogEntry("[3193049213 9s] inbound/vless[vless-main]: connection closed");
  EXPECT_FALSE(table.find("3193049213"));
}

// The matching shortcuts must give exactly what the three patterns, applied as described, give.
// A reference model built on RE2 alone is run beside the table on generated payloads.
TEST_F(LogStreamTest, MatchesThePatternsOnGeneratedPayloads) {
  const RE2 connID(R"(^\[(\d+))");
  const RE2 sourceAddr(R"(from (?:([\d.]+)|\[([0-9A-Fa-f:.]+)\]):(\d+))");
  const RE2 userTag(R"(\[([a-zA-Z0-9]+)\])");
  const std::vector<std::string> pieces = {"[",
                                           "]",
                                           "[1",
                                           "[12 3ms]",
                                           "0",
                                           "7",
                                           ".",
                                           ":",
                                           "from ",
                                           "from",
                                           "1.2.3.4",
                                           ":80",
                                           " ",
                                           "inbound connection from ",
                                           "inbound/vless",
                                           "[0]",
                                           "[abc]",
                                           "[a-b]",
                                           "[Z9]",
                                           "EOF",
                                           "closed",
                                           "x",
                                           "[]",
                                           "[[q]]",
                                           "from 1.",
                                           "::",
                                           "5",
                                           "from [",
                                           "2001:DB8::a",
                                           "::ffff:1.2.3.4",
                                           "]:443",
                                           "f",
                                           "from [2001:DB8::a]:443",
                                           "[::ffff:1.2.3.4]:80",
                                           "[1::2::3]:5"};
  std::mt19937 rng(7);
  for (int round = 0; round < 20000; ++round) {
    std::string p = (rng() % 4 != 0) ? "[" + std::to_string(rng() % 1000) : "";
    int n = 1 + rng() % 10;
    for (int i = 0; i < n; ++i) p += pieces[rng() % pieces.size()];

    // Reference.
    std::string id, source, router;
    bool hasID = RE2::PartialMatch(p, connID, &id);
    bool haveSource = false, haveRouter = false;
    if (hasID && p.find("inbound connection from") != std::string::npos) {
      std::string ipv6;
      haveSource = RE2::PartialMatch(p, sourceAddr, &source, &ipv6);
      if (haveSource && source.empty()) {
        auto canonical = parseIPAddress(ipv6);
        haveSource = canonical.has_value();
        source = canonical.value_or("");
      }
    }
    if (hasID && p.find("inbound/vless") != std::string::npos) {
      re2::StringPiece in(p);
      std::string name;
      while (RE2::FindAndConsume(&in, userTag, &name)) {
        if (name != "0") {
          router = name;
          haveRouter = true;
          break;
        }
      }
    }
    bool ended = p.find("EOF") != std::string::npos || p.find("closed") != std::string::npos;

    ConnectionTable table;
    table.applyLogEntry(p);
    SCOPED_TRACE(p);
    if (!hasID || ended || (!haveSource && !haveRouter)) {
      ASSERT_EQ(table.size(), 0u);
      continue;
    }
    auto e = table.find(id);
    ASSERT_TRUE(e);
    ASSERT_EQ(e->SourceIP, haveSource ? source : "");
    ASSERT_EQ(e->RouterName, haveRouter ? router : "");
  }
}

TEST_F(LogStreamTest, LinesAreDecodedLeniently) {
  struct Case {
    std::string line;
    bool applied;  // an entry for id 5 results
  };
  const Case cases[] = {
      {R"({"type":"info","payload":"[5 0ms] inbound/vless[m]: inbound connection from 1.2.3.4:5"})",
       true},
      // Member names match without regard to case; other members are ignored.
      {R"({"Type":"info","PAYLOAD":"[5 0ms] inbound/vless[m]: inbound connection from 1.2.3.4:5","x":[1,{"y":2}]})",
       true},
      // Escapes are decoded.
      {R"({"payload":"[5 0ms] inbound/vless[m]: inbound connection \u0066rom 1.2.3.4:5"})", true},
      // Not JSON, trailing garbage, wrong types, non-objects: skipped.
      {R"([5 0ms] inbound/vless[m]: inbound connection from 1.2.3.4:5)", false},
      {R"({"payload":"[5 0ms] inbound/vless[m]: inbound connection from 1.2.3.4:5"} x)", false},
      {R"({"payload":"[5 0ms] inbound/vless[m]: inbound connection from 1.2.3.4:5")", false},
      {R"({"type":1,"payload":"[5 0ms] inbound/vless[m]: inbound connection from 1.2.3.4:5"})",
       false},
      {R"({"payload":5})", false},
      {R"(["[5 0ms] inbound connection from 1.2.3.4:5"])", false},
      {R"({"payload":null})", false},
      {"", false},
  };
  for (const auto& c : cases) {
    ConnectionTable table;
    processLogLine(table, c.line);
    EXPECT_EQ(table.find("5").has_value(), c.applied) << c.line;
  }
}

TEST_F(LogStreamTest, OnlyValidJsonLinesApply) {
  const std::string payload =
      "[5 0ms] inbound/vless[vless-main]: [alpha7] inbound connection from 1.2.3.4:5";
  // Each fragment is placed as the value of an extra member of an otherwise valid line.
  struct Case {
    std::string member;
    bool applied;
  };
  const Case cases[] = {
      {R"("x":[1 2])", false},
      {R"("x":tru)", false},
      {R"("x":{"a" 1})", false},
      {R"("x":01)", false},
      {R"("x":"\q")", false},
      {R"("x":[1,2,])", false},
      {R"("x":-)", false},
      {R"("x":{"a":1,})", false},
      {R"("x":"\u12")", false},
      {"\"x\":\"tab\there\"", false},
      {R"("x":1.)", false},
      {R"("x":.5)", false},
      {R"("x":+1)", false},
      {R"("x":'a')", false},
      {R"("x":NaN)", false},
      // Valid JSON however odd: read.
      {R"("x":1e400)", true},
      {R"("x":-1e400)", true},
      {R"("x":"\ud800")", true},
      {"\"x\":\"\xff\xfe\"", true},
      {R"("x":[1,{"a":[true,false,null]},-0.5e-3,"\u00e9"])", true},
      {R"("x":{})", true},
  };
  for (const Case& c : cases) {
    for (const std::string& line :
         {"{\"type\":\"info\"," + c.member + ",\"payload\":\"" + payload + "\"}",
          "{\"type\":\"info\",\"payload\":\"" + payload + "\"," + c.member + "}"}) {
      ConnectionTable table;
      EXPECT_EQ(processLogLine(table, line), c.applied) << line;
      auto e = table.find("5");
      EXPECT_EQ(e.has_value(), c.applied) << line;
      if (e) {
        EXPECT_EQ(e->RouterName, "alpha7") << line;
      }
    }
  }
}

TEST_F(LogStreamTest, LinesAreCountedByWhatTheyDid) {
  // Applied twice on one id in a row: the end removes what the start added; an end of an id the
  // table does not hold changes nothing.
  struct Case {
    const char* line;
    uint64_t applied;
    uint64_t invalid;
  };
  const Case cases[] = {
      {R"({"type":"info","payload":"[7 0ms] inbound connection from 1.2.3.4:5"})", 1, 0},
      {R"({"type":"info","payload":"[7 1ms] connection closed"})", 1, 0},
      {R"({"type":"info","payload":"[8 1ms] connection closed"})", 0, 0},
      {R"({"type":"info","payload":"router: started"})", 0, 0},
      {R"({"type":"info","payload":"[9 0ms] no address or name"})", 0, 0},
      {R"({"type":"info","payload":)", 0, 1},
      {R"({"type":"info","payload":1})", 0, 1},
      {"", 0, 1},
  };
  auto& stream = counters().Stream;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.line);
    const uint64_t read = stream.LinesRead, applied = stream.LinesApplied,
                   invalid = stream.LinesInvalid;
    processLogLine(table, c.line);
    EXPECT_EQ(stream.LinesRead - read, 1u);
    EXPECT_EQ(stream.LinesApplied - applied, c.applied);
    EXPECT_EQ(stream.LinesInvalid - invalid, c.invalid);
  }
}

TEST_F(LogStreamTest, OddTextsInThePayloadReadAsReplacementCharacters) {
  // sing-box passes through bytes of the client's making; a line is not lost for one bad byte.
  struct Case {
    std::string literal;  // the end of the payload as written in the line
    std::string text;     // what it reads as
  };
  const Case cases[] = {
      {"\xff", "\uFFFD"},
      {"\xed\xa0\x80", "\uFFFD\uFFFD\uFFFD"},
      {R"(\ud800)", "\uFFFD"},
      {R"(\udc00\u0041)", "\uFFFDA"},
  };
  for (const Case& c : cases) {
    ConnectionTable table;
    std::string line =
        "{\"type\":\"info\",\"payload\":\"[5 0ms] inbound/vless[vless-main]: [alpha7] "
        "inbound connection from 1.2.3.4:5 host " +
        c.literal + "\"}";
    ASSERT_TRUE(processLogLine(table, line)) << line;
    auto e = table.find("5");
    ASSERT_TRUE(e) << line;
    EXPECT_EQ(e->SourceIP, "1.2.3.4");
    EXPECT_EQ(e->RouterName, "alpha7");

    std::string_view type, payload;
    ASSERT_TRUE(decodeLogLine(line, &type, &payload));
    EXPECT_TRUE(payload.ends_with(" host " + c.text)) << payload;
  }
}

TEST_F(LogStreamTest, CleanupDropsEntriesOlderThan30Seconds) {
  Time now = timeNow();
  table.plant("1", {"a", "1.1.1.1", addSeconds(now, -31)});
  table.plant("2", {"b", "2.2.2.2", addSeconds(now, -29)});
  table.plant("3", {"c", "", addSeconds(now, -30)});
  table.cleanupOld(now);
  EXPECT_FALSE(table.find("1"));
  EXPECT_TRUE(table.find("2"));
  EXPECT_TRUE(table.find("3"));  // exactly 30 s is not before the cut-off
}

// With a runtime's clock, entries are stamped and aged on that clock alone: a table on a clock
// that is not the system's keeps an entry 30 s of its time, not of the system's.
TEST_F(LogStreamTest, EntriesAgeOnTheRuntimesClock) {
  ManualRuntime runtime(makeUTC(2026, 1, 1, 12));
  table.useClock(runtime);
  table.applyLogEntry("[7 0ms] inbound/vless[vless-in]: [r1] inbound connection from 10.0.0.1:5");
  ASSERT_TRUE(table.find("7"));
  EXPECT_TRUE(table.find("7")->LastSeen.sameInstant(makeUTC(2026, 1, 1, 12)));
  runtime.advance(std::chrono::seconds(30));
  table.cleanupOld(runtime.now());
  EXPECT_TRUE(table.find("7"));
  runtime.advance(std::chrono::seconds(1));
  table.cleanupOld(runtime.now());
  EXPECT_FALSE(table.find("7"));
}

// The readers' queries: names from entries that have one; addresses only from entries that have
// both, each once per name.
TEST_F(LogStreamTest, QueriesSkipIncompleteEntriesAndRepeats) {
  Time now = timeNow();
  table.plant("1", {"alpha", "1.1.1.1", now});
  table.plant("2", {"alpha", "1.1.1.1", now});
  table.plant("3", {"alpha", "2001:db8::1", now});
  table.plant("4", {"beta", "", now});
  table.plant("5", {"", "3.3.3.3", now});
  std::vector<std::string> names = table.routerNames();
  std::sort(names.begin(), names.end());
  EXPECT_EQ(names, (std::vector<std::string>{"alpha", "beta"}));
  using Sources = std::unordered_map<std::string, std::unordered_set<std::string>>;
  EXPECT_EQ(table.sourcesByRouter(), (Sources{{"alpha", {"1.1.1.1", "2001:db8::1"}}}));
}

TEST_F(LogStreamTest, OnlineRoutersAreActiveKeysOfLoggedNames) {
  TempDir dir;
  std::unique_ptr<Db> db = testing_support::openTestDatabase(dir.file("kerv.db"));
  ASSERT_TRUE(db);
  EXPECT_TRUE(getOnlineRoutersFromStream(*db, table).empty());
  ASSERT_TRUE(
      db->exec("INSERT INTO users (uuid, router_name, is_active) VALUES ('u-alpha', 'alpha', 1), "
               "('u-beta', 'beta', 0), ('u-gamma', 'gamma', 1)"));
  Time now = timeNow();
  table.plant("1", {"alpha", "", now});
  table.plant("2", {"alpha", "1.1.1.1", now});
  table.plant("3", {"beta", "2.2.2.2", now});     // inactive key only
  table.plant("4", {"unknown", "3.3.3.3", now});  // no key
  table.plant("5", {"", "4.4.4.4", now});
  auto online = getOnlineRoutersFromStream(*db, table);
  EXPECT_EQ(online, (std::map<std::string, bool>{{"u-alpha", true}}));
}

// The reader against a Clash API that streams a few lines and ends.
TEST_F(LogStreamTest, ReadsStreamUntilItEnds) {
  httplib::Server server;
  server.set_keep_alive_max_count(1);  // so stop() need not wait for an idle pooled connection
  server.Get("/logs", [](const httplib::Request&, httplib::Response& res) {
    res.set_content(
        "{\"type\":\"info\",\"payload\":\"[77 0ms] inbound/vless[vless-main]: inbound connection "
        "from 198.51.100.9:4000\"}\r\n"
        "not json at all\n"
        "{\"type\":\"info\",\"payload\":\"[77 2ms] inbound/vless[vless-main]: [bravo] inbound "
        "connection to example.org:443\"}\n"
        "{\"type\":\"info\",\"payload\":\"[78 2ms] inbound/vless[vless-main]: inbound connection "
        "from 198.51.100.10:4000\"}",
        "application/json");
  });
  int port = server.bind_to_any_port("127.0.0.1");
  std::thread t([&] { server.listen_after_bind(); });
  while (!server.is_running()) std::this_thread::sleep_for(std::chrono::milliseconds(1));
  std::string base = "http://127.0.0.1:" + std::to_string(port);

  ASSERT_TRUE(readLogStream(table, base));
  auto e = table.find("77");
  ASSERT_TRUE(e);
  EXPECT_EQ(e->SourceIP, "198.51.100.9");
  EXPECT_EQ(e->RouterName, "bravo");
  EXPECT_TRUE(table.find("78"));  // a last line without a line end counts

  server.stop();
  t.join();
  // Nothing listens any more: an error for the reader loop to log.
  EXPECT_FALSE(readLogStream(table, base));
}

// Whatever holds the port may answer with an error status: that is an error for the reader loop
// (which pauses before retrying), and the body, however log-like, is not applied.
TEST_F(LogStreamTest, StatusOtherThan200IsAnErrorAndItsBodyIsNotRead) {
  const std::string line =
      R"({"type":"info","payload":"[5 0ms] inbound/vless[m]: inbound connection from 1.2.3.4:5"})"
      "\n";
  httplib::Server server;
  server.set_keep_alive_max_count(1);
  server.Get(R"(/(\d+)/logs)", [&](const httplib::Request& req, httplib::Response& res) {
    res.status = std::stoi(req.matches[1]);
    if (res.status != 204) res.set_content(line, "application/json");
  });
  server.Get("/moved/logs", [](const httplib::Request&, httplib::Response& res) {
    res.set_redirect("/200/logs");
  });
  int port = server.bind_to_any_port("127.0.0.1");
  std::thread t([&] { server.listen_after_bind(); });
  while (!server.is_running()) std::this_thread::sleep_for(std::chrono::milliseconds(1));
  std::string base = "http://127.0.0.1:" + std::to_string(port);

  for (int status : {401, 404, 500, 204, 201}) {
    ConnectionTable table;
    auto r = readLogStream(table, base + "/" + std::to_string(status));
    ASSERT_FALSE(r) << status;
    EXPECT_EQ(r.error().message, "status " + std::to_string(status));
    EXPECT_FALSE(table.find("5")) << status;
  }
  // A redirect is followed; the final answer's status decides.
  EXPECT_TRUE(readLogStream(table, base + "/moved"));
  EXPECT_TRUE(table.find("5"));

  server.stop();
  t.join();
}

}  // namespace
}  // namespace kerv
