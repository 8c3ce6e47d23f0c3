#include "support/periodic.h"

#include <algorithm>
#include <random>

namespace kerv {

void runPeriodic(std::vector<PeriodicJob>& jobs, Runtime& runtime, std::stop_token stop,
                 const std::function<void()>& onPass) {
  const SteadyTime start = runtime.steadyNow();
  for (PeriodicJob& j : jobs) {
    j.Next = start + j.Period;
    j.Pending = false;
  }
  // First grid point of j strictly after now.
  auto nextAfter = [](const PeriodicJob& j, SteadyTime now) {
    return j.Next + ((now - j.Next) / j.Period + 1) * j.Period;
  };
  std::minstd_rand random(static_cast<unsigned>(start.time_since_epoch().count()));
  std::vector<size_t> ready;
  ready.reserve(jobs.size());
  for (;;) {
    if (onPass) onPass();
    if (stop.stop_requested()) return;
    SteadyTime now = runtime.steadyNow();
    ready.clear();
    for (size_t i = 0; i < jobs.size(); ++i) {
      PeriodicJob& j = jobs[i];
      if (now >= j.Next) {
        // Every tick missed while another job ran collapses into this one; the phase is kept.
        j.Pending = true;
        j.Next = nextAfter(j, now);
      }
      if (j.Pending) ready.push_back(i);
    }
    if (ready.empty()) {
      SteadyTime wake = now + std::chrono::hours(24);
      for (const PeriodicJob& j : jobs) wake = std::min(wake, j.Next);
      if (!runtime.sleepUntil(wake, stop)) return;
      continue;
    }
    PeriodicJob& chosen = jobs[ready[random() % ready.size()]];
    chosen.Pending = false;
    chosen.Job();
    // Without catch-up, ticks that fell during the job's own pass are skipped.
    if (!chosen.CatchUp) {
      SteadyTime after = runtime.steadyNow();
      if (after >= chosen.Next) chosen.Next = nextAfter(chosen, after);
    }
  }
}

}  // namespace kerv
