#include "tracking/stats.h"

#include <gtest/gtest.h>
#include <httplib.h>
#include <sqlite3.h>

#include <limits>
#include <random>
#include <set>
#include <thread>

#include "singbox/test_support.h"
#include "store/database.h"
#include "store/test_support.h"
#include "support/http_client.h"
#include "tracking/logstream.h"

namespace kerv {
namespace {

using testing_support::TempDir;

ClashConnection conn(const std::string& id, const std::string& source, const std::string& host,
                     int64_t up, int64_t down, const std::string& destIP = "198.51.100.1") {
  ClashConnection c;
  c.ID = id;
  c.Metadata.SourceIP = source;
  c.Metadata.Host = host;
  c.Metadata.DestinationIP = destIP;
  c.Upload = up;
  c.Download = down;
  return c;
}

class StatsTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_TRUE((db = testing_support::openTestDatabase(dir.file("kerv.db"))));
  }
  void TearDown() override { db->close(); }
  void addKey(const std::string& uuid, const std::string& router, int active = 1,
              const std::string& routerID = "") {
    ASSERT_TRUE(
        db->exec("INSERT INTO users (uuid, router_name, is_active, router_id) VALUES (?, ?, ?, ?)",
                 {uuid, router, int64_t{active}, routerID}));
  }
  void logged(const std::string& id, const std::string& router, const std::string& source,
              const Time& at) {
    table.plant(id, {router, source, at});
  }
  // Traffic rows as "uuid domain bytes", in insertion order.
  std::vector<std::string> rows() {
    std::vector<std::string> out;
    (void)db->query(
        "SELECT uuid, domain, bytes FROM traffic ORDER BY id", {}, [&](const SqlRow& r) {
          out.push_back(r.text(0) + " " + r.text(1) + " " + std::to_string(r.integer(2)));
          return true;
        });
    return out;
  }
  void poll(std::vector<ClashConnection> list, const Time& at) {
    ClashConnections doc;
    doc.Connections = std::move(list);
    applyClashConnections(*db, table, cache, doc, at);
  }

  TempDir dir;
  std::unique_ptr<Db> db;
  ConnectionTable table;
  TrafficCache cache;
  RealRuntime runtime;  // polls a real local server, stamped with the real time
};

TEST_F(StatsTest, DecodesTheConnectionsDocument) {
  auto doc = decodeClashConnections(
      R"({"downloadTotal":10,"uploadTotal":20,"connections":[{"id":"c1","metadata":{"network":"tcp",)"
      R"("type":"VLESS","sourceIP":"203.0.113.5","destinationIP":"93.184.216.34","sourcePort":"51234",)"
      R"("destinationPort":"443","host":"example.com","inboundUser":"","extra":1},"upload":100,)"
      R"("download":200,"start":"2025-03-01T10:00:00Z","chains":["direct"],"rule":"final"},)"
      R"({"ID":"c2","Metadata":{"SOURCEIP":"1.2.3.4"},"Upload":1}]})");
  ASSERT_TRUE(doc) << doc.error().message;
  ASSERT_EQ(doc->Connections.size(), 2u);
  EXPECT_EQ(doc->Connections[0].Metadata.Host, "example.com");
  EXPECT_EQ(doc->Connections[0].Metadata.DestPort, "443");
  EXPECT_EQ(doc->Connections[0].Download, 200);
  EXPECT_EQ(doc->Connections[1].ID, "c2");
  EXPECT_EQ(doc->Connections[1].Metadata.SourceIP, "1.2.3.4");

  // A value of the wrong type anywhere drops the whole document.
  for (const char* bad : {R"({"connections":[{"id":5}]})",
                          R"({"connections":[{"id":"a","metadata":{"sourcePort":443}}]})",
                          R"({"connections":[{"id":"a","upload":1.5}]})", R"({"connections":{}})",
                          R"({"downloadTotal":"x"})", "nope", ""}) {
    EXPECT_FALSE(decodeClashConnections(bad)) << bad;
  }
}

TEST_F(StatsTest, DeltasPerConnection) {
  addKey("key-a", "alpha");  // the only active key: every connection is its
  Time t = timeNow();
  poll({conn("c1", "", "example.com", 400, 600), conn("c2", "", "", 300, 0, "203.0.113.7")}, t);
  poll({conn("c1", "", "example.com", 500, 1000), conn("c2", "", "", 1500, 0, "203.0.113.7")},
       addSeconds(t, 120));
  poll({conn("c1", "", "example.com", 500, 1000), conn("c2", "", "", 1200, 0, "203.0.113.7")},
       addSeconds(t, 240));
  poll({conn("c2", "", "", 1300, 0, "203.0.113.7")}, addSeconds(t, 360));
  EXPECT_EQ(rows(), (std::vector<std::string>{"key-a example.com 1000", "key-a 203.0.113.7 300",
                                              "key-a example.com 500", "key-a 203.0.113.7 1200",
                                              "key-a 203.0.113.7 100"}));
  // The larger page cache of a poll is given back: the connection keeps its own size.
  int64_t cacheSize = 0;
  (void)db->query("PRAGMA cache_size", {}, [&](const SqlRow& r) {
    cacheSize = r.integer(0);
    return false;
  });
  EXPECT_EQ(cacheSize, -2000);
}

