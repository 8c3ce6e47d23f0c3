// The IP enforcer: counting clients per router name, and deciding blocks and timed unblocks.
//
// Each block and unblock is one block transition of store/blocked_keys.h, which keeps a key revoked
// while blocked from being brought back; this file regenerates, logs and reports the violation
// after the transition.
#include "tracking/enforcer.h"

#include <unordered_set>

#include "singbox/singbox.h"
#include "store/database.h"
#include "store/keys.h"
#include "support/counters.h"
#include "support/liveness.h"
#include "support/log.h"
#include "support/netaddr.h"
#include "sync/panel.h"
#include "tracking/logstream.h"

namespace kerv {
namespace {

constexpr auto kEnforcerPeriod = std::chrono::seconds(10);

std::string shortUUID(const std::string& uuid) { return uuid.substr(0, 8); }

}  // namespace

void checkAndEnforce(Regenerator& regen, BlockedKeys& blocks, const ConnectionTable& table,
                     const Time& now, TaskGroup& reports, std::optional<SteadyTime> steadyNow) {
  // Per router name: its distinct source addresses, and the clients they count as (an IPv4
  // address each, an IPv6 /64 network each).
  struct RouterClients {
    std::vector<std::string> Addresses;
    int64_t Count = 0;
  };
  std::unordered_map<std::string, RouterClients> byRouter;
  for (auto& [router, set] : table.sourcesByRouter()) {
    std::unordered_set<std::string> clients;
    for (const auto& address : set) clients.insert(countedClient(address));
    byRouter[router] = {std::vector<std::string>(set.begin(), set.end()),
                        static_cast<int64_t>(clients.size())};
  }

  auto read = getActiveKeyLimits(regen.db());
  if (!read) {
    logf("[ENFORCER] DB error: {}", read.error().message);
    return;
  }

  for (const auto& key : *read) {
    if (key.RouterName.empty()) continue;
    auto found = byRouter.find(key.RouterName);
    int64_t count = found == byRouter.end() ? 0 : found->second.Count;
    if (count <= key.MaxIPs) continue;
    if (blocks.isKeyBlocked(key.UUID)) continue;
    // A negative limit blocks a key that has no address at all.
    static const std::vector<std::string> kNoAddresses;
    const std::vector<std::string>& ips =
        found == byRouter.end() ? kNoAddresses : found->second.Addresses;

    auto entry = std::make_unique<BlockedKey>();
    entry->UUID = key.UUID;
    entry->RouterName = key.RouterName;
    entry->BlockedAt = now;
    entry->UnblockAt = addSeconds(now, blockDuration.count());
    entry->BlockedSteady = steadyNow;
    entry->IPCount = count;
    entry->IPs = ips;
    Time unblockAt = entry->UnblockAt;
    // The key was read as active at the start of the pass; when something revoked it since,
    // there is nothing to block, and an entry would only let the unblock revive it.
    auto recorded = blocks.recordBlock(std::move(entry));
    if (!recorded) {
      logf("[ENFORCER] Failed to block {} ({}): {}", key.RouterName, shortUUID(key.UUID),
           recorded.error().message);
      continue;
    }
    if (!*recorded) continue;
    bump(counters().Enforcer.Blocks);
    logf("[ENFORCER] BLOCKING {} ({}): {} IPs (max {}) \u2014 {}", key.RouterName,
         shortUUID(key.UUID), count, key.MaxIPs, formatList(ips));

    if (auto r = regen.regenerate(); !r) {
      logf("[ENFORCER] Failed to regenerate config: {}", r.error().message);
    }
    // The report runs beside the enforcer and never holds it up; shutdown abandons it.
    auto queued = reports.spawn(
        "violation report for " + key.RouterName,
        [&config = regen.config(), uuid = key.UUID, router = key.RouterName, count, ips, unblockAt](
            std::stop_token) { reportViolation(config, uuid, router, count, ips, unblockAt); });
    if (!queued) {
      // The block stands; only the panel is not told of it.
      logLine(LogPriority::Warning, "[ENFORCER] Warning: " + queued.error().message);
    }
  }
}

void unblockExpired(Regenerator& regen, BlockedKeys& blocks, const Time& now,
                    std::optional<SteadyTime> steadyNow) {
  auto lifted = blocks.liftExpiredBlocks(now, steadyNow);
  if (!lifted) {
    logf("[ENFORCER] Failed to lift expired blocks: {}", lifted.error().message);
    return;
  }
  const std::vector<std::unique_ptr<BlockedKey>>& removed = *lifted;
  if (removed.empty()) return;
  for (const auto& e : removed) {
    logf("[ENFORCER] UNBLOCKING {} ({}) after timeout", e->RouterName, shortUUID(e->UUID));
  }
  if (auto r = regen.regenerate(); !r) {
    logf("[ENFORCER] Failed to regenerate config after unblock: {}", r.error().message);
  }
}

std::vector<JsonValue> getBlockedKeysInfo(const BlockedKeys& blocks) {
  std::vector<JsonValue> out;
  blocks.forEach([&](const BlockedKey& e) {
    JsonArray ips;
    for (const auto& ip : e.IPs) ips.emplace_back(ip);
    out.emplace_back(JsonObject{
        {"blocked_at", formatRFC3339Seconds(toLocal(e.BlockedAt))},
        {"ip_count", e.IPCount},
        {"ips", std::move(ips)},
        {"router_name", e.RouterName},
        {"unblock_at", formatRFC3339Seconds(toLocal(e.UnblockAt))},
        {"uuid", e.UUID},
    });
  });
  return out;
}

void runIPEnforcer(Regenerator& regen, BlockedKeys& blocks, const ConnectionTable& table,
                   std::stop_token stop, TaskGroup& reports, Runtime& runtime,
                   LivenessBeacon beacon) {
  // Like a ticker: a pass that overran its period skips the ticks it missed.
  std::vector<PeriodicJob> jobs;
  // Block lengths are measured on the worker's steady clock; the wall times are only shown.
  jobs.push_back({kEnforcerPeriod,
                  [&regen, &blocks, &table, &reports, &runtime, beacon] {
                    checkAndEnforce(regen, blocks, table, runtime.now(), reports,
                                    runtime.steadyNow());
                    unblockExpired(regen, blocks, runtime.now(), runtime.steadyNow());
                    beacon.alive();
                  },
                  false});
  runPeriodic(jobs, runtime, stop);
}

LivenessBeacon registerIPEnforcer(Liveness& liveness) {
  logLine("Starting IP enforcer...");
  return liveness.watch("IP enforcer", kEnforcerPeriod + kWorkerStallMargin);
}

}  // namespace kerv
