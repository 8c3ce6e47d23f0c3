// The blocked-keys table and the block transitions that change a key's is_active along with it.
//
// The IP enforcer (tracking/enforcer.h) blocks keys and lifts blocks whose time is up, the API
// lists the table and lifts a block by hand, and every revoker of a key (a key deletion, the
// panel's key list, a batch replacement) drops the key's block with forgetBlockedKeys. The table
// sits in the store layer so that the revokers, which lie below the enforcer, reach it directly.
//
// A key that is revoked while blocked must stay revoked: once its revoker has called
// forgetBlockedKeys, no unblock, timed or manual, reactivates it.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <unordered_map>
#include <vector>

#include "store/database.h"
#include "support/error.h"
#include "support/mutex.h"
#include "support/timefmt.h"

namespace kerv {

// How long a block lasts.
inline constexpr std::chrono::seconds blockDuration{600};

// One blocked key.
struct BlockedKey {
  std::string UUID;
  std::string RouterName;
  Time BlockedAt;                // local zone
  Time UnblockAt;                // BlockedAt + blockDuration
  int64_t IPCount = 0;           // clients counted at the block (IPv4 addresses, IPv6 /64s)
  std::vector<std::string> IPs;  // the distinct source addresses seen (no defined order)
};

// The table of one agent's blocked keys (key UUID to its block) over its store, with the block
// transitions. The app makes one; the enforcer, the revokers and the API share it.
//
// Lock order: transitionMu_, then tableMu_; never the other way. The table lock is never held
// across database work, so the table's readers never wait behind a slow write.
class BlockedKeys {
 public:
  explicit BlockedKeys(Db& db) : db_(db) {}
  BlockedKeys(const BlockedKeys&) = delete;
  BlockedKeys& operator=(const BlockedKeys&) = delete;

  // Whether the key has an entry in the table.
  bool isKeyBlocked(const std::string& uuid) const EXCLUDES(tableMu_);
  // The number of entries.
  size_t size() const EXCLUDES(tableMu_);
  // Calls visit for every entry (no defined order) under the table's reader lock.
  void forEach(const std::function<void(const BlockedKey&)>& visit) const EXCLUDES(tableMu_);

  // Puts an entry in the table as it is, outside any transition and without touching the key (a
  // test plants a block this way).
  void plant(std::unique_ptr<BlockedKey> entry) EXCLUDES(tableMu_);

  // The block: deactivates the entry's key only if it is still active and then stores the entry,
  // in one transition. False (and nothing stored) when the key is no longer active: something
  // revoked it since the caller read it, so there is nothing to block.
  bool recordBlock(std::unique_ptr<BlockedKey> entry) EXCLUDES(transitionMu_, tableMu_);

  // The timed unblock: removes every entry whose UnblockAt lies strictly before now and reactivates
  // its key, in one transition; returns the removed entries. Does not regenerate; the caller does.
  std::vector<std::unique_ptr<BlockedKey>> liftExpiredBlocks(const Time& now)
      EXCLUDES(transitionMu_, tableMu_);

  // Lifts one block by hand: removes the entry and reactivates the key in one step that no other
  // block transition (block, unblock, forgetBlockedKeys) interleaves with. Returns the entry's
  // router name, or nullopt when the key is not blocked (nothing changes). Does not regenerate;
  // the caller does.
  std::optional<std::string> unblockKey(const std::string& uuid) EXCLUDES(transitionMu_, tableMu_);

  // Drops the block entries of keys that were revoked, and makes sure none of them is left active
  // by an unblock that ran between the revoker's deactivation and this call: each listed key that
  // was blocked or was lifted a moment ago is set inactive again, in one step that no unblock can
  // interleave with. Call it after the deactivation has been committed (never inside an open
  // transaction: it writes through its own connection) and before the revoker's regeneration.
  // Keys that were never blocked cost no database work (the call may wait for a block transition
  // in progress to end).
  void forgetBlockedKeys(const std::vector<std::string>& uuids) EXCLUDES(transitionMu_, tableMu_);

 private:
  Result<int64_t> setActive(const std::string& uuid, int value, bool onlyIfActive);
  void pruneRecentUnblocks(const Time& now) REQUIRES(transitionMu_);

  Db& db_;
  // The block transitions' turn-taking, held across their database write.
  Mutex transitionMu_;
  // Keys reactivated by an unblock within the last blockDuration, with the time of the unblock.
  // forgetBlockedKeys consults it to undo an unblock that ran between a revoker's deactivation and
  // its call.
  std::unordered_map<std::string, Time> recentUnblocks_ GUARDED_BY(transitionMu_);
  // Written by the block transitions; read by the enforcer and the blocked-keys listing.
  mutable SharedMutex tableMu_;
  std::unordered_map<std::string, std::unique_ptr<BlockedKey>> table_ GUARDED_BY(tableMu_);
};

}  // namespace kerv
