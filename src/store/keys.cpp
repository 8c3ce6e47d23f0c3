// The access keys' statements. The hot readers (the active-key list behind every regeneration and
// the router scan behind every traffic poll) read column views straight into reused records.
#include "store/keys.h"

#include <unordered_set>

#include "support/json_write.h"

namespace kerv {

// Reads and writes the access keys, as single SQL statements or, for the full replacement, as one
// transaction. Readers pass a row callback to the query; it copies what it needs while the row is
// current and returns true to go on or false to stop. The list and the count of unexpired keys
// share one WHERE clause, so they select the same rows, while the other active-key readers test
// only is_active and still see an expired key until deactivateExpiredUsers clears its flag.
// Inserts and deactivations exist for a database and for a leased connection, both on the same SQL
// text.
void writeUserJson(JsonWriter& w, const User& u) {
  w.beginObject();
  w.member("uuid", u.UUID);
  w.member("router_name", u.RouterName);
  w.member("created_at", u.CreatedAt);
  w.member("expires_at", u.ExpiresAt);
  w.member("is_active", u.IsActive);
  w.member("router_id", u.RouterID);
  w.member("email", u.Email);
  w.member("max_ips", u.MaxIPs);
  w.endObject();
}

namespace {

// The first column of a single-value query; 0 when it yields no row or NULL.
Result<int64_t> countOf(Db& db, std::string_view sql) {
  int64_t count = 0;
  auto r = db.query(sql, {}, [&](const SqlRow& row) {
    if (!row.isNull(0)) count = row.integer(0);
    return false;
  });
  if (!r) return std::unexpected(r.error());
  return count;
}

// Drops the row count and keeps only success or the error, so a statement that matched no row
// counts as success.
Result<> done(const Result<int64_t>& r) {
  if (!r) return std::unexpected(r.error());
  return {};
}

}  // namespace

// A macro so that the text joins the neighbouring string literals. The subselect does not depend
// on the row, so SQLite evaluates it once per run and compares every row with the same second. A
// key expiring in exactly that second is already out, because the comparison is strict.
#define KERV_ACTIVE_USERS_WHERE \
  "WHERE is_active = 1 AND (expires_at IS NULL OR expires_at > (SELECT datetime('now')))"

Result<int64_t> countAllUsers(Db& db) { return countOf(db, "SELECT count(*) FROM users"); }

Result<int64_t> countActiveUsers(Db& db) {
  return countOf(db, "SELECT COUNT(*) FROM users WHERE is_active = 1");
}

Result<int64_t> countUnexpiredActiveUsers(Db& db) {
  return countOf(db, "SELECT COUNT(*) FROM users " KERV_ACTIVE_USERS_WHERE);
}

Result<> forEachActiveUser(Db& db, const std::function<void(const User&)>& onUser) {
  User u;             // reused: its texts keep their capacity from row to row
  u.IsActive = true;  // the WHERE clause admits only is_active = 1
  return db.query(
      "SELECT uuid, COALESCE(router_name, ''), created_at, expires_at, is_active, "
      "COALESCE(router_id, ''), COALESCE(email, ''), COALESCE(max_ips, 4) "
      "FROM users " KERV_ACTIVE_USERS_WHERE,
      {}, [&](const SqlRow& row) {
        // Rows that cannot be read into a User are left out, as the callers expect.
        if (row.isNull(0)) return true;
        auto created = row.time(2);
        if (!created) return true;
        // The record still holds the previous row's expiry, so it is reset first; otherwise a key
        // with a NULL expiry would inherit the date of the key before it.
        u.ExpiresAt = Time{};
        if (!row.isNull(3)) {
          auto expires = row.time(3);
          if (!expires) return true;
          u.ExpiresAt = *expires;
        }
        auto maxIPs = integerColumn(row, 7);
        if (!maxIPs) return true;
        // The texts are copied only after every check has passed, so onUser is never handed a mix
        // of two rows.
        u.UUID.assign(row.textView(0));
        u.RouterName.assign(row.textView(1));
        u.CreatedAt = *created;
        u.RouterID.assign(row.textView(5));
        u.Email.assign(row.textView(6));
        u.MaxIPs = *maxIPs;
        onUser(u);
        return true;
      });
}

Result<std::vector<User>> getActiveUsers(Db& db) {
  std::vector<User> users;
  // push_back stores a copy, which is needed because u is overwritten by the next row.
  auto r = forEachActiveUser(db, [&](const User& u) { users.push_back(u); });
  if (!r) return std::unexpected(r.error());
  return users;
}

namespace {

// Names five columns only: the CreatedAt, IsActive and MaxIPs of the passed User are not stored,
// and the column defaults apply instead.
constexpr std::string_view kInsertUser =
    "INSERT INTO users (uuid, router_name, expires_at, router_id, email) VALUES (?, ?, ?, ?, ?)";
constexpr std::string_view kDeactivateUser = "UPDATE users SET is_active = 0 WHERE uuid = ?";

}  // namespace

Result<> insertUser(Db& db, const User& user) {
  return done(db.exec(
      kInsertUser, {user.UUID, user.RouterName, toUTC(user.ExpiresAt), user.RouterID, user.Email}));
}

Result<> insertUser(DbConn& conn, const User& user) {
  return done(conn.exec(
      kInsertUser, {user.UUID, user.RouterName, toUTC(user.ExpiresAt), user.RouterID, user.Email}));
}

Result<> deactivateUser(Db& db, const std::string& uuid) {
  return done(db.exec(kDeactivateUser, {uuid}));
}

Result<> deactivateUser(DbConn& conn, const std::string& uuid) {
  return done(conn.exec(kDeactivateUser, {uuid}));
}

Result<int64_t> deactivateExpiredUsers(Db& db) {
  // Because only rows with is_active = 1 match, the returned count covers keys switched off by
  // this run and not those already inactive. A key expiring in the current second is left for a
  // later run.
  return db.exec(
      "UPDATE users SET is_active = 0 WHERE is_active = 1 AND expires_at IS NOT NULL "
      "AND expires_at < datetime('now')");
}

Result<std::vector<std::string>> replaceUsers(Db& db, std::span<const User> users,
                                              UserRecordForm form) {
  // Holds views into the uuids of users, not copies, so the caller's records must stay unchanged
  // until the transaction has ended.
  std::unordered_set<std::string_view> listed;
  listed.reserve(users.size());
  for (const auto& u : users) listed.insert(u.UUID);
  std::vector<std::string> revoked;
  auto applied = db.transaction([&](DbConn& conn) -> Result<> {
    // Starts each run of the body with an empty list, so nothing collected by an earlier run could
    // reach the result.
    revoked.clear();
    // Every row ends inactive unless the list replaces it. Only the rows the list leaves out and
    // that hold anything but the integer 0 are written: rewriting all of them first would cost a
    // pass over the whole table that the replacing rows undo at once.
    std::vector<int64_t> toDeactivate;
    // The third column is 1 only for a stored integer 0; a NULL or a text in is_active gives 0 and
    // so counts as needing the write. Rows are picked by rowid because a row with a NULL uuid must
    // be switched off too.
    auto read =
        conn.query("SELECT rowid, uuid, typeof(is_active) = 'integer' AND is_active = 0 FROM users",
                   {}, [&](const SqlRow& row) {
                     bool keep = !row.isNull(1) && listed.contains(row.textView(1));
                     // Inactive keys are reported as well. With A and C active, B inactive and a
                     // list of A and D, revoked becomes B and C, toDeactivate holds only C, A is
                     // replaced and D is inserted.
                     if (!row.isNull(1) && !keep) revoked.push_back(row.text(1));
                     if (!keep && row.integer(2) == 0) toDeactivate.push_back(row.integer(0));
                     return true;
                   });
    if (!read) return read;
    // The updates wait until the scan is over, since SQLite leaves it undefined what a running
    // SELECT sees of rows changed in its own table.
    for (int64_t rowid : toDeactivate) {
      if (auto off = conn.exec("UPDATE users SET is_active = 0 WHERE rowid = ?", {rowid}); !off) {
        return std::unexpected(off.error());
      }
    }
    // OR REPLACE deletes the row with the same uuid and inserts a new one, so columns not named
    // here fall back to their defaults instead of keeping old values. If the list names a uuid
    // twice, the later record wins.
    for (const auto& u : users) {
      auto ok = form == UserRecordForm::Full
                    ? conn.exec(
                          "INSERT OR REPLACE INTO users (uuid, router_name, created_at, "
                          "expires_at, is_active, router_id, email, max_ips) "
                          "VALUES (?, ?, ?, ?, 1, ?, ?, ?)",
                          {u.UUID, u.RouterName, toUTC(u.CreatedAt), toUTC(u.ExpiresAt), u.RouterID,
                           u.Email, u.MaxIPs})
                    : conn.exec(
                          "INSERT OR REPLACE INTO users (uuid, expires_at, is_active, "
                          "router_id, email) VALUES (?, ?, 1, ?, ?)",
                          {u.UUID, toUTC(u.ExpiresAt), u.RouterID, u.Email});
      if (!ok) return std::unexpected(ok.error());
    }
    return {};
  });
  if (!applied) return std::unexpected(applied.error());
  return revoked;
}

Result<std::vector<KeyIPLimit>> getActiveKeyLimits(Db& db) {
  std::vector<KeyIPLimit> keys;
  // Expiry is not tested here, so a key keeps its limit until its flag is cleared.
  auto r = db.query(
      "SELECT uuid, COALESCE(router_name,''), COALESCE(max_ips, 4) FROM users WHERE is_active = 1",
      {}, [&](const SqlRow& row) {
        if (row.isNull(0)) return true;
        keys.push_back({row.text(0), row.text(1), row.integer(2)});
        return true;
      });
  if (!r) return std::unexpected(r.error());
  return keys;
}

Result<std::optional<std::string>> activeUserOfRouterID(Db& db, const std::string& routerID) {
  std::optional<std::string> uuid;
  // The callback stops after one row and the statement has no ORDER BY, so with several active
  // keys on one router id SQLite's scan order decides which is returned.
  auto r = db.query("SELECT uuid FROM users WHERE router_id = ? AND is_active = 1", {routerID},
                    [&](const SqlRow& row) {
                      if (!row.isNull(0)) uuid = row.text(0);
                      return false;
                    });
  if (!r) return std::unexpected(r.error());
  return uuid;
}

Result<std::unordered_map<std::string, std::string>> activeUsersOfRouterNames(
    Db& db, std::span<const std::string> routerNames) {
  std::unordered_map<std::string, std::string> found;
  // Returns before leasing, so an empty request neither takes a connection nor fails for want of
  // one.
  if (routerNames.empty()) return found;
  auto conn = db.lease();
  if (!conn) return std::unexpected(conn.error());
  std::unordered_set<std::string_view> asked;
  for (const std::string& name : routerNames) {
    // Runs one query per distinct name: a, b, a costs two. The views in asked point into
    // routerNames, which outlives the loop.
    if (!asked.insert(name).second) continue;
    // A router whose keys cannot be read is left out of the answer (ignored by design).
    (void)conn->query("SELECT uuid FROM users WHERE router_name = ? AND is_active = 1",
                      {std::string_view(name)}, [&](const SqlRow& row) {
                        if (!row.isNull(0)) found.emplace(name, row.text(0));
                        return false;
                      });
  }
  return found;
}

Result<> forEachActiveRouterKey(
    Db& db, const std::function<void(std::string_view router, std::string_view uuid)>& onKey) {
  return db.query("SELECT router_name, uuid FROM users WHERE is_active = 1", {},
                  [&](const SqlRow& row) {
                    if (row.isNull(0) || row.isNull(1)) return true;
                    onKey(row.textView(0), row.textView(1));
                    return true;
                  });
}

Result<std::string> routerIDOfUser(Db& db, std::string_view uuid) {
  // There is no is_active condition, so the router of a deactivated key can still be found.
  std::string routerID;
  auto r = db.query("SELECT router_id FROM users WHERE uuid = ?", {uuid}, [&](const SqlRow& row) {
    if (!row.isNull(0)) routerID = row.text(0);
    return false;
  });
  if (!r) return std::unexpected(r.error());
  return routerID;
}

}  // namespace kerv
