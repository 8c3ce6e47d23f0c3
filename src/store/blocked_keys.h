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
#include <memory>
#include <optional>
#include <shared_mutex>
#include <string>
#include <unordered_map>
#include <vector>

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

// Key UUID to its block. Written by the block transitions below; read by the enforcer and the
// blocked-keys listing. Guarded by blockedKeysLock, which is never held across database work: its
// readers never wait behind a slow write.
extern std::unordered_map<std::string, std::unique_ptr<BlockedKey>> blockedKeys;
extern std::shared_mutex blockedKeysLock;

// Whether the key has an entry in the table.
bool isKeyBlocked(const std::string& uuid);

// The block: deactivates the entry's key only if it is still active and then stores the entry, in
// one transition. False (and nothing stored) when the key is no longer active: something revoked
// it since the caller read it, so there is nothing to block.
bool recordBlock(std::unique_ptr<BlockedKey> entry);

// The timed unblock: removes every entry whose UnblockAt lies strictly before now and reactivates
// its key, in one transition; returns the removed entries. Does not regenerate; the caller does.
std::vector<std::unique_ptr<BlockedKey>> liftExpiredBlocks(const Time& now);

// Lifts one block by hand: removes the entry and reactivates the key in one step that no other
// block transition (block, unblock, forgetBlockedKeys) interleaves with. Returns the entry's router
// name, or nullopt when the key is not blocked (nothing changes). Does not regenerate; the caller
// does.
std::optional<std::string> unblockKey(const std::string& uuid);

// Drops the block entries of keys that were revoked, and makes sure none of them is left active
// by an unblock that ran between the revoker's deactivation and this call: each listed key that
// was blocked or was lifted a moment ago is set inactive again, in one step that no unblock can
// interleave with. Call it after the deactivation has been committed (never inside an open
// transaction: it writes through its own connection) and before the revoker's regeneration.
// Keys that were never blocked cost no database work (the call may wait for a block transition in
// progress to end).
void forgetBlockedKeys(const std::vector<std::string>& uuids);

}  // namespace kerv
