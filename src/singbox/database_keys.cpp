// Key changes that end in a regeneration: creating a key, deactivating a key, and deactivating the
// keys whose expiry has passed. Called from API handlers and the sync worker at once; each
// statement is atomic by itself and the regeneration coalesces overlapping calls.
#include "singbox/database_keys.h"

#include "singbox/singbox.h"
#include "store/blocked_keys.h"
#include "support/json_write.h"
#include "support/log.h"

namespace kerv {
namespace {

// {"uuid":"<key>"} written by the JSON writer, so an odd key text still gives valid JSON.
std::string uuidPayload(const std::string& uuid) { return toJson(JsonObject{{"uuid", uuid}}); }

}  // namespace

Result<> createUser(const User& user) {
  if (!db) return fail("database not initialised");
  // Stored in UTC so that the text comparison with datetime('now') orders it correctly.
  auto inserted = db->exec(
      "INSERT INTO users (uuid, router_name, expires_at, router_id, email) VALUES (?, ?, ?, ?, ?)",
      {user.UUID, user.RouterName, toUTC(user.ExpiresAt), user.RouterID, user.Email});
  if (!inserted) return std::unexpected(inserted.error());
  (void)addToSyncQueue("create_user", uuidPayload(user.UUID));
  return regenerateSingBoxConfig();
}

Result<> deleteUser(const std::string& uuid) {
  if (!db) return fail("database not initialised");
  auto updated = db->exec("UPDATE users SET is_active = 0 WHERE uuid = ?", {uuid});
  if (!updated) return std::unexpected(updated.error());
  // A key deleted while blocked must not come back when its block ends.
  forgetBlockedKeys({uuid});
  (void)addToSyncQueue("delete_user", uuidPayload(uuid));
  return regenerateSingBoxConfig();
}

Result<> checkExpiredKeys() {
  if (!db) return fail("database not initialised");
  auto changed = db->exec(
      "UPDATE users SET is_active = 0 WHERE is_active = 1 AND expires_at IS NOT NULL "
      "AND expires_at < datetime('now')");
  if (!changed) return std::unexpected(changed.error());
  if (*changed <= 0) return {};
  logf("Deactivated {} expired keys", *changed);
  return regenerateSingBoxConfig();
}

}  // namespace kerv
