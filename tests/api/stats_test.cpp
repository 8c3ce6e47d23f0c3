/*
 * Calls the statistics handlers directly, without the router, and compares their JSON with exact
 * text. Each test starts with a new temporary database and fills two tables: traffic holds single
 * rows dated relative to now, traffic_monthly holds totals per key and month. Monthly figures add
 * both tables together, while the per-domain and top lists come from the single rows. Object keys
 * appear in alphabetical order, which makes whole bodies comparable as text.
 */
#include <gtest/gtest.h>

#include "api/api.h"
#include "api/test_support.h"
#include "singbox/test_support.h"
#include "store/database.h"
#include "tracking/stats_rollup.h"

namespace kerv {
namespace {

using testing_support::TempDir;

class ApiStatsTest : public ::testing::Test {
 protected:
  // A fatal failure here keeps the test body from running without a database.
  void SetUp() override { ASSERT_TRUE(agent.db); }

  // The age is an SQLite time modifier: "-3 hours" stores the moment three hours before the
  // insert. A failed assertion leaves only this helper, and the calling test goes on.
  void addRow(const std::string& uuid, const std::string& domain, int64_t bytes,
              const std::string& age = "-1 hours") {
    ASSERT_TRUE(
        agent.db->exec("INSERT INTO traffic (uuid, domain, bytes, timestamp) VALUES "
                       "(?, ?, ?, datetime('now', ?))",
                       {uuid, domain, bytes, age}));
  }
  // An empty month means the current one. The parameter hides the field of the same name, hence
  // this->month.
  void addMonthly(const std::string& uuid, int64_t bytes, std::string month = "") {
    if (month.empty()) month = this->month;
    ASSERT_TRUE(
        agent.db->exec("INSERT INTO traffic_monthly (uuid, year_month, bytes) VALUES (?, ?, ?)",
                       {uuid, month, bytes}));
  }
  // Builds the request as a handler would receive it after routing, with path parameters and query
  // already decoded.
  static ApiRequest get(std::map<std::string, std::string> params = {},
                        std::vector<std::pair<std::string, std::string>> query = {}) {
    ApiRequest r;
    r.Method = "GET";
    r.PathParams = std::move(params);
    r.Query = std::move(query);
    return r;
  }

  // The order of these fields matters: agent opens a file inside dir, so dir must be built first,
  // and it is destroyed last.
  TempDir dir;
  std::string month = monthText(timeNow());
  testing_support::TestAgent agent{dir.file("kerv.db")};
};

TEST_F(ApiStatsTest, KeySummaries) {
  // An unknown key is not an error: the answer is 200 with zeros, and an empty list is written as
  // null.
  auto empty = getKeyStatsHandler(agent.api, get({{"uuid", "nobody"}}));
  EXPECT_EQ(empty.Status, 200);
  EXPECT_EQ(empty.ContentType, kJsonContentType);
  EXPECT_EQ(empty.Body, R"({"domains":null,"download":0,"last_seen":"","upload":0})");

  addMonthly("key-a", 1000);
  // Belongs to another month and must stay out of the sum: 1000 + 200 + 30 + 4 = 1234.
  addMonthly("key-a", 50, "2000-01");
  addRow("key-a", "b.com", 200);
  addRow("key-a", "a.com", 30);
  addRow("key-a", "b.com", 4);
  addRow("key-b", "b.com", 7);
  auto stats = getKeyStatsHandler(agent.api, get({{"uuid", "key-a"}}));
  // The time depends on the clock, so it is cut out of the answer and put into the expected text.
  // The search string is 13 characters long, and a time such as "2000-01-01 00:00:00" has 19.
  std::string last = stats.Body.substr(stats.Body.find("\"last_seen\":\"") + 13, 19);
  EXPECT_EQ(stats.Body,
            R"({"domains":[{"name":"b.com","traffic":204},{"name":"a.com","traffic":30}],)"
            R"("download":1234,"last_seen":")" +
                last + R"(","upload":0})");

  EXPECT_EQ(getKeyMonthlyStatsHandler(agent.api, get({{"uuid", "key-a"}})).Body,
            R"({"total_bytes":1234,"uuid":"key-a","year_month":")" + month + "\"}");
  // Counts the single rows only, so the total is 234 and the 1000 from the monthly table is
  // absent.
  EXPECT_EQ(getUserTrafficHandler(agent.api, get({{"uuid", "key-a"}})).Body,
            R"({"stats":[{"bytes":204,"domain":"b.com","requests":2},)"
            R"({"bytes":30,"domain":"a.com","requests":1}],"total_bytes":234,"uuid":"key-a"})");
  EXPECT_EQ(getUserTrafficHandler(agent.api, get({{"uuid", "none"}})).Body,
            R"({"stats":null,"total_bytes":0,"uuid":"none"})");
}

