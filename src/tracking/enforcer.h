// The IP enforcer and the blocked-keys table.
//
// Every 10 seconds the enforcer counts the clients that the connection table (logstream.h) shows
// per router name (each distinct IPv4 address, each IPv6 /64 network: support/netaddr.h's
// countedClient), blocks each active key whose count exceeds its max_ips for
// blockDuration (the key is set inactive, sing-box's configuration regenerated without it, the
// panel told in the background), and lifts blocks whose time is up. The API lists the table and
// lifts a block by hand (unblockKey).
//
// A key that is revoked while blocked (deleted through the API, left out of the panel's key list or
// of a batch replacement) must stay revoked: its revoker calls forgetBlockedKeys, after which no
// unblock, timed or manual, reactivates it.
#pragma once

#include <chrono>
#include <memory>
#include <optional>
#include <shared_mutex>
#include <string>
#include <unordered_map>
#include <vector>

#include "support/error.h"
#include "support/json_write.h"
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

// Key UUID to its block. Written by the enforcer (block, timed unblock), the manual unblock and
// forgetBlockedKeys; read by the enforcer and the blocked-keys listing. Guarded by blockedKeysLock,
// which is never held across database work: its readers never wait behind a slow write.
extern std::unordered_map<std::string, std::unique_ptr<BlockedKey>> blockedKeys;
extern std::shared_mutex blockedKeysLock;

// Logs "Starting IP enforcer..." and runs checkAndEnforce then unblockExpired every 10 s on a
// background thread; returns at once.
void startIPEnforcer();

// One pass of counting and blocking, at the given instant (tests pass their own clock). Database
// failures are logged ("[ENFORCER] DB error: %v") and end the pass; nothing is returned.
void checkAndEnforce(const Time& now);
void checkAndEnforce();

// Lifts every block whose UnblockAt lies strictly before now: reactivates the key and regenerates
// sing-box's configuration once for the pass.
void unblockExpired(const Time& now);
void unblockExpired();

// The blocked-keys listing: one object per entry with the keys blocked_at, ip_count, ips,
// router_name, unblock_at, uuid (times RFC 3339 without fraction, local zone).
std::vector<JsonValue> getBlockedKeysInfo();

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
//
// Defined inline over a hook that enforcer.cpp installs at start-up, because the key-change and
// sync code that calls it sits in lower library layers; without the enforcer linked in (their own
// unit tests) it does nothing, which is right since no key can be blocked then.
using ForgetBlockedKeysFn = void (*)(const std::vector<std::string>& uuids);
inline ForgetBlockedKeysFn forgetBlockedKeysHook = nullptr;
inline void forgetBlockedKeys(const std::vector<std::string>& uuids) {
  if (forgetBlockedKeysHook != nullptr) forgetBlockedKeysHook(uuids);
}

}  // namespace kerv