// A poll's rows are written in batches; what lands must not depend on how they are cut up. 75 rows
// span every batch size, and a row the database refuses takes no other row with it.
TEST_F(StatsTest, ManyRowsLandInListOrderAndARefusedRowLosesOnlyItself) {
  addKey("key-a", "alpha");
  ASSERT_TRUE(
      db->exec("CREATE TRIGGER refuse BEFORE INSERT ON traffic WHEN NEW.domain IN "
               "('h10.example', 'h70.example') BEGIN SELECT RAISE(ABORT, 'no'); END"));
  std::vector<ClashConnection> list;
  std::vector<std::string> expected;
  for (int i = 0; i < 75; ++i) {
    std::string host = "h" + std::to_string(i) + ".example";
    list.push_back(conn("c" + std::to_string(i), "", host, i + 1, 0));
    if (i != 5 && i != 10 && i != 70)
      expected.push_back("key-a " + host + " " + std::to_string(i + 1));
  }
  list[5].Upload = 0;  // no bytes moved: no row
  poll(std::move(list), timeNow());
  EXPECT_EQ(rows(), expected);
}

// A poll whose rows cannot be committed leaves the cache at the old totals, so the next poll
// counts those bytes, once. The database is held by another writer past the busy timeout (5 s).
TEST_F(StatsTest, UncommittedPollIsCountedByTheNextOne) {
  addKey("key-a", "alpha");
  Time t = timeNow();
  poll({conn("c1", "", "a.com", 100, 0)}, t);
  {
    sqlite3* other = nullptr;
    ASSERT_EQ(sqlite3_open(dir.file("kerv.db").c_str(), &other), SQLITE_OK);
    ASSERT_EQ(sqlite3_exec(other, "BEGIN EXCLUSIVE", nullptr, nullptr, nullptr), SQLITE_OK);
    poll({conn("c1", "", "a.com", 250, 0)}, addSeconds(t, 120));
    sqlite3_exec(other, "ROLLBACK", nullptr, nullptr, nullptr);
    sqlite3_close(other);
  }
  ASSERT_TRUE(cache.find("c1"));
  EXPECT_EQ(cache.find("c1")->LastBytes, 100);
  poll({conn("c1", "", "a.com", 300, 0)}, addSeconds(t, 240));
  EXPECT_EQ(rows(), (std::vector<std::string>{"key-a a.com 100", "key-a a.com 200"}));
}

// Counters no sing-box would send: negative, or an upload and download whose sum leaves int64.
// Such a connection is left out; the others of the poll are counted.
TEST_F(StatsTest, HostileCountersLeaveTheirConnectionOut) {
  addKey("key-a", "alpha");
  constexpr int64_t kMax = std::numeric_limits<int64_t>::max();
  poll({conn("big", "", "big.com", kMax, 1), conn("neg", "", "neg.com", -5, 10),
        conn("max", "", "max.com", kMax - 1, 1), conn("ok", "", "ok.com", 7, 3)},
       timeNow());
  EXPECT_EQ(rows(),
            (std::vector<std::string>{"key-a max.com " + std::to_string(kMax), "key-a ok.com 10"}));
  EXPECT_FALSE(cache.find("big"));
  EXPECT_FALSE(cache.find("neg"));
}

