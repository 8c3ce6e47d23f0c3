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
//
// A transition's database write decides: an unblock takes its entries out of the table before the
// write (so the listing never waits behind it) and puts them back when the write fails; a block
// and a change of the key set edit the table only after their commit.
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

Result<> BlockedKeys::setActiveAll(const std::vector<const std::string*>& uuids, int value) {
  if (uuids.empty()) return {};
  return db_.transaction([&](DbConn& conn) -> Result<> {
    for (const std::string* uuid : uuids) {
      auto r = conn.exec("UPDATE users SET is_active = ? WHERE uuid = ?",
                         {int64_t{value}, std::string_view(*uuid)});
      if (!r) return std::unexpected(r.error());
    }
    return {};
  });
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

bool BlockedKeys::blockExpired(const BlockedKey& e, const Time& now,
                               std::optional<SteadyTime> steadyNow) {
  if (e.BlockedSteady && steadyNow) return *steadyNow - *e.BlockedSteady > blockDuration;
  return e.UnblockAt.before(now);
}

Result<bool> BlockedKeys::recordBlock(std::unique_ptr<BlockedKey> entry) {
  MutexLock transition(transitionMu_);
  std::string uuid = entry->UUID;
  auto changed = setActive(uuid, 0, true);
  if (!changed) return std::unexpected(changed.error());
  if (*changed == 0) return false;
  {
    WriterLock lock(tableMu_);
    table_[uuid] = std::move(entry);
  }
  recentUnblocks_.erase(uuid);
  return true;
}

Result<std::vector<std::unique_ptr<BlockedKey>>> BlockedKeys::liftExpiredBlocks(
    const Time& now, std::optional<SteadyTime> steadyNow) {
  std::vector<std::unique_ptr<BlockedKey>> removed;
  MutexLock transition(transitionMu_);
  pruneRecentUnblocks(now);
  {
    WriterLock lock(tableMu_);
    for (auto it = table_.begin(); it != table_.end();) {
      if (blockExpired(*it->second, now, steadyNow)) {
        removed.push_back(std::move(it->second));
        it = table_.erase(it);
      } else {
        ++it;
      }
    }
  }
  if (removed.empty()) return removed;
  // Reactivated in the same transition as the removal, so a revocation cannot slip in between; all
  // keys or none, so a failure leaves every lift due for the next pass.
  std::vector<const std::string*> uuids;
  for (const auto& e : removed) uuids.push_back(&e->UUID);
  if (auto r = setActiveAll(uuids, 1); !r) {
    WriterLock lock(tableMu_);
    for (auto& e : removed) {
      std::string uuid = e->UUID;
      table_[uuid] = std::move(e);
    }
    return std::unexpected(r.error());
  }
  for (const auto& e : removed) recentUnblocks_[e->UUID] = now;
  return removed;
}

Result<std::optional<std::string>> BlockedKeys::unblockKey(const std::string& uuid,
                                                           const Time& now) {
  // Only the enforcer adds entries, so a key absent now is answered at once, without waiting for a
  // transition in progress.
  if (!isKeyBlocked(uuid)) return std::nullopt;
  MutexLock transition(transitionMu_);
  std::unique_ptr<BlockedKey> entry;
  {
    WriterLock lock(tableMu_);
    auto it = table_.find(uuid);
    if (it == table_.end()) return std::nullopt;
    entry = std::move(it->second);
    table_.erase(it);
  }
  if (auto r = setActive(uuid, 1, false); !r) {
    WriterLock lock(tableMu_);
    table_[uuid] = std::move(entry);
    return std::unexpected(r.error());
  }
  recentUnblocks_[uuid] = now;
  return std::move(entry->RouterName);
}

Result<std::vector<std::unique_ptr<BlockedKey>>> BlockedKeys::changeKeySet(
    const std::function<Result<std::vector<std::string>>()>& write,
    const std::vector<std::string>& listed) {
  MutexLock transition(transitionMu_);
  auto revoked = write();
  if (!revoked) return std::unexpected(revoked.error());
  std::vector<std::unique_ptr<BlockedKey>> reactivated;
  WriterLock lock(tableMu_);
  for (const auto& uuid : *revoked) {
    table_.erase(uuid);
    recentUnblocks_.erase(uuid);
  }
  for (const auto& uuid : listed) {
    auto it = table_.find(uuid);
    if (it == table_.end()) continue;
    reactivated.push_back(std::move(it->second));
    table_.erase(it);
  }
  return reactivated;
}

Result<> BlockedKeys::forgetBlockedKeys(const std::vector<std::string>& uuids) {
  MutexLock transition(transitionMu_);
  std::vector<const std::string*> deactivate;
  {
    ReaderLock lock(tableMu_);
    if (table_.empty() && recentUnblocks_.empty()) return {};
    for (const auto& uuid : uuids) {
      if (table_.contains(uuid) || recentUnblocks_.contains(uuid)) deactivate.push_back(&uuid);
    }
  }
  // A blocked key is inactive already unless something reactivated it; a key unblocked a moment
  // ago may have been reactivated after its revoker deactivated it. Either way the revoker's
  // decision stands, written before the next transition can run; the entries go only once it is.
  if (auto r = setActiveAll(deactivate, 0); !r) return r;
  WriterLock lock(tableMu_);
  for (const std::string* uuid : deactivate) {
    table_.erase(*uuid);
    recentUnblocks_.erase(*uuid);
  }
  return {};
}

}  // namespace kerv
