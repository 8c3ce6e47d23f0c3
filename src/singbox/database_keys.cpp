// Key changes that end in a regeneration: creating a key, deactivating a key, and deactivating the
// keys whose expiry has passed. Called from API handlers and the sync worker at once; a key change
// and the panel's event describing it are stored in one transaction (the panel never hears of a
// change that was not stored; a change whose event alone cannot be queued is stored without it),
// and the regeneration coalesces overlapping calls.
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
  auto stored = db.transaction([&](DbConn& conn) -> Result<> {
    if (auto r = insertUser(conn, user); !r) return r;
    return queueEventOfChange(conn, "create_user", uuidPayload(user.UUID));
  });
  if (!stored) return stored;
  return regen.regenerate();
}

Result<> deleteUser(Regenerator& regen, BlockedKeys& blocks, const std::string& uuid) {
  Db& db = regen.db();
  // One block transition: a key deleted while blocked loses its entry, so it does not come back
  // when its block ends, and no unblock can run between the write and that.
  auto changed = blocks.changeKeySet(
      [&]() -> Result<std::vector<std::string>> {
        auto stored = db.transaction([&](DbConn& conn) -> Result<> {
          if (auto r = deactivateUser(conn, uuid); !r) return r;
          return queueEventOfChange(conn, "delete_user", uuidPayload(uuid));
        });
        if (!stored) return std::unexpected(stored.error());
        return std::vector<std::string>{uuid};
      },
      {});
  if (!changed) return std::unexpected(changed.error());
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