// A restart: a new cache filled from the totals the database keeps. A connection still open is
// counted from the total already recorded, however long ago it was written; a restored total whose
// connection the first poll no longer lists is dropped.
TEST_F(StatsTest, RestartCountsOpenConnectionsFromTheRecordedTotal) {
  struct Case {
    int64_t restartAfter;  // seconds after the poll
    size_t restored;
    std::vector<std::string> rowsAfter;
  };
  for (const Case& c : {Case{60, 2, {"key-a a.com 500", "key-a c.com 100"}},
                        Case{299, 2, {"key-a a.com 500", "key-a c.com 100"}},
                        Case{302, 2, {"key-a a.com 500", "key-a c.com 100"}}}) {
    SCOPED_TRACE(c.restartAfter);
    ASSERT_TRUE(db->exec("DELETE FROM traffic"));
    ASSERT_TRUE(db->exec("DELETE FROM connection_totals"));
    ASSERT_TRUE(db->exec("DELETE FROM users"));
    addKey("key-a", "alpha");
    Time t = timeNow();
    TrafficCache before;
    ClashConnections first;
    first.Connections = {conn("c1", "", "a.com", 400, 600), conn("c2", "", "b.com", 500, 0)};
    applyClashConnections(*db, table, before, first, t);
    ASSERT_TRUE(db->exec("DELETE FROM traffic"));

    TrafficCache after;
    Time restart = addSeconds(t, c.restartAfter);
    auto restored = restoreTrafficCache(*db, after);
    ASSERT_TRUE(restored) << restored.error().message;
    EXPECT_EQ(*restored, c.restored);
    ClashConnections next;
    next.Connections = {conn("c1", "", "a.com", 400, 1100), conn("c2", "", "b.com", 500, 0),
                        conn("c3", "", "c.com", 100, 0)};
    applyClashConnections(*db, table, after, next, addSeconds(restart, 1));
    EXPECT_EQ(rows(), c.rowsAfter);
  }
}

// A restart with about a minute down, and one with an hour down: a poll records 5,000 bytes, the
// agent stops 112 s later and starts again after the downtime; the first poll, 120 s after the
// start, finds the connection at 5,600 and records the 600 it moved since, not 5,600 again. A
// restored connection that this poll no longer lists is dropped; one it lists but cannot attribute
// yet keeps its total, in memory and stored, for a later poll.
TEST_F(StatsTest, RestoredTotalsLastUntilAPollNoLongerListsThem) {
  addKey("key-a", "alpha");
  for (int64_t downtime : {70, 3600}) {
    SCOPED_TRACE(downtime);
    ASSERT_TRUE(db->exec("DELETE FROM traffic"));
    ASSERT_TRUE(db->exec("DELETE FROM connection_totals"));
    const Time t = makeUTC(2025, 3, 1, 10);
    TrafficCache before;
    ClashConnections doc;
    doc.Connections = {conn("open", "10.0.0.1", "a.com", 5000, 0),
                       conn("closed", "", "b.com", 100, 0), conn("later", "", "c.com", 40, 0)};
    applyClashConnections(*db, table, before, doc, t);

    const Time start = addSeconds(t, 112 + downtime);
    TrafficCache after;
    auto restored = restoreTrafficCache(*db, after);
    ASSERT_TRUE(restored) << restored.error().message;
    EXPECT_EQ(*restored, 3u);
    // "later" is listed but belongs to nobody this poll (a second key, no log line yet).
    addKey("key-b", "beta");
    doc.Connections = {conn("open", "10.0.0.1", "a.com", 5600, 0),
                       conn("later", "", "c.com", 90, 0)};
    logged("1", "alpha", "10.0.0.1", addSeconds(start, 110));
    applyClashConnections(*db, table, after, doc, addSeconds(start, 120));
    EXPECT_FALSE(after.find("closed"));
    ASSERT_TRUE(after.find("open"));
    EXPECT_EQ(after.find("open")->LastBytes, 5600);
    ASSERT_TRUE(after.find("later"));
    {
      TrafficCache again;  // a second restart finds the total of the one not attributed
      ASSERT_TRUE(restoreTrafficCache(*db, again));
      ASSERT_TRUE(again.find("later"));
      EXPECT_EQ(again.find("later")->LastBytes, 40);
      EXPECT_FALSE(again.find("closed"));
    }
    ASSERT_TRUE(db->exec("DELETE FROM users WHERE uuid = 'key-b'"));
    applyClashConnections(*db, table, after, doc, addSeconds(start, 240));
    EXPECT_EQ(rows(),
              (std::vector<std::string>{"key-a a.com 5000", "key-a b.com 100", "key-a c.com 40",
                                        "key-a a.com 600", "key-a c.com 50"}));
  }
}

// The same for the stream: its totals are written at the stop, and the first frame after a start
// comes a second later, so any downtime longer than the cache's 300 s used to count every open
// connection again in full.
TEST_F(StatsTest, StreamRestoredTotalsLastUntilAFrameNoLongerListsThem) {
  addKey("key-a", "alpha");
  const Time t = makeUTC(2025, 3, 1, 10);
  {
    StreamCounter counter(*db, table, cache);
    ClashConnections doc;
    doc.Connections = {conn("open", "", "a.com", 5000, 0), conn("closed", "", "b.com", 100, 0)};
    counter.apply(doc, t);
    ASSERT_TRUE(counter.flush(addSeconds(t, 1)));  // the flush at the stop
  }
  const Time start = addSeconds(t, 1 + 400);
  TrafficCache after;
  auto restored = restoreTrafficCache(*db, after);
  ASSERT_TRUE(restored) << restored.error().message;
  EXPECT_EQ(*restored, 2u);
  StreamCounter counter(*db, table, after);
  ClashConnections doc;
  doc.Connections = {conn("open", "", "a.com", 5600, 0)};
  counter.apply(doc, addSeconds(start, 1));
  EXPECT_FALSE(after.find("closed"));
  ASSERT_TRUE(counter.flush(addSeconds(start, 120)));
  EXPECT_EQ(rows(),
            (std::vector<std::string>{"key-a a.com 5000", "key-a b.com 100", "key-a a.com 600"}));
}

