// The IP enforcer and the blocked-keys table blockedKeys.
//
// blockedKeys maps a key's UUID to its block. The enforcer's 10 s pass writes it (blocks, timed
// unblocks), the API's manual unblock and forgetBlockedKeys remove entries, and the API lists it.
//
// Every change of a key's is_active that depends on the table is one block transition: a block
// deactivates only a key that is still active and then stores its entry, an unblock removes an
// entry and then reactivates that key, and forgetBlockedKeys drops entries (and undoes an unblock
// that slipped in just before it). Transitions take turns on their own mutex, held across their
// database write; blockedKeysLock is taken only for the table edit inside a transition, so the
// listing and the enforcer's look-up never wait behind the database. Because transitions never
// interleave, a key revoked while blocked can never be brought back by an unblock. Regenerations,
// panel reports and logging happen after the transition.
#include "tracking/enforcer.h"

#include <mutex>
#include <thread>
#include <unordered_set>

#include "singbox/singbox.h"
#include "store/database.h"
#include "support/liveness.h"
#include "support/log.h"
#include "support/netaddr.h"
#include "sync/panel.h"
#include "tracking/logstream.h"

namespace kerv {

std::unordered_map<std::string, std::unique_ptr<BlockedKey>> blockedKeys;
std::shared_mutex blockedKeysLock;

namespace {

constexpr auto kEnforcerPeriod = std::chrono::seconds(10);

// The block transitions' turn-taking. Lock order: Mutex, then blockedKeysLock; never the other way.
struct BlockTransitions {
  std::mutex Mutex;
  // Keys reactivated by an unblock within the last blockDuration, with the time of the unblock.
  // forgetBlockedKeys consults it to undo an unblock that ran between a revoker's deactivation and
  // its call. Guarded by Mutex.
  std::unordered_map<std::string, Time> RecentUnblocks;
};
BlockTransitions transitions;

// One active key as read for a check.
struct keyInfo {
  std::string UUID;
  std::string RouterName;
  int64_t MaxIPs = 4;
};

std::string shortUUID(const std::string& uuid) { return uuid.substr(0, 8); }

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

void forgetBlockedKeysNow(const std::vector<std::string>& uuids) {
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

// Installed before main runs, so every caller of forgetBlockedKeys reaches it once the enforcer is
// linked into the program.
const bool forgetHookInstalled = [] {
  forgetBlockedKeysHook = &forgetBlockedKeysNow;
  return true;
}();

}  // namespace

void checkAndEnforce(const Time& now) {
  // Per router name: its distinct source addresses, and the clients they count as (an IPv4
  // address each, an IPv6 /64 network each).
  struct RouterClients {
    std::vector<std::string> Addresses;
    int64_t Count = 0;
  };
  std::unordered_map<std::string, RouterClients> byRouter;
  {
    std::unordered_map<std::string, std::unordered_set<std::string>> sets;
    std::shared_lock lock(streamConnectionsLock);
    for (const auto& [id, info] : streamConnections) {
      if (info.RouterName.empty() || info.SourceIP.empty()) continue;
      sets[info.RouterName].insert(info.SourceIP);
    }
    lock.unlock();
    for (auto& [router, set] : sets) {
      std::unordered_set<std::string> clients;
      for (const auto& address : set) clients.insert(countedClient(address));
      byRouter[router] = {std::vector<std::string>(set.begin(), set.end()),
                          static_cast<int64_t>(clients.size())};
    }
  }

  std::vector<keyInfo> keys;
  Result<> read = db ? db->query(
                           "SELECT uuid, COALESCE(router_name,''), COALESCE(max_ips, 4) FROM users "
                           "WHERE is_active = 1",
                           {},
                           [&](const SqlRow& row) {
                             if (row.isNull(0)) return true;
                             keys.push_back({row.text(0), row.text(1), row.integer(2)});
                             return true;
                           })
                     : fail("database is not open");
  if (!read) {
    logf("[ENFORCER] DB error: {}", read.error().message);
    return;
  }

  for (const auto& key : keys) {
    if (key.RouterName.empty()) continue;
    auto found = byRouter.find(key.RouterName);
    int64_t count = found == byRouter.end() ? 0 : found->second.Count;
    if (count <= key.MaxIPs) continue;
    {
      std::shared_lock lock(blockedKeysLock);
      if (blockedKeys.contains(key.UUID)) continue;
    }
    // A negative limit blocks a key that has no address at all.
    static const std::vector<std::string> kNoAddresses;
    const std::vector<std::string>& ips =
        found == byRouter.end() ? kNoAddresses : found->second.Addresses;

    auto entry = std::make_unique<BlockedKey>();
    entry->UUID = key.UUID;
    entry->RouterName = key.RouterName;
    entry->BlockedAt = now;
    entry->UnblockAt = addSeconds(now, blockDuration.count());
    entry->IPCount = count;
    entry->IPs = ips;
    Time unblockAt = entry->UnblockAt;
    {
      std::lock_guard transition(transitions.Mutex);
      // The key was read as active at the start of the pass; when something revoked it since,
      // there is nothing to block, and an entry would only let the unblock revive it.
      auto changed = setActive(key.UUID, 0, true);
      if (changed && *changed == 0) continue;
      {
        std::unique_lock lock(blockedKeysLock);
        blockedKeys[key.UUID] = std::move(entry);
      }
      transitions.RecentUnblocks.erase(key.UUID);
    }
    logf("[ENFORCER] BLOCKING {} ({}): {} IPs (max {}) \u2014 {}", key.RouterName,
         shortUUID(key.UUID), count, key.MaxIPs, formatList(ips));

    if (auto r = regenerateSingBoxConfig(); !r) {
      logf("[ENFORCER] Failed to regenerate config: {}", r.error().message);
    }
    std::thread(reportViolation, key.UUID, key.RouterName, count, ips, unblockAt).detach();
  }
}

void checkAndEnforce() { checkAndEnforce(timeNow()); }

void unblockExpired(const Time& now) {
  std::vector<std::unique_ptr<BlockedKey>> removed;
  {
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
  }
  if (removed.empty()) return;
  for (const auto& e : removed) {
    logf("[ENFORCER] UNBLOCKING {} ({}) after timeout", e->RouterName, shortUUID(e->UUID));
  }
  if (auto r = regenerateSingBoxConfig(); !r) {
    logf("[ENFORCER] Failed to regenerate config after unblock: {}", r.error().message);
  }
}

void unblockExpired() { unblockExpired(timeNow()); }

std::optional<std::string> unblockKey(const std::string& uuid) {
  {
    // Only the enforcer adds entries, so a key absent now is answered at once, without waiting
    // for a transition in progress.
    std::shared_lock lock(blockedKeysLock);
    if (!blockedKeys.contains(uuid)) return std::nullopt;
  }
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

std::vector<JsonValue> getBlockedKeysInfo() {
  std::vector<JsonValue> out;
  std::shared_lock lock(blockedKeysLock);
  out.reserve(blockedKeys.size());
  for (const auto& [uuid, e] : blockedKeys) {
    JsonArray ips;
    for (const auto& ip : e->IPs) ips.emplace_back(ip);
    out.emplace_back(JsonObject{
        {"blocked_at", formatRFC3339Seconds(toLocal(e->BlockedAt))},
        {"ip_count", e->IPCount},
        {"ips", std::move(ips)},
        {"router_name", e->RouterName},
        {"unblock_at", formatRFC3339Seconds(toLocal(e->UnblockAt))},
        {"uuid", e->UUID},
    });
  }
  return out;
}

void startIPEnforcer() {
  logLine("Starting IP enforcer...");
  registerWorker("IP enforcer", kEnforcerPeriod + kWorkerStallMargin);
  std::thread([] {
    auto next = std::chrono::steady_clock::now() + kEnforcerPeriod;
    for (;;) {
      std::this_thread::sleep_until(next);
      checkAndEnforce();
      unblockExpired();
      reportAlive("IP enforcer");
      // Like a ticker: a pass that overran its period skips the ticks it missed.
      auto now = std::chrono::steady_clock::now();
      do next += kEnforcerPeriod;
      while (next <= now);
    }
  }).detach();
}

}  // namespace kerv
