// Liveness of the agent's ticking workers, for systemd's watchdog: each worker reports after every
// round, and the watchdog is fed only while none has been silent longer than it may be. A worker
// stuck for good (a deadlock, a call without a time limit) then gets the service restarted.
//
// A round can hold many units of work, each with a time limit of its own (a panel request, a child
// program): a worker binds its beacon to its thread (ProgressBinding), and every such unit reports
// progress when it ends (reportProgress), so an allowance covers one unit, not a whole round of
// them. A thread that waits for another thread's work (a shared regeneration) relays that
// thread's progress as its own.
//
// The app owns one Liveness list; each worker is handed the beacon its registration returned.
#pragma once

#include <chrono>
#include <cstddef>
#include <functional>
#include <string>
#include <string_view>
#include <utility>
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
  using Clock = std::function<std::chrono::steady_clock::time_point()>;
  // Reports are stamped by clock (the agent's runtime; the system's steady clock by default).
  explicit Liveness(Clock clock = std::chrono::steady_clock::now) : clock_(std::move(clock)) {}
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

  const Clock clock_;
  // A handful of workers reporting every few seconds at most: a plain locked list is enough.
  mutable Mutex mu_;
  std::vector<Watched> watched_ GUARDED_BY(mu_);
};

// Binds a receiver of progress reports to the calling thread for the binding's lifetime; bindings
// nest, and a report reaches every binding of the thread, innermost first. Made and destroyed on
// one thread, in reverse order of making.
class ProgressBinding {
 public:
  explicit ProgressBinding(std::function<void()> onProgress);
  // The beacon's alive() on every report.
  explicit ProgressBinding(LivenessBeacon beacon);
  ~ProgressBinding();
  ProgressBinding(const ProgressBinding&) = delete;
  ProgressBinding& operator=(const ProgressBinding&) = delete;

 private:
  friend void reportProgress();
  std::function<void()> onProgress_;
  ProgressBinding* outer_;  // the binding this one nests in, or null
};

// The calling thread finished a unit of work: tells its bindings, if any. Cheap without one.
void reportProgress();

}  // namespace kerv