// Deltas past int64 (two connections of 0.75 x 2^63 on one key and domain) saturate at the
// largest count instead of wrapping to a negative row; the log says so once per flush.
TEST_F(StatsTest, StreamSumsSaturateInsteadOfOverflowing) {
  addKey("key-a", "alpha");
  constexpr int64_t kMax = std::numeric_limits<int64_t>::max();
  constexpr int64_t kBig = kMax / 4 * 3;
  const Time t = makeUTC(2025, 3, 1, 10);
  StreamCounter counter(*db, table, cache);
  ClashConnections doc;
  doc.Connections = {conn("c1", "", "a.com", kBig, 0), conn("c2", "", "a.com", 0, kBig),
                     conn("c3", "", "b.com", 5, 0)};
  counter.apply(doc, t);
  doc.Connections[2].Upload = 7;
  counter.apply(doc, addSeconds(t, 1));
  testing_support::LogCapture log;
  ASSERT_TRUE(counter.flush(addSeconds(t, 2)));
  EXPECT_EQ(rows(),
            (std::vector<std::string>{"key-a a.com " + std::to_string(kMax), "key-a b.com 7"}));
  EXPECT_EQ(log.lines(), (std::vector<std::string>{"Streamed traffic: 1 row(s) reached "
                                                   "9223372036854775807 bytes and were recorded "
                                                   "at that count"}));
}

// The live counts of the load sampler come from the stream's latest frame only while frames come:
// once none came within the sampler's window (the stream is down or silent) they read as the
// poll's do when the Clash API cannot be reached, no connection refreshed.
TEST_F(StatsTest, StreamLiveCountsLapseWhenFramesStop) {
  addKey("key-a", "alpha");
  const Time t = makeUTC(2025, 3, 1, 10);
  StreamCounter counter(*db, table, cache);
  ClashConnections doc;
  doc.Connections = {conn("c1", "", "a.com", 5, 0), conn("c2", "", "b.com", 5, 0)};
  counter.apply(doc, t);
  EXPECT_EQ(cache.activeCounts(addSeconds(t, -15)).Connections, 2);
  EXPECT_EQ(cache.activeCounts(addSeconds(t, -15)).Users, 1);
  const ActiveCounts lapsed = cache.activeCounts(addSeconds(t, 16 - 15));
  EXPECT_EQ(lapsed.Connections, 0);
  EXPECT_EQ(lapsed.Users, 0);
  doc.Connections.pop_back();
  counter.apply(doc, addSeconds(t, 20));
  EXPECT_EQ(cache.activeCounts(addSeconds(t, 20 - 15)).Connections, 1);
}

// The totals are written with the poll's rows or not at all: a total that cannot be written
// undoes the rows too, so a restart can never count a recorded byte twice, and the cache keeps
// the old totals so the next poll counts those bytes once.
TEST_F(StatsTest, AFailedTotalUndoesThePoll) {
  addKey("key-a", "alpha");
  Time t = timeNow();
  poll({conn("c1", "", "a.com", 100, 0)}, t);
  ASSERT_TRUE(
      db->exec("CREATE TRIGGER refuse BEFORE UPDATE ON connection_totals BEGIN SELECT "
               "RAISE(ABORT, 'injected'); END"));
  poll({conn("c1", "", "a.com", 250, 0)}, addSeconds(t, 120));
  EXPECT_EQ(rows(), (std::vector<std::string>{"key-a a.com 100"}));
  EXPECT_EQ(cache.find("c1")->LastBytes, 100);
  ASSERT_TRUE(db->exec("DROP TRIGGER refuse"));
  poll({conn("c1", "", "a.com", 300, 0)}, addSeconds(t, 240));
  EXPECT_EQ(rows(), (std::vector<std::string>{"key-a a.com 100", "key-a a.com 200"}));
  TrafficCache restarted;
  ASSERT_TRUE(restoreTrafficCache(*db, restarted));
  EXPECT_EQ(restarted.find("c1")->LastBytes, 300);
}

