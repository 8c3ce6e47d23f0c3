// The IP enforcer and the blocked-keys listing.
//
// Every 10 seconds the enforcer counts the clients that the connection table (logstream.h) shows
// per router name (each distinct IPv4 address, each IPv6 /64 network: support/netaddr.h's
// countedClient), blocks each active key whose count exceeds its max_ips for
// blockDuration (the key is set inactive, sing-box's configuration regenerated without it, the
// panel told in the background), and lifts blocks whose time is up. The API lists the table and
// lifts a block by hand (unblockKey).
//
// The table and its block transitions (block, unblock, forgetBlockedKeys) are the store layer's
// (store/blocked_keys.h), so that the key revokers below this layer reach them; this module decides
// when to block and unblock, and regenerates, logs and reports after each transition.
#pragma once

#include <optional>
#include <stop_token>
#include <vector>

#include "singbox/singbox.h"
#include "store/blocked_keys.h"
#include "support/json_write.h"
#include "support/liveness.h"
#include "support/periodic.h"
#include "support/task_group.h"
#include "support/timefmt.h"
#include "tracking/logstream.h"

namespace kerv {

// The enforcer worker: runs checkAndEnforce then unblockExpired every 10 s (a pass that overran
// skips the ticks it missed) until stop is requested. Violation reports run as tasks of reports.
void runIPEnforcer(Regenerator& regen, BlockedKeys& blocks, const ConnectionTable& table,
                   std::stop_token stop, TaskGroup& reports, Runtime& runtime,
                   LivenessBeacon beacon = {});
// Logs "Starting IP enforcer..." and puts the enforcer on the watchdog's liveness list; called
// just before its thread starts. The beacon goes to runIPEnforcer.
LivenessBeacon registerIPEnforcer(Liveness& liveness);

// One pass of counting the clients in table and blocking, at the given instant (tests pass their
// own clock; steadyNow, when given, is recorded with each block to measure its length). A failed
// read of the keys is logged ("[ENFORCER] DB error: %v") and ends the pass; a block whose write
// fails is logged ("[ENFORCER] Failed to block %s (%s): %v") and is neither listed nor reported
// (the key stays active and the next pass judges it again); nothing is returned. Each block's
// report to the panel is a task of reports, so the pass never waits for the panel.
void checkAndEnforce(Regenerator& regen, BlockedKeys& blocks, const ConnectionTable& table,
                     const Time& now, TaskGroup& reports,
                     std::optional<SteadyTime> steadyNow = std::nullopt);

// Lifts every block that is over (BlockedKeys::blockExpired at now and steadyNow): reactivates the
// keys and regenerates sing-box's configuration once for the pass. When the reactivation fails it
// logs "[ENFORCER] Failed to lift expired blocks: %v" and changes nothing; the blocks are lifted
// on a later pass.
void unblockExpired(Regenerator& regen, BlockedKeys& blocks, const Time& now,
                    std::optional<SteadyTime> steadyNow = std::nullopt);

// The blocked-keys listing: one object per entry with the keys blocked_at, ip_count, ips,
// router_name, unblock_at, uuid (times RFC 3339 without fraction, local zone).
std::vector<JsonValue> getBlockedKeysInfo(const BlockedKeys& blocks);

}  // namespace kerv
