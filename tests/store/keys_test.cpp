// Key statements: the replacement of the key set and the look-ups by router.
#include "store/keys.h"

#include <gtest/gtest.h>

#include "store/test_support.h"
#include "support/temp_dir.h"

namespace kerv {
namespace {

// Three rows give the tests their starting state: a and b are active on router r1, c is inactive
// on r2, and b has a NULL max_ips. Expected values below follow from these rows plus whatever a
// test adds.
class KeysStoreTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // The assertion wraps the assignment because the next statement dereferences db. A fatal
    // failure in SetUp also makes GoogleTest skip the test body.
    ASSERT_TRUE((db = testing_support::openTestDatabase(dir_.file("agent.db"))));
    ASSERT_TRUE(db->exec(
        "INSERT INTO users (uuid, router_name, router_id, is_active, max_ips) VALUES "
        "('a', 'home', 'r1', 1, 2), ('b', 'home', 'r1', 1, NULL), ('c', 'office', 'r2', 0, 1)"));
  }
  void TearDown() override { db.reset(); }
  testing_support::TempDir dir_;
  std::unique_ptr<Db> db;
};

TEST_F(KeysStoreTest, LookUpsByRouterTakeTheFirstActiveKey) {
  std::vector<std::string> names{"home", "office", "home", "nowhere"};
  // Asking for home twice still gives one entry, and a wins over b though both are active there.
  // The inactive office key and the unknown name are absent from the map, not mapped to an empty
  // string.
  auto found = activeUsersOfRouterNames(*db, names).value();
  EXPECT_EQ(found, (std::unordered_map<std::string, std::string>{{"home", "a"}}));
  EXPECT_EQ(activeUserOfRouterID(*db, "r1").value(), "a");
  EXPECT_EQ(activeUserOfRouterID(*db, "r2").value(), std::nullopt);
  // Unlike the look-up by router ID, this one ignores is_active, so the inactive c still yields
  // r2. An unknown key gives an empty string, not an error.
  EXPECT_EQ(routerIDOfUser(*db, "c").value(), "r2");
  EXPECT_EQ(routerIDOfUser(*db, "zz").value(), "");

  auto limits = getActiveKeyLimits(*db).value();
  ASSERT_EQ(limits.size(), 2u);
  EXPECT_EQ(limits[1].MaxIPs, 4);  // NULL reads as the default
  EXPECT_EQ(countActiveUsers(*db).value(), 2);
  EXPECT_EQ(countAllUsers(*db).value(), 3);
}

TEST_F(KeysStoreTest, UnexpiredCountAgreesWithTheKeyList) {
  ASSERT_TRUE(
      db->exec("INSERT INTO users (uuid, is_active, created_at, expires_at) VALUES "
               "('past', 1, datetime('now'), datetime('now', '-1 minute')), "
               "('future', 1, datetime('now'), datetime('now', '+1 day')), "
               "('off-future', 0, datetime('now'), datetime('now', '+1 day'))"));
  // a and b never expire, "future" has not yet; "past" and the inactive rows are out.
  EXPECT_EQ(countUnexpiredActiveUsers(*db).value(), 3);
  // Ties the count to the length of the list, so changing the expiry rule in only one of the two
  // functions fails here.
  EXPECT_EQ(countUnexpiredActiveUsers(*db).value(),
            static_cast<int64_t>(getActiveUsers(*db).value().size()));
}

TEST_F(KeysStoreTest, ReplaceReturnsTheRevokedKeysInBothForms) {
  User listed;
  listed.UUID = "b";
  listed.RouterName = "den";
  listed.MaxIPs = 7;
  listed.CreatedAt = parseRFC3339("2025-01-02T03:04:05Z").value();
  listed.ExpiresAt = parseRFC3339("2099-01-01T00:00:00Z").value();
  for (UserRecordForm form : {UserRecordForm::Full, UserRecordForm::Short}) {
    auto revoked = replaceUsers(*db, std::span<const User>(&listed, 1), form);
    ASSERT_TRUE(revoked);
    // Revoked means unlisted, not just switched off: c was inactive from the start, and in the
    // second pass a is inactive too, yet both are returned each time.
    EXPECT_EQ(*revoked, (std::vector<std::string>{"a", "c"}));
    auto active = getActiveUsers(*db).value();
    ASSERT_EQ(active.size(), 1u);
    EXPECT_EQ(active[0].UUID, "b");
    // The short form leaves router_name NULL and max_ips at its default.
    EXPECT_EQ(active[0].RouterName, form == UserRecordForm::Full ? "den" : "");
    // The full pass runs first and stores 7, so reading 4 after the short pass shows that old
    // values of a listed key are not carried over.
    EXPECT_EQ(active[0].MaxIPs, form == UserRecordForm::Full ? 7 : 4);
  }
}

TEST_F(KeysStoreTest, ReplaceLeavesEveryUnlistedRowInactiveAndOtherwiseAsItWas) {
  // Rows in every state a table can hold: whatever is_active held (NULL, text, a real, 2, 0),
  // a NULL uuid and a uuid stored as a blob all end inactive (integer 0) with the rest untouched.
  ASSERT_TRUE(db->exec(
      "INSERT INTO users (uuid, is_active, email) VALUES ('d', NULL, 'x'), ('e', '1', NULL), "
      "('f', 2, 'y'), (NULL, 1, 'z'), ('g', 0.0, NULL), (x'68', 1, 'blob'), ('i', 0, 'w')"));
  // Snapshots the other rows without is_active, the one column meant to change. IS NOT keeps the
  // row with a NULL uuid, which <> would drop, and quote() makes NULL, text and blobs look
  // different.
  auto rest = [this] {
    std::vector<std::string> rows;
    EXPECT_TRUE(db->query(
        "SELECT rowid, quote(uuid), quote(router_name), quote(created_at), quote(expires_at), "
        "quote(router_id), quote(email), quote(max_ips) FROM users WHERE uuid IS NOT 'b' "
        "ORDER BY rowid",
        {}, [&rows](const SqlRow& row) {
          std::string text;
          // The bound must equal the number of selected columns.
          for (int i = 0; i < 8; ++i) text += row.text(i) + "|";
          rows.push_back(text);
          return true;
        }));
    return rows;
  };
  const auto before = rest();
  User listed;
  listed.UUID = "b";
  auto revoked = replaceUsers(*db, std::span<const User>(&listed, 1), UserRecordForm::Full);
  ASSERT_TRUE(revoked);
  // The blob x'68' comes back as the text h, while the row with a NULL uuid has no key to report
  // and is left out.
  EXPECT_EQ(*revoked, (std::vector<std::string>{"a", "c", "d", "e", "f", "g", "h", "i"}));
  EXPECT_EQ(rest(), before);
  // Starts at a value no count can have, so a callback that never runs fails the check.
  int64_t notZero = -1;
  ASSERT_TRUE(
      db->query("SELECT count(*) FROM users WHERE uuid IS NOT 'b' "
                "AND NOT (typeof(is_active) = 'integer' AND is_active = 0)",
                {}, [&notZero](const SqlRow& row) {
                  notZero = row.integer(0);
                  return false;
                }));
  EXPECT_EQ(notZero, 0);
}

}  // namespace
}  // namespace kerv