// The streamed feed: snapshots in, rows out. Deltas add up per (key, domain) between flushes and
// are written only by a flush; a connection seen in one snapshot only is counted too.
TEST_F(StatsTest, StreamSnapshotsBecomeRowsAtEachFlush) {
  struct Step {
    std::vector<ClashConnection> snapshot;  // ignored when flush
    bool flush = false;
  };
  const Step kFlush{{}, true};
  struct Case {
    std::string name;
    std::vector<Step> steps;
    std::vector<std::string> rows;
  };
  const std::vector<Case> cases = {
      {"growth adds up to one row",
       {{{conn("c1", "", "a.com", 100, 0)}},
        {{conn("c1", "", "a.com", 150, 100)}},
        {{conn("c1", "", "a.com", 150, 100)}},
        {{conn("c1", "", "a.com", 400, 0)}},
        kFlush},
       {"key-a a.com 400"}},
      {"connections of one domain share a row, in order of first appearance",
       {{{conn("c1", "", "b.com", 10, 0), conn("c2", "", "a.com", 5, 0)}},
        {{conn("c2", "", "a.com", 7, 0), conn("c3", "", "b.com", 0, 30)}},
        kFlush},
       {"key-a b.com 40", "key-a a.com 7"}},
      {"a short connection between flushes is counted",
       {{{conn("c1", "", "a.com", 10, 0)}}, {{}}, {{conn("c2", "", "b.com", 20, 0)}}, {{}}, kFlush},
       {"key-a a.com 10", "key-a b.com 20"}},
      {"a falling counter records nothing and is followed from its lower value",
       {{{conn("c1", "", "a.com", 500, 0)}},
        {{conn("c1", "", "a.com", 300, 0)}},
        {{conn("c1", "", "a.com", 350, 0)}},
        kFlush},
       {"key-a a.com 550"}},
      {"each flush writes what came since the last",
       {{{conn("c1", "", "a.com", 100, 0)}},
        kFlush,
        kFlush,  // nothing new: no row
        {{conn("c1", "", "a.com", 130, 0)}},
        {{conn("c1", "", "a.com", 160, 0)}},
        kFlush},
       {"key-a a.com 100", "key-a a.com 60"}},
      {"no flush, no rows", {{{conn("c1", "", "a.com", 100, 0)}}}, {}},
      {"hostile counters are left out",
       {{{conn("c1", "", "a.com", -1, 5), conn("c2", "", "b.com", 1, 1)}}, kFlush},
       {"key-a b.com 2"}},
  };
  Time t = timeNow();
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    ASSERT_TRUE(db->exec("DELETE FROM traffic"));
    ASSERT_TRUE(db->exec("DELETE FROM connection_totals"));
    if (c.name == cases.front().name) addKey("key-a", "alpha");
    TrafficCache fresh;
    StreamCounter counter(*db, table, fresh);
    int64_t second = 0;
    for (const Step& step : c.steps) {
      Time at = addSeconds(t, ++second);
      if (step.flush) {
        ASSERT_TRUE(counter.flush(at));
        continue;
      }
      ClashConnections doc;
      doc.Connections = step.snapshot;
      counter.apply(doc, at);
    }
    EXPECT_EQ(rows(), c.rows);
  }
}

// A flush that cannot be written keeps everything pending: the next one writes it once. A
// restart after it goes on from the totals it wrote; the latest snapshot gives the live counts.
TEST_F(StatsTest, StreamFlushFailureKeepsThePendingRows) {
  addKey("key-a", "alpha");
  addKey("key-b", "beta");
  Time t = timeNow();
  logged("1", "alpha", "203.0.113.5", t);
  StreamCounter counter(*db, table, cache);
  ClashConnections doc;
  doc.Connections = {conn("c1", "203.0.113.5", "a.com", 100, 0),
                     conn("c2", "", "b.com", 50, 0)};  // nobody's: two keys, no source
  counter.apply(doc, t);
  EXPECT_EQ(counter.latest().Connections, 1);
  EXPECT_EQ(counter.latest().Users, 1);
  ASSERT_TRUE(
      db->exec("CREATE TRIGGER refuse BEFORE INSERT ON connection_totals BEGIN SELECT "
               "RAISE(ABORT, 'injected'); END"));
  EXPECT_FALSE(counter.flush(addSeconds(t, 1)));
  EXPECT_EQ(rows(), std::vector<std::string>{});
  EXPECT_EQ(counter.pendingRows(), 1u);
  ASSERT_TRUE(db->exec("DROP TRIGGER refuse"));
  doc.Connections = {conn("c1", "203.0.113.5", "a.com", 180, 0)};
  counter.apply(doc, addSeconds(t, 2));
  ASSERT_TRUE(counter.flush(addSeconds(t, 3)));
  EXPECT_EQ(rows(), std::vector<std::string>{"key-a a.com 180"});

  // Restart: a new cache from the database; the connection is counted from 180.
  TrafficCache restarted;
  ASSERT_TRUE(restoreTrafficCache(*db, restarted));
  StreamCounter after(*db, table, restarted);
  doc.Connections = {conn("c1", "203.0.113.5", "a.com", 200, 0)};
  after.apply(doc, addSeconds(t, 5));
  ASSERT_TRUE(after.flush(addSeconds(t, 6)));
  EXPECT_EQ(rows(), (std::vector<std::string>{"key-a a.com 180", "key-a a.com 20"}));
}

