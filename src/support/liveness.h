// Liveness of the agent's ticking workers, for systemd's watchdog: each worker reports after every
// round, and the watchdog is fed only while none has been silent longer than it may be. A worker
// stuck for good (a deadlock, a call without a time limit) then gets the service restarted.
#pragma once

#include <chrono>
#include <string>
#include <string_view>

namespace kerv {

// Extra silence a worker is allowed beyond its own period: long legitimate rounds (a VACUUM, a
// sing-box check, requests at their time limits) stay well inside it.
inline constexpr auto kWorkerStallMargin = std::chrono::minutes(10);

// Starts watching a worker: it counts as alive now and must report again within allowedSilence.
// Registering a name again replaces its limit and counts it alive.
void registerWorker(std::string_view name, std::chrono::steady_clock::duration allowedSilence);

// Records that the named worker finished a round. Names never registered are ignored, so code
// run outside the agent (tests) needs no set-up.
void reportAlive(std::string_view name);

// The name of a registered worker silent for longer than it may be at now, or "" when every one
// is alive.
std::string stalledWorker(std::chrono::steady_clock::time_point now);

// Forgets every registered worker (tests).
void resetWorkers();

}  // namespace kerv