TEST_F(ApiStatsTest, ServerAndAllKeysMonth) {
  addMonthly("key-a", 1000);
  addMonthly("key-old", 1, "2000-01");
  addRow("key-a", "a.com", 10);
  addRow("key-b", "a.com", 5);
  addRow("", "a.com", 3);
  // 1000 + 10 + 5 + 3 = 1018. The row with an empty uuid adds its bytes but is no user, which
  // leaves key-a and key-b; key-old has traffic in another month only.
  EXPECT_EQ(getServerStatsHandler(agent.api, get()).Body,
            R"({"total_bytes":1018,"total_users":2,"year_month":")" + month + "\"}");
  EXPECT_EQ(getAllKeysMonthlyStatsHandler(agent.api, get()).Body,
            R"({"stats":{"key-a":1010,"key-b":5},"year_month":")" + month + "\"}");
}

TEST_F(ApiStatsTest, DomainsOfAKeyAreGrouped) {
  addRow("key-a", "www.youtube.com", 100, "-3 hours");
  addRow("key-a", "rr1---sn.googlevideo.com", 50, "-1 hours");
  addRow("key-a", "i.ytimg.com", 25, "-2 hours");
  addRow("key-a", "example.com", 120);
  addRow("key-a", "203.0.113.7", 999);
  addRow("key-a", "", 999);
  addRow("key-a", "YouTube.com", 1);  // letter case counts
  // The three video hosts are merged into youtube.com: 100 + 50 + 25 = 175 bytes, ahead of
  // example.com with 120. The address and the empty domain are left out although their 999 bytes
  // would put them first.
  auto r = getKeyDomainsHandler(agent.api, get({{"uuid", "key-a"}}));
  ASSERT_EQ(r.Status, 200);
  // A merged entry carries the latest time of its members, here that of the googlevideo row, one
  // hour old against two and three.
  std::string newest;
  (void)agent.db->query("SELECT MAX(timestamp) FROM traffic WHERE domain LIKE '%googlevideo%'", {},
                        [&](const SqlRow& row) {
                          newest = row.text(0);
                          return false;
                        });
  // Compares just the first entry, up to and including the "}," that ends it.
  EXPECT_EQ(r.Body.substr(0, r.Body.find("},") + 2),
            R"({"domains":[{"bytes":175,"domain":"youtube.com","last_seen":")" + newest + "\"},");
  EXPECT_NE(r.Body.find(R"("domain":"example.com")"), std::string::npos);
  EXPECT_NE(r.Body.find(R"("domain":"YouTube.com")"), std::string::npos);
  EXPECT_EQ(r.Body.find("203.0.113.7"), std::string::npos);

  // Sixty domains of 100 to 159 bytes: the answer keeps the 50 largest, beginning with d59 at 159.
  for (int i = 0; i < 60; ++i) addRow("key-b", "d" + std::to_string(i) + ".com", 100 + i);
  auto many = getKeyDomainsHandler(agent.api, get({{"uuid", "key-b"}}));
  // Each entry has one "bytes" key, so counting the key counts the entries.
  size_t entries = 0;
  for (size_t p = many.Body.find("\"bytes\""); p != std::string::npos;
       p = many.Body.find("\"bytes\"", p + 1))
    ++entries;
  EXPECT_EQ(entries, 50u);
  EXPECT_TRUE(many.Body.starts_with(R"({"domains":[{"bytes":159,"domain":"d59.com")"));
  EXPECT_EQ(getKeyDomainsHandler(agent.api, get({{"uuid", "none"}})).Body, R"({"domains":null})");
}