// Known connections are counted before new ones, yet router stamps follow the snapshot's list:
// a router gets the source of its last connection listed. An id listed twice counts once, and
// a flush with nothing new stamps nothing.
TEST_F(StatsTest, StreamStampsFollowTheListAndRepeatsCountOnce) {
  addKey("key-a", "alpha", 1, "router-1");
  addKey("key-b", "beta", 1, "router-1");  // same router
  ASSERT_TRUE(db->exec("INSERT INTO routers (id, name) VALUES ('router-1', 'r1')"));
  Time t = timeNow();
  logged("1", "alpha", "10.0.0.1", t);
  logged("2", "beta", "10.0.0.3", t);
  auto lastIP = [&] {
    std::string ip;
    (void)db->query("SELECT last_ip FROM routers WHERE id = 'router-1'", {}, [&](const SqlRow& r) {
      ip = r.isNull(0) ? "" : r.text(0);
      return false;
    });
    return ip;
  };
  StreamCounter counter(*db, table, cache);
  ClashConnections doc;
  doc.Connections = {conn("c1", "10.0.0.1", "a.com", 10, 0)};
  counter.apply(doc, t);
  doc.Connections = {conn("c3", "10.0.0.3", "b.com", 50, 0), conn("c4", "10.0.0.3", "b.com", 5, 0),
                     conn("c4", "10.0.0.3", "b.com", 8, 0), conn("c1", "10.0.0.1", "a.com", 30, 0),
                     conn("c1", "10.0.0.1", "a.com", 40, 0)};
  counter.apply(doc, addSeconds(t, 1));
  EXPECT_EQ(counter.latest().Connections, 5);
  EXPECT_EQ(counter.latest().Users, 2);
  ASSERT_TRUE(counter.flush(addSeconds(t, 2)));
  EXPECT_EQ(rows(), (std::vector<std::string>{"key-a a.com 40", "key-b b.com 58"}));
  EXPECT_EQ(lastIP(), "10.0.0.1");
  std::vector<std::string> totals;
  (void)db->query("SELECT conn_id, total FROM connection_totals ORDER BY conn_id", {},
                  [&](const SqlRow& r) {
                    totals.push_back(r.text(0) + " " + std::to_string(r.integer(1)));
                    return true;
                  });
  EXPECT_EQ(totals, (std::vector<std::string>{"c1 40", "c3 50", "c4 8"}));

  ASSERT_TRUE(db->exec("UPDATE routers SET last_ip = 'unchanged'"));
  ASSERT_TRUE(counter.flush(addSeconds(t, 3)));
  EXPECT_EQ(lastIP(), "unchanged");
}

TEST_F(StatsTest, CacheEntriesExpireAfter300Seconds) {
  addKey("key-a", "alpha");
  Time t = timeNow();
  poll({conn("c1", "", "a.com", 100, 0), conn("c2", "", "b.com", 100, 0)}, t);
  poll({conn("c2", "", "b.com", 150, 0)}, addSeconds(t, 200));
  poll({}, addSeconds(t, 301));  // c1 last written 301 s ago: dropped; c2 stays
  EXPECT_FALSE(cache.find("c1"));
  auto c2 = cache.find("c2");
  ASSERT_TRUE(c2);
  EXPECT_EQ(c2->LastBytes, 150);
  EXPECT_EQ(c2->UUID, "key-a");
}

// Unattributed connections between attributed ones, and an id listed twice in one poll: each
// delta is taken against that connection's own previous total (the earlier listing in the same
// poll comes before the cache), and the cache keeps the last total listed.
TEST_F(StatsTest, DeltasFollowEachConnectionThroughSkipsAndRepeats) {
  addKey("key-a", "alpha");
  addKey("key-b", "beta");  // two keys: a connection without a source address is not attributed
  Time t = timeNow();
  logged("1", "alpha", "10.0.0.1", t);
  poll({conn("c1", "10.0.0.1", "a.com", 100, 0), conn("u1", "", "b.com", 5, 0),
        conn("c2", "10.0.0.1", "c.com", 40, 0)},
       t);
  poll({conn("u1", "", "b.com", 9, 0), conn("c2", "10.0.0.1", "c.com", 50, 0),
        conn("c1", "10.0.0.1", "a.com", 150, 0), conn("c1", "10.0.0.1", "a.com", 180, 0)},
       addSeconds(t, 30));
  poll({conn("c1", "10.0.0.1", "a.com", 200, 0)}, addSeconds(t, 40));
  EXPECT_EQ(rows(),
            (std::vector<std::string>{"key-a a.com 100", "key-a c.com 40", "key-a c.com 10",
                                      "key-a a.com 50", "key-a a.com 30", "key-a a.com 20"}));
  EXPECT_FALSE(cache.find("u1"));
}

