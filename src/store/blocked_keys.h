// The blocked-keys table and the block transitions that change a key's is_active along with it.
//
// The IP enforcer (tracking/enforcer.h) blocks keys and lifts blocks whose time is up, the API
// lists the table and lifts a block by hand, and every revoker of a key (a key deletion, the
// panel's key list, a batch replacement) drops the key's block with forgetBlockedKeys. The table
// sits in the store layer so that the revokers, which lie below the enforcer, reach it directly.
//
// A key that is revoked while blocked must stay revoked: once its revoker has called
// forgetBlockedKeys (or changed the keys through changeKeySet), no unblock, timed or manual,
// reactivates it.
//
// Every transition writes the database first and changes the table only when the write committed:
// a failed write leaves the key and the table as they were and returns the error, so nothing is
// logged, listed or reported for a change that did not happen, and a lift that failed is still due
// on the next pass.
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
#include "support/periodic.h"
#include "support/timefmt.h"

namespace kerv {

// How long a block lasts.
inline constexpr std::chrono::seconds blockDuration{600};

// One blocked key.
struct BlockedKey {
  std::string UUID;
  std::string RouterName;
  Time BlockedAt;  // local zone
  Time UnblockAt;  // BlockedAt + blockDuration
  // The steady clock at the block, when the blocker read it: how long the block has lasted is
  // measured on it, so a jump of the wall clock neither shortens nor lengthens a block. Without it
  // (an entry planted by a test) the wall times decide.
  std::optional<SteadyTime> BlockedSteady;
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
  // revoked it since the caller read it, so there is nothing to block. When the write fails,
  // nothing is stored and the error is returned (the key stays active; the next pass judges it
  // again).
  Result<bool> recordBlock(std::unique_ptr<BlockedKey> entry) EXCLUDES(transitionMu_, tableMu_);

  // Whether a block is over at the given instants: more than blockDuration on the steady clock
  // since BlockedSteady when both are known, else UnblockAt strictly before now.
  static bool blockExpired(const BlockedKey& e, const Time& now,
                           std::optional<SteadyTime> steadyNow);

  // The timed unblock: removes every entry whose block is over (blockExpired) and reactivates the
  // keys in one database transaction, in one transition; returns the removed entries. When the
  // write fails, every entry stays (so the lift is due again on the next pass) and the error is
  // returned. Does not regenerate; the caller does.
  Result<std::vector<std::unique_ptr<BlockedKey>>> liftExpiredBlocks(
      const Time& now, std::optional<SteadyTime> steadyNow = std::nullopt)
      EXCLUDES(transitionMu_, tableMu_);

  // Lifts one block by hand: removes the entry and reactivates the key in one step that no other
  // block transition (block, unblock, forgetBlockedKeys) interleaves with. Returns the entry's
  // router name, or nullopt when the key is not blocked (nothing changes). When the write fails,
  // the entry stays and the error is returned. Does not regenerate; the caller does.
  Result<std::optional<std::string>> unblockKey(const std::string& uuid, const Time& now)
      EXCLUDES(transitionMu_, tableMu_);

  // A change of the key set (a full sync, a batch, a key deletion) as one block transition: write
  // runs the change in one database transaction and returns the keys it revoked. After its commit,
  // and before any other transition, the revoked keys' entries are dropped (no unblock can bring
  // them back), and so are the entries of the keys in listed, which the change made active again:
  // the list wins, and the enforcer judges those keys afresh on its next pass. Returns the dropped
  // entries of listed keys, for the caller to log. When write fails, the table is untouched and
  // the error is returned.
  Result<std::vector<std::unique_ptr<BlockedKey>>> changeKeySet(
      const std::function<Result<std::vector<std::string>>()>& write,
      const std::vector<std::string>& listed) EXCLUDES(transitionMu_, tableMu_);

  // Drops the block entries of keys that were revoked, and makes sure none of them is left active
  // by an unblock that ran between the revoker's deactivation and this call: each listed key that
  // was blocked or was lifted a moment ago is set inactive again, in one step that no unblock can
  // interleave with. Call it after the deactivation has been committed (never inside an open
  // transaction: it writes through its own connection) and before the revoker's regeneration.
  // Keys that were never blocked cost no database work (the call may wait for a block transition
  // in progress to end). When the write fails, nothing changes and the error is returned.
  Result<> forgetBlockedKeys(const std::vector<std::string>& uuids)
      EXCLUDES(transitionMu_, tableMu_);

 private:
  Result<int64_t> setActive(const std::string& uuid, int value, bool onlyIfActive);
  // Sets is_active to value for every key in uuids, in one transaction.
  Result<> setActiveAll(const std::vector<const std::string*>& uuids, int value);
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