TEST_F(ApiStatsTest, TopUsers) {
  ASSERT_TRUE(agent.db->exec("INSERT INTO routers (id, name) VALUES ('r1', 'Home <1>')"));
  ASSERT_TRUE(agent.db->exec(
      "INSERT INTO users (uuid, router_id) VALUES ('key-a', 'r1'), ('key-b', NULL)"));
  addRow("key-a", "a.com", 1, "-10 minutes");
  addRow("key-b", "a.com", 1, "-3 hours");
  addRow("ghost", "a.com", 1, "-10 minutes");  // not a key: counted, never listed
  addRow("key-b", "a.com", 100, "-3 days");

  // Equal totals come in no fixed order.
  std::string a =
      R"({"percentage":33.33333333333333,"router_name":"Home \u003c1\u003e","total_bytes":1,"uuid":"key-a"})";
  std::string b =
      R"({"percentage":33.33333333333333,"router_name":"","total_bytes":1,"uuid":"key-b"})";
  // The "30d" answer takes in the rows that are hours old but not the one from three days ago, so
  // the total is 3. Each key has 1 of 3, a third, because the ghost row counts towards the total.
  std::string body = getTopUsersHandler(agent.api, get({}, {{"period", "30d"}})).Body;
  EXPECT_TRUE(body == R"({"total_server_bytes":3,"users":[)" + a + "," + b + "]}" ||
              body == R"({"total_server_bytes":3,"users":[)" + b + "," + a + "]}")
      << body;
  // Only key-a and ghost have traffic within the hour, so key-a holds 1 of 2, or 50 percent.
  auto hour = getTopUsersHandler(agent.api, get({}, {{"period", "1h"}}));
  EXPECT_TRUE(hour.Body.starts_with(R"({"total_server_bytes":2,"users":[{"percentage":50,)"))
      << hour.Body;
  // The seven-day window adds the 100 bytes: key-b has 101 of 103, about 98.06 percent, and the
  // limit of 1 drops key-a.
  auto week = getTopUsersHandler(agent.api, get({}, {{"period", "7d"}, {"limit", "1"}}));
  EXPECT_EQ(week.Body, R"({"total_server_bytes":103,"users":[{"percentage":98.05825242718447,)"
                       R"("router_name":"","total_bytes":101,"uuid":"key-b"}]})");
  EXPECT_EQ(getTopUsersHandler(agent.api, get({}, {{"limit", "-1"}})).Status, 200);
  // An empty limit is an error just like a non-number, while leaving the parameter out is fine, as
  // the calls above do.
  for (const char* bad : {"abc", ""}) {
    auto r = getTopUsersHandler(agent.api, get({}, {{"limit", bad}}));
    EXPECT_EQ(r.Status, 500) << bad;
    EXPECT_TRUE(r.Body.starts_with(R"({"error":")"));
  }
  // The keys are still in users, but without traffic none is listed.
  ASSERT_TRUE(agent.db->exec("DELETE FROM traffic"));
  EXPECT_EQ(getTopUsersHandler(agent.api, get()).Body, R"({"total_server_bytes":0,"users":null})");
}

TEST_F(ApiStatsTest, TopDomainsAndPush) {
  // With no rows this answer is an empty object, not the null that the list answers give.
  EXPECT_EQ(getTopDomainsHandler(agent.api, get()).Body, R"({"domains":{}})");
  // The second record shows what is accepted: field names in other letter case, an empty uuid, a
  // negative byte count and no timestamp.
  ApiRequest push;
  push.Method = "POST";
  push.Body =
      R"({"stats":[{"uuid":"key-a","domain":"z.com","bytes":5,"timestamp":"2001-01-01T00:00:00Z"},)"
      R"({"UUID":"","Domain":"a.com","Bytes":-2}]})";
  auto r = pushStatsHandler(agent.api, push);
  EXPECT_EQ(r.Body, R"({"message":"Saved 2 stats records"})");
  // Ordered by domain name rather than by size, since the domains are the keys of an object.
  EXPECT_EQ(getTopDomainsHandler(agent.api, get()).Body, R"({"domains":{"a.com":-2,"z.com":5}})");
  // Rows carry the insertion time, not the pushed one.
  int64_t recent = 0;
  (void)agent.db->query(
      "SELECT COUNT(*) FROM traffic WHERE timestamp > datetime('now', '-1 minute')", {},
      [&](const SqlRow& row) {
        recent = row.integer(0);
        return false;
      });
  EXPECT_EQ(recent, 2);

  // In turn: no JSON at all, an array instead of an object, stats that is not a list, bytes given
  // as text, and an unreadable time. The last is refused even though a pushed time is never
  // stored.
  for (const char* bad : {"", "[]", R"({"stats":{}})", R"({"stats":[{"bytes":"1"}]})",
                          R"({"stats":[{"timestamp":"yesterday"}]})"}) {
    push.Body = bad;
    auto e = pushStatsHandler(agent.api, push);
    EXPECT_EQ(e.Status, 400) << bad;
    EXPECT_EQ(e.Body, R"({"error":"Invalid request"})");
  }
  // A JSON null is accepted as a push without records, unlike the empty body above.
  push.Body = "null";
  EXPECT_EQ(pushStatsHandler(agent.api, push).Body, R"({"message":"Saved 0 stats records"})");
}

}  // namespace
}  // namespace kerv