TEST_F(StatsTest, AttributionThroughTheConnectionTable) {
  addKey("key-a", "alpha");
  addKey("key-b", "beta");
  addKey("key-off", "gamma", 0);
  Time t = timeNow();
  logged("1", "alpha", "10.0.0.1", addSeconds(t, -10));
  logged("2", "beta", "10.0.0.2", addSeconds(t, -61));  // too old
  logged("3", "gamma", "10.0.0.3", addSeconds(t, -1));  // inactive key only
  logged("4", "", "10.0.0.4", t);                       // no name yet
  poll({conn("x1", "10.0.0.1", "a.com", 1, 0), conn("x2", "10.0.0.2", "b.com", 1, 0),
        conn("x3", "10.0.0.3", "c.com", 1, 0), conn("x4", "10.0.0.4", "d.com", 1, 0),
        conn("x5", "", "e.com", 1, 0)},
       t);
  // Two active keys: whatever the table cannot place is skipped.
  EXPECT_EQ(rows(), (std::vector<std::string>{"key-a a.com 1"}));
  EXPECT_EQ(determineUUID(*db, table, conn("y", "10.0.0.1", "", 0, 0), t), "key-a");
  EXPECT_EQ(determineUUID(*db, table, conn("y", "10.0.0.9", "", 0, 0), t), "");
}

// Addresses are compared in canonical form on both sides: an IPv6 address in any spelling, and an
// IPv4-mapped address against the dotted IPv4 the log stream records.
TEST_F(StatsTest, AttributionComparesCanonicalAddresses) {
  addKey("key-a", "alpha");
  addKey("key-b", "beta");
  addKey("key-c", "gamma");
  Time t = timeNow();
  logged("1", "alpha", "2001:db8::1", t);
  logged("2", "beta", "198.51.100.9", t);
  logged("3", "gamma", "2001:DB8:0:0:0:0:0:2", t);  // written by hand, not canonical
  poll({conn("x1", "2001:0DB8:0:0::0001", "a.com", 1, 0),
        conn("x2", "::ffff:198.51.100.9", "b.com", 1, 0), conn("x3", "2001:db8::2", "c.com", 1, 0),
        conn("x4", "2001:db8::3", "d.com", 1, 0)},
       t);
  EXPECT_EQ(rows(), (std::vector<std::string>{"key-a a.com 1", "key-b b.com 1", "key-c c.com 1"}));
  EXPECT_EQ(determineUUID(*db, table, conn("y", "2001:db8:0::1", "", 0, 0), t), "key-a");
  EXPECT_EQ(determineUUID(*db, table, conn("y", "::FFFF:198.51.100.9", "", 0, 0), t), "key-b");
}

// The per-poll index must answer as the walk over the table per connection would; where several
// entries match, any of their keys is a valid answer (the walk's order is unspecified).
TEST_F(StatsTest, IndexedAttributionEqualsTheWalk) {
  std::mt19937 rng(11);
  for (int i = 0; i < 30; ++i) {
    addKey("key-" + std::to_string(i), "r" + std::to_string(i % 20), i % 3 == 0 ? 0 : 1);
  }
  Time t = timeNow();
  for (int i = 0; i < 300; ++i) {
    logged(std::to_string(i), rng() % 10 ? "r" + std::to_string(rng() % 25) : "",
           "10.0." + std::to_string(rng() % 4) + "." + std::to_string(rng() % 30),
           addSeconds(t, -static_cast<int>(rng() % 90)));
  }
  std::vector<ClashConnection> list;
  for (int i = 0; i < 200; ++i) {
    list.push_back(conn("c" + std::to_string(i),
                        "10.0." + std::to_string(rng() % 4) + "." + std::to_string(rng() % 30),
                        "d" + std::to_string(i), 1, 0));
  }
  // Reference: every key that some walk order could give, per connection.
  std::map<std::string, std::set<std::string>> valid;
  for (const auto& c : list) {
    table.forEach([&](const std::string&, const ConnectionInfo& info) {
      if (info.SourceIP != c.Metadata.SourceIP || info.RouterName.empty()) return;
      if (!addSeconds(t, -60).before(info.LastSeen)) return;
      (void)db->query("SELECT uuid FROM users WHERE router_name = ? AND is_active = 1",
                      {info.RouterName}, [&](const SqlRow& r) {
                        valid["d" + c.ID.substr(1)].insert(r.text(0));
                        return false;
                      });
    });
  }
  poll(list, t);
  std::map<std::string, std::string> got;
  (void)db->query("SELECT domain, uuid FROM traffic", {}, [&](const SqlRow& r) {
    got[r.text(0)] = r.text(1);
    return true;
  });
  EXPECT_EQ(got.size(), valid.size());
  for (const auto& [domain, uuid] : got) {
    ASSERT_TRUE(valid.contains(domain)) << domain;
    EXPECT_TRUE(valid[domain].contains(uuid)) << domain << " " << uuid;
  }
}

