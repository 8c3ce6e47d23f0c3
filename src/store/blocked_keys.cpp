// The blocked-keys table blockedKeys and its block transitions.
//
// Every change of a key's is_active that depends on the table is one block transition: a block
// deactivates only a key that is still active and then stores its entry, an unblock removes an
// entry and then reactivates that key, and forgetBlockedKeys drops entries (and undoes an unblock
// that slipped in just before it). Transitions take turns on their own mutex, held across their
// database write; blockedKeysLock is taken only for the table edit inside a transition, so the
// listing and the enforcer's look-up never wait behind the database. Because transitions never
// interleave, a key revoked while blocked can never be brought back by an unblock. Regenerations,
// panel reports and logging happen after the transition, in the callers.
#include "store/blocked_keys.h"

#include <mutex>

#include "store/database.h"
#include "support/error.h"

namespace kerv {

std::unordered_map<std::string, std::unique_ptr<BlockedKey>> blockedKeys;
std::shared_mutex blockedKeysLock;

namespace {

// The block transitions' turn-taking. Lock order: Mutex, then blockedKeysLock; never the other way.
struct BlockTransitions {
  std::mutex Mutex;
  // Keys reactivated by an unblock within the last blockDuration, with the time of the unblock.
  // forgetBlockedKeys consults it to undo an unblock that ran between a revoker's deactivation and
  // its call. Guarded by Mutex.
  std::unordered_map<std::string, Time> RecentUnblocks;
};
BlockTransitions transitions;

// Sets is_active to value; the number of changed rows, or the error.
Result<int64_t> setActive(const std::string& uuid, int value, bool onlyIfActive) {
  if (!db) return fail("database is not open");
  if (onlyIfActive) {
    return db->exec("UPDATE users SET is_active = 0 WHERE uuid = ? AND is_active = 1",
                    {std::string_view(uuid)});
  }
  return db->exec("UPDATE users SET is_active = ? WHERE uuid = ?",
                  {int64_t{value}, std::string_view(uuid)});
}

// Caller holds transitions.Mutex.
void pruneRecentUnblocks(const Time& now) {
  Time cutoff = addSeconds(now, -blockDuration.count());
  std::erase_if(transitions.RecentUnblocks,
                [&](const auto& kv) { return kv.second.before(cutoff); });
}

}  // namespace

bool isKeyBlocked(const std::string& uuid) {
  std::shared_lock lock(blockedKeysLock);
  return blockedKeys.contains(uuid);
}

bool recordBlock(std::unique_ptr<BlockedKey> entry) {
  std::lock_guard transition(transitions.Mutex);
  std::string uuid = entry->UUID;
  auto changed = setActive(uuid, 0, true);
  if (changed && *changed == 0) return false;
  {
    std::unique_lock lock(blockedKeysLock);
    blockedKeys[uuid] = std::move(entry);
  }
  transitions.RecentUnblocks.erase(uuid);
  return true;
}

std::vector<std::unique_ptr<BlockedKey>> liftExpiredBlocks(const Time& now) {
  std::vector<std::unique_ptr<BlockedKey>> removed;
  std::lock_guard transition(transitions.Mutex);
  pruneRecentUnblocks(now);
  {
    std::unique_lock lock(blockedKeysLock);
    for (auto it = blockedKeys.begin(); it != blockedKeys.end();) {
      if (it->second->UnblockAt.before(now)) {
        removed.push_back(std::move(it->second));
        it = blockedKeys.erase(it);
      } else {
        ++it;
      }
    }
  }
  // Reactivated in the same transition as the removal, so a revocation cannot slip in between.
  for (const auto& e : removed) {
    (void)setActive(e->UUID, 1, false);
    transitions.RecentUnblocks[e->UUID] = now;
  }
  return removed;
}

std::optional<std::string> unblockKey(const std::string& uuid) {
  // Only the enforcer adds entries, so a key absent now is answered at once, without waiting for a
  // transition in progress.
  if (!isKeyBlocked(uuid)) return std::nullopt;
  std::lock_guard transition(transitions.Mutex);
  std::string routerName;
  {
    std::unique_lock lock(blockedKeysLock);
    auto it = blockedKeys.find(uuid);
    if (it == blockedKeys.end()) return std::nullopt;
    routerName = std::move(it->second->RouterName);
    blockedKeys.erase(it);
  }
  (void)setActive(uuid, 1, false);
  transitions.RecentUnblocks[uuid] = timeNow();
  return routerName;
}

void forgetBlockedKeys(const std::vector<std::string>& uuids) {
  std::lock_guard transition(transitions.Mutex);
  std::vector<const std::string*> deactivate;
  {
    std::unique_lock lock(blockedKeysLock);
    if (blockedKeys.empty() && transitions.RecentUnblocks.empty()) return;
    for (const auto& uuid : uuids) {
      bool wasBlocked = blockedKeys.erase(uuid) > 0;
      bool wasUnblocked = transitions.RecentUnblocks.erase(uuid) > 0;
      if (wasBlocked || wasUnblocked) deactivate.push_back(&uuid);
    }
  }
  // A blocked key is inactive already unless something reactivated it; a key unblocked a moment
  // ago may have been reactivated after its revoker deactivated it. Either way the revoker's
  // decision stands, written before the next transition can run.
  for (const std::string* uuid : deactivate) (void)setActive(*uuid, 0, false);
}

}  // namespace kerv
