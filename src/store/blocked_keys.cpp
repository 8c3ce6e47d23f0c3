// The blocked-keys table and its block transitions.
//
// Every change of a key's is_active that depends on the table is one block transition: a block
// deactivates only a key that is still active and then stores its entry, an unblock removes an
// entry and then reactivates that key, and forgetBlockedKeys drops entries (and undoes an unblock
// that slipped in just before it). Transitions take turns on their own mutex, held across their
// database write; the table's lock is taken only for the table edit inside a transition, so the
// listing and the enforcer's look-up never wait behind the database. Because transitions never
// interleave, a key revoked while blocked can never be brought back by an unblock. Regenerations,
// panel reports and logging happen after the transition, in the callers.
#include "store/blocked_keys.h"

#include "store/database.h"
#include "support/error.h"

namespace kerv {

// Sets is_active to value; the number of changed rows, or the error.
Result<int64_t> BlockedKeys::setActive(const std::string& uuid, int value, bool onlyIfActive) {
  if (onlyIfActive) {
    return db_.exec("UPDATE users SET is_active = 0 WHERE uuid = ? AND is_active = 1",
                    {std::string_view(uuid)});
  }
  return db_.exec("UPDATE users SET is_active = ? WHERE uuid = ?",
                  {int64_t{value}, std::string_view(uuid)});
}

void BlockedKeys::pruneRecentUnblocks(const Time& now) {
  Time cutoff = addSeconds(now, -blockDuration.count());
  std::erase_if(recentUnblocks_, [&](const auto& kv) { return kv.second.before(cutoff); });
}

bool BlockedKeys::isKeyBlocked(const std::string& uuid) const {
  ReaderLock lock(tableMu_);
  return table_.contains(uuid);
}

size_t BlockedKeys::size() const {
  ReaderLock lock(tableMu_);
  return table_.size();
}

void BlockedKeys::forEach(const std::function<void(const BlockedKey&)>& visit) const {
  ReaderLock lock(tableMu_);
  for (const auto& [uuid, e] : table_) visit(*e);
}

void BlockedKeys::plant(std::unique_ptr<BlockedKey> entry) {
  WriterLock lock(tableMu_);
  std::string uuid = entry->UUID;
  table_[uuid] = std::move(entry);
}

bool BlockedKeys::recordBlock(std::unique_ptr<BlockedKey> entry) {
  MutexLock transition(transitionMu_);
  std::string uuid = entry->UUID;
  auto changed = setActive(uuid, 0, true);
  if (changed && *changed == 0) return false;
  {
    WriterLock lock(tableMu_);
    table_[uuid] = std::move(entry);
  }
  recentUnblocks_.erase(uuid);
  return true;
}

std::vector<std::unique_ptr<BlockedKey>> BlockedKeys::liftExpiredBlocks(const Time& now) {
  std::vector<std::unique_ptr<BlockedKey>> removed;
  MutexLock transition(transitionMu_);
  pruneRecentUnblocks(now);
  {
    WriterLock lock(tableMu_);
    for (auto it = table_.begin(); it != table_.end();) {
      if (it->second->UnblockAt.before(now)) {
        removed.push_back(std::move(it->second));
        it = table_.erase(it);
      } else {
        ++it;
      }
    }
  }
  // Reactivated in the same transition as the removal, so a revocation cannot slip in between.
  for (const auto& e : removed) {
    (void)setActive(e->UUID, 1, false);
    recentUnblocks_[e->UUID] = now;
  }
  return removed;
}

std::optional<std::string> BlockedKeys::unblockKey(const std::string& uuid) {
  // Only the enforcer adds entries, so a key absent now is answered at once, without waiting for a
  // transition in progress.
  if (!isKeyBlocked(uuid)) return std::nullopt;
  MutexLock transition(transitionMu_);
  std::string routerName;
  {
    WriterLock lock(tableMu_);
    auto it = table_.find(uuid);
    if (it == table_.end()) return std::nullopt;
    routerName = std::move(it->second->RouterName);
    table_.erase(it);
  }
  (void)setActive(uuid, 1, false);
  recentUnblocks_[uuid] = timeNow();
  return routerName;
}

void BlockedKeys::forgetBlockedKeys(const std::vector<std::string>& uuids) {
  MutexLock transition(transitionMu_);
  std::vector<const std::string*> deactivate;
  {
    WriterLock lock(tableMu_);
    if (table_.empty() && recentUnblocks_.empty()) return;
    for (const auto& uuid : uuids) {
      bool wasBlocked = table_.erase(uuid) > 0;
      bool wasUnblocked = recentUnblocks_.erase(uuid) > 0;
      if (wasBlocked || wasUnblocked) deactivate.push_back(&uuid);
    }
  }
  // A blocked key is inactive already unless something reactivated it; a key unblocked a moment
  // ago may have been reactivated after its revoker deactivated it. Either way the revoker's
  // decision stands, written before the next transition can run.
  for (const std::string* uuid : deactivate) (void)setActive(*uuid, 0, false);
}

}  // namespace kerv
