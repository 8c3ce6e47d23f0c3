// The access keys (table users): the active-key readers that feed sing-box's configuration, the
// look-ups by router that attribute traffic and connections to a key, and the writes that create,
// deactivate, expire and replace keys.
//
// Every function takes the database it works on and returns SQLite's error text unchanged; none
// retries. Times are stored as UTC texts, so text comparison with datetime('now') orders them.
#pragma once

#include <cstdint>
#include <functional>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "store/database.h"
#include "support/error.h"
#include "support/timefmt.h"

namespace kerv {

// One access key.
struct User {
  std::string UUID;        // uuid
  std::string RouterName;  // router_name
  Time CreatedAt;          // created_at
  Time ExpiresAt;          // expires_at
  bool IsActive = false;   // is_active
  std::string RouterID;    // router_id
  std::string Email;       // email
  int64_t MaxIPs = 0;      // max_ips
};
// Writes a User as the next JSON value: an object with the keys uuid, router_name, created_at,
// expires_at, is_active, router_id, email, max_ips in that order; times as RFC 3339.
class JsonWriter;
void writeUserJson(JsonWriter& w, const User& u);

// The active keys whose expiry is NULL or later than the current UTC second (text comparison with
// datetime('now')). A NULL expiry reads as the zero time; rows whose created_at is NULL or whose
// times are unreadable are left out. Order: as the rows come.
Result<std::vector<User>> getActiveUsers(Db& db);
// The same keys, each handed to onUser as it is read; the record is reused from row to row, so
// onUser copies what it keeps. For callers that only pass the keys on (the key list answer).
Result<> forEachActiveUser(Db& db, const std::function<void(const User&)>& onUser);
// The number of rows in users, active or not: an upper bound of getActiveUsers' count, cheap to
// take (SQLite counts the table's pages without reading rows).
Result<int64_t> countAllUsers(Db& db);
// The number of keys with is_active = 1, expired or not.
Result<int64_t> countActiveUsers(Db& db);
// The number of keys getActiveUsers selects, counted without reading them; a row whose times
// cannot be read, which getActiveUsers leaves out, is counted.
Result<int64_t> countUnexpiredActiveUsers(Db& db);

// Inserts a new key (active, max_ips and created_at from the column defaults); its expiry is
// stored in UTC. Fails on a duplicate uuid.
Result<> insertUser(Db& db, const User& user);
// Sets one key inactive (no error when there is no such key).
Result<> deactivateUser(Db& db, const std::string& uuid);
// The same two on a leased connection, inside the caller's transaction.
Result<> insertUser(DbConn& conn, const User& user);
Result<> deactivateUser(DbConn& conn, const std::string& uuid);
// Sets inactive every active key whose expiry lies before the current UTC second; returns how
// many were changed.
Result<int64_t> deactivateExpiredUsers(Db& db);

// How a replacing key list is written: Full stores every field of each record; Short stores uuid,
// expiry, router id and email, and the other columns take their defaults (router_name NULL,
// created_at now, max_ips 4).
enum class UserRecordForm { Full, Short };
// In one transaction: every key is set inactive, then each listed key is inserted or replaced
// whole and active (its IsActive ignored), times in UTC. Returns the uuids present before that
// the list leaves out, read inside the same transaction. On failure nothing changes.
Result<std::vector<std::string>> replaceUsers(Db& db, std::span<const User> users,
                                              UserRecordForm form);

// One active key as the IP enforcer sees it: router name "" when NULL, limit 4 when NULL.
struct KeyIPLimit {
  std::string UUID;
  std::string RouterName;
  int64_t MaxIPs = 0;
};
// Every key with is_active = 1 (expired ones included) with its client limit.
Result<std::vector<KeyIPLimit>> getActiveKeyLimits(Db& db);

// The first active key (is_active = 1) of a router id; nullopt when there is none.
Result<std::optional<std::string>> activeUserOfRouterID(Db& db, const std::string& routerID);
// For each distinct name, the first active key whose router_name it is, over one connection;
// names without one are absent. A look-up that fails leaves its name out; a connection that
// cannot be leased fails the call.
Result<std::unordered_map<std::string, std::string>> activeUsersOfRouterNames(
    Db& db, std::span<const std::string> routerNames);
// Hands every active key's (router_name, uuid) to onKey in table order, rows with a NULL router
// name or uuid left out. The views are valid during the call only.
Result<> forEachActiveRouterKey(
    Db& db, const std::function<void(std::string_view router, std::string_view uuid)>& onKey);
// A key's router id; "" when the key is unknown or has none.
Result<std::string> routerIDOfUser(Db& db, std::string_view uuid);

}  // namespace kerv
