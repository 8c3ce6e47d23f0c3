// Liveness of the agent's ticking workers, for systemd's watchdog: each worker reports after every
// round, and the watchdog is fed only while none has been silent longer than it may be. A worker
// stuck for good (a deadlock, a call without a time limit) then gets the service restarted.
//
// The app owns one Liveness list; each worker is handed the beacon its registration returned.
#pragma once

#include <chrono>
#include <cstddef>
#include <string>
#include <string_view>
#include <vector>

#include "support/mutex.h"

namespace kerv {

// Extra silence a worker is allowed beyond its own period: long legitimate rounds (a VACUUM, a
// sing-box check, requests at their time limits) stay well inside it.
inline constexpr auto kWorkerStallMargin = std::chrono::minutes(10);

class Liveness;

// A worker's handle on the list. A default beacon belongs to no list and records nothing, so code
// run outside the agent (tests) needs no set-up.
class LivenessBeacon {
 public:
  LivenessBeacon() = default;
  // Records that the worker finished a round.
  void alive() const;
  // The worker has ended on purpose: it is no longer watched (until watched again).
  void retire() const;

 private:
  friend class Liveness;
  LivenessBeacon(Liveness* list, size_t index) : list_(list), index_(index) {}
  Liveness* list_ = nullptr;
  size_t index_ = 0;
};

class Liveness {
 public:
  Liveness() = default;
  Liveness(const Liveness&) = delete;
  Liveness& operator=(const Liveness&) = delete;

  // Starts watching a worker: it counts as alive now and must report again within allowedSilence.
  // Watching a name again replaces its limit, counts it alive and returns the same beacon.
  LivenessBeacon watch(std::string_view name, std::chrono::steady_clock::duration allowedSilence);

  // The name of a watched worker silent for longer than it may be at now, or "" when every one
  // is alive.
  std::string stalledWorker(std::chrono::steady_clock::time_point now) const;

 private:
  friend class LivenessBeacon;
  struct Watched {
    std::string Name;
    std::chrono::steady_clock::duration AllowedSilence;
    std::chrono::steady_clock::time_point LastReport;
    bool Retired = false;
  };
  void report(size_t index);
  void retire(size_t index);

  // A handful of workers reporting every few seconds at most: a plain locked list is enough.
  mutable Mutex mu_;
  std::vector<Watched> watched_ GUARDED_BY(mu_);
};

}  // namespace kerv
