// Key changes that end in a regeneration: creating a key, deactivating a key, and deactivating the
// keys whose expiry has passed. Called from API handlers and the sync worker at once; each
// statement is atomic by itself and the regeneration coalesces overlapping calls.
#include "singbox/database_keys.h"

#include "singbox/singbox.h"
#include "store/blocked_keys.h"
#include "store/events.h"
#include "support/json_write.h"
#include "support/log.h"

namespace kerv {
namespace {

// {"uuid":"<key>"} written by the JSON writer, so an odd key text still gives valid JSON.
std::string uuidPayload(const std::string& uuid) { return toJson(JsonObject{{"uuid", uuid}}); }

}  // namespace

Result<> createUser(Regenerator& regen, const User& user) {
  Db& db = regen.db();
  // Stored in UTC so that the text comparison with datetime('now') orders it correctly.
  auto inserted = insertUser(db, user);
  if (!inserted) return inserted;
  (void)addToSyncQueue(db, "create_user", uuidPayload(user.UUID));
  return regen.regenerate();
}

Result<> deleteUser(Regenerator& regen, BlockedKeys& blocks, const std::string& uuid) {
  Db& db = regen.db();
  auto updated = deactivateUser(db, uuid);
  if (!updated) return updated;
  // A key deleted while blocked must not come back when its block ends.
  blocks.forgetBlockedKeys({uuid});
  (void)addToSyncQueue(db, "delete_user", uuidPayload(uuid));
  return regen.regenerate();
}

Result<> checkExpiredKeys(Regenerator& regen) {
  Db& db = regen.db();
  auto changed = deactivateExpiredUsers(db);
  if (!changed) return std::unexpected(changed.error());
  if (*changed <= 0) return {};
  logf("Deactivated {} expired keys", *changed);
  return regen.regenerate();
}

}  // namespace kerv