TEST_F(StatsTest, RoutersKeepTheLastAddressSeen) {
  addKey("key-a", "alpha", 1, "router-1");
  addKey("key-b", "beta", 1, "router-1");  // same router
  ASSERT_TRUE(
      db->exec("INSERT INTO routers (id, name) VALUES ('router-1', 'r1'), ('router-2', 'r2')"));
  Time t = timeNow();
  logged("1", "alpha", "10.0.0.1", t);
  logged("2", "beta", "10.0.0.2", t);
  // The second connection moved no bytes; the router is stamped all the same.
  poll({conn("x1", "10.0.0.1", "a.com", 5, 0), conn("x2", "10.0.0.2", "b.com", 0, 0)}, t);
  std::string lastIP, lastSeen;
  (void)db->query("SELECT last_ip, last_seen FROM routers WHERE id = 'router-1'", {},
                  [&](const SqlRow& r) {
                    lastIP = r.text(0);
                    lastSeen = r.isNull(1) ? "" : r.text(1);
                    return false;
                  });
  EXPECT_EQ(lastIP, "10.0.0.2");
  EXPECT_EQ(lastSeen.size(), 19u);  // SQLite's CURRENT_TIMESTAMP form

  updateRouterConnection(*db, "key-a", "10.0.0.9");
  (void)db->query("SELECT last_ip FROM routers WHERE id = 'router-1'", {}, [&](const SqlRow& r) {
    lastIP = r.text(0);
    return false;
  });
  EXPECT_EQ(lastIP, "10.0.0.9");
}

// The poll against a Clash API: a good document is applied; an undecodable one changes nothing.
TEST_F(StatsTest, PollsTheClashAPI) {
  addKey("key-a", "alpha");
  std::string body =
      R"({"connections":[{"id":"c1","metadata":{"sourceIP":"","host":"example.com"},"upload":7,"download":3}]})";
  httplib::Server server;
  server.set_keep_alive_max_count(1);
  server.Get("/connections", [&](const httplib::Request&, httplib::Response& res) {
    res.set_content(body, "application/json");
  });
  int port = server.bind_to_any_port("127.0.0.1");
  std::thread th([&] { server.listen_after_bind(); });
  while (!server.is_running()) std::this_thread::sleep_for(std::chrono::milliseconds(1));
  std::string base = "http://127.0.0.1:" + std::to_string(port);

  collectClashStats(*db, table, cache, base, runtime);
  EXPECT_EQ(rows(), (std::vector<std::string>{"key-a example.com 10"}));
  body = R"({"connections":[{"id":"c1","upload":"7"}]})";
  collectClashStats(*db, table, cache, base, runtime);
  EXPECT_EQ(rows().size(), 1u);
  EXPECT_EQ(cache.size(), 1u);
  server.stop();
  th.join();
  collectClashStats(*db, table, cache, base, runtime);  // unreachable: silently nothing
  EXPECT_EQ(rows().size(), 1u);
}

// The connections document may be far larger than a panel answer (up to 256 MiB).
TEST_F(StatsTest, ConnectionsDocumentOverThePanelsLimitIsRead) {
  addKey("key-a", "alpha");
  std::string body =
      R"({"connections":[{"id":"c1","metadata":{"host":"example.com"},"upload":7,"download":3}],)"
      R"("pad":")" +
      std::string(kMaxAnswerBytes, 'x') + R"("})";
  httplib::Server server;
  server.set_keep_alive_max_count(1);
  server.Get("/connections", [&](const httplib::Request&, httplib::Response& res) {
    res.set_content(body, "application/json");
  });
  int port = server.bind_to_any_port("127.0.0.1");
  std::thread th([&] { server.listen_after_bind(); });
  while (!server.is_running()) std::this_thread::sleep_for(std::chrono::milliseconds(1));
  collectClashStats(*db, table, cache, "http://127.0.0.1:" + std::to_string(port), runtime);
  server.stop();
  th.join();
  EXPECT_EQ(rows(), (std::vector<std::string>{"key-a example.com 10"}));
}

}  // namespace
}  // namespace kerv
