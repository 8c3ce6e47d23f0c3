// Key changes: the stored rows and times, the queued events and the regeneration that follows.
#include "singbox/database_keys.h"

#include <gtest/gtest.h>

#include "singbox/test_support.h"

namespace kerv {
namespace {

using namespace testing_support;

// Returns the queued (action, payload) pairs in id order, so tests can check the order of events
// as well as their content.
std::vector<std::pair<std::string, std::string>> events(Db& db) {
  std::vector<std::pair<std::string, std::string>> out;
  EXPECT_TRUE(
      db.query("SELECT action, payload FROM sync_queue ORDER BY id", {}, [&](const SqlRow& r) {
        out.emplace_back(r.text(0), r.text(1));
        return true;
      }));
  return out;
}

// Reads the column as raw text, so the stored format itself is checked and not just the instant it
// stands for. Returning false ends the query after the first row; an unknown uuid gives an empty
// string.
std::string storedExpiry(Db& db, const std::string& uuid) {
  std::string text;
  EXPECT_TRUE(db.query("SELECT expires_at FROM users WHERE uuid = ?", {uuid}, [&](const SqlRow& r) {
    text = r.text(0);
    return false;
  }));
  return text;
}

// An unknown uuid leaves -1 and so reads as not active, the same answer as for a deactivated key.
bool isActive(Db& db, const std::string& uuid) {
  int64_t active = -1;
  EXPECT_TRUE(db.query("SELECT is_active FROM users WHERE uuid = ?", {uuid}, [&](const SqlRow& r) {
    active = r.integer(0);
    return false;
  }));
  return active == 1;
}

// The other fields are derived from the uuid, so two keys with different uuids also differ in
// router and email.
User key(const std::string& uuid, const Time& expires) {
  User u;
  u.UUID = uuid;
  u.RouterName = "router-" + uuid;
  u.ExpiresAt = expires;
  u.RouterID = "r-" + uuid;
  u.Email = uuid + "@example.com";
  return u;
}

// Changes only how the time is shown, not the instant: 12:00 UTC with an offset of 3 * 3600 reads
// as 15:00.
Time inOffset(const Time& t, int offsetSeconds) {
  Time shown = t;
  shown.OffsetSeconds = offsetSeconds;
  shown.ZoneName = "";
  return shown;
}

TEST(CreateUser, StoresQueuesAndRegenerates) {
  RegenFixture f;
  Time later = addSeconds(toUTC(timeNow()), 3600);
  ASSERT_TRUE(createUser(f.regen, key("k1", later)));
  EXPECT_TRUE(isActive(*f.db, "k1"));
  EXPECT_EQ(
      events(*f.db),
      (std::vector<std::pair<std::string, std::string>>{{"create_user", R"({"uuid":"k1"})"}}));
  EXPECT_NE(readAll(f.configPath).find("\"name\": \"router-k1\""), std::string::npos);

  // The same UUID again fails at the insert: no event, no regeneration.
  LogCapture log;
  // The capture starts after the first creation, so an empty log means this second call did not
  // get as far as logging anything.
  auto again = createUser(f.regen, key("k1", later));
  ASSERT_FALSE(again);
  EXPECT_NE(again.error().message.find("UNIQUE"), std::string::npos);
  EXPECT_EQ(events(*f.db).size(), 1u);
  EXPECT_TRUE(log.lines().empty());
}

TEST(CreateUser, ExpiryIsStoredInUTCAndExpiresAtTheRightInstant) {
  RegenFixture f;
  auto fixed = parseRFC3339("2025-06-01T15:00:00+03:00");
  ASSERT_TRUE(fixed);
  ASSERT_TRUE(createUser(f.regen, key("fixed", *fixed)));
  // 15:00 at +03:00 is 12:00 in UTC.
  EXPECT_EQ(storedExpiry(*f.db, "fixed"), "2025-06-01 12:00:00 +0000 UTC");

  // No expiry at all: the zero time, which counts as expired.
  ASSERT_TRUE(createUser(f.regen, key("zero", Time{})));
  EXPECT_EQ(storedExpiry(*f.db, "zero"), "0001-01-01 00:00:00 +0000 UTC");

  Time now = toUTC(timeNow());
  // An hour ago, written east of UTC (its wall clock reads two hours ahead): expired.
  ASSERT_TRUE(createUser(f.regen, key("past-east", inOffset(addSeconds(now, -3600), 3 * 3600))));
  // An hour ahead, written west of UTC (its wall clock reads four hours behind): still active.
  ASSERT_TRUE(createUser(f.regen, key("future-west", inOffset(addSeconds(now, 3600), -5 * 3600))));

  LogCapture log;
  ASSERT_TRUE(checkExpiredKeys(f.regen));
  // The three are "fixed", "zero" and "past-east". Comparing wall-clock readings would get both
  // offset keys wrong: the expired one reads later than now and the valid one earlier.
  EXPECT_TRUE(log.contains("Deactivated 3 expired keys"));
  EXPECT_FALSE(isActive(*f.db, "fixed"));
  EXPECT_FALSE(isActive(*f.db, "zero"));
  EXPECT_FALSE(isActive(*f.db, "past-east"));
  EXPECT_TRUE(isActive(*f.db, "future-west"));
  auto users = getActiveUsers(*f.db);
  ASSERT_TRUE(users);
  ASSERT_EQ(users->size(), 1u);
  EXPECT_EQ((*users)[0].UUID, "future-west");
}

TEST(CheckExpiredKeys, NothingExpiredDoesNothing) {
  RegenFixture f;
  ASSERT_TRUE(createUser(f.regen, key("k", addSeconds(toUTC(timeNow()), 3600))));
  LogCapture log;
  ASSERT_TRUE(checkExpiredKeys(f.regen));
  // An unchanged regeneration logs "Config unchanged, skipping reload", so an empty log also shows
  // that none was started.
  EXPECT_TRUE(log.lines().empty());
}

TEST(DeleteUser, DeactivatesQueuesAndRegenerates) {
  RegenFixture f;
  ASSERT_TRUE(createUser(f.regen, key("k1", addSeconds(toUTC(timeNow()), 3600))));
  ASSERT_TRUE(deleteUser(f.regen, f.blocks, "k1"));
  EXPECT_FALSE(isActive(*f.db, "k1"));
  // k1 was the only key, so the regenerated file has an empty user list.
  EXPECT_NE(readAll(f.configPath).find("\"users\": []"), std::string::npos);
  // An unknown key is no error and is still reported to the panel.
  LogCapture log;
  // No row changes for an unknown uuid, so the regenerated config comes out the same and the
  // reload is skipped, yet the event is still queued.
  ASSERT_TRUE(deleteUser(f.regen, f.blocks, "nobody"));
  EXPECT_TRUE(log.contains("Config unchanged, skipping reload"));
  auto ev = events(*f.db);
  ASSERT_EQ(ev.size(), 3u);
  EXPECT_EQ(ev[1], std::make_pair(std::string("delete_user"), std::string(R"({"uuid":"k1"})")));
  EXPECT_EQ(ev[2].second, R"({"uuid":"nobody"})");
}

TEST(KeyChanges, RegenerationFailureIsReturnedAfterTheChange) {
  RegenFixture f;
  // Makes the config check exit with status 1 and print "rejected", so regeneration fails at
  // validation.
  f.tools.set("check-status", "1");
  f.tools.set("check-output", "rejected");
  auto r = createUser(f.regen, key("k1", addSeconds(toUTC(timeNow()), 3600)));
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().message, "config validation failed: validation failed: rejected");
  // The row and its event are written before regeneration and are not undone when it fails. An
  // error from createUser thus does not mean that the key is absent, and a retry with the same
  // uuid would hit the UNIQUE constraint.
  EXPECT_TRUE(isActive(*f.db, "k1"));
  EXPECT_EQ(events(*f.db).size(), 1u);
}

}  // namespace
}  // namespace kerv
