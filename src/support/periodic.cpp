#include "support/periodic.h"

#include <algorithm>
#include <random>

#include "support/mutex.h"

namespace kerv {

bool sleepUntilOrStop(SteadyTime deadline, std::stop_token stop) {
  Mutex mu;
  CondVar woken;
  // Taking the lock before notifying means a stop between the check and the wait is not lost.
  std::stop_callback wake(stop, [&] {
    MutexLock lock(mu);
    woken.notifyAll();
  });
  MutexLock lock(mu);
  while (!stop.stop_requested() && std::chrono::steady_clock::now() < deadline) {
    woken.waitUntil(lock, deadline);
  }
  return !stop.stop_requested();
}

WorkerClock realWorkerClock() {
  return WorkerClock{[] { return std::chrono::steady_clock::now(); }, sleepUntilOrStop};
}

void runPeriodic(std::vector<PeriodicJob>& jobs, const WorkerClock& clock, std::stop_token stop,
                 const std::function<void()>& onPass) {
  const SteadyTime start = clock.Now();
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
    SteadyTime now = clock.Now();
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
      if (!clock.SleepUntil(wake, stop)) return;
      continue;
    }
    PeriodicJob& chosen = jobs[ready[random() % ready.size()]];
    chosen.Pending = false;
    chosen.Job();
    // Without catch-up, ticks that fell during the job's own pass are skipped.
    if (!chosen.CatchUp) {
      SteadyTime after = clock.Now();
      if (after >= chosen.Next) chosen.Next = nextAfter(chosen, after);
    }
  }
}

}  // namespace kerv
