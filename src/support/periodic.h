// The periodic-job runner behind every ticking worker. One runner serves a set of jobs on the
// calling thread, one job at a time, until its stop token is set:
//  - each job fires first one period after the runner starts, then on a fixed grid of its period;
//  - a job never runs twice at once, and ticks are never queued up: every tick a job missed while
//    jobs ran collapses into at most one. With CatchUp that one tick is served as soon as the
//    thread is free (the phase kept); without it, ticks missed during the job's own pass are
//    skipped and it waits for the next grid point (a ticker's no-burst rule);
//  - when several jobs are due, one is chosen at random and the others follow on the next turns.
// Time comes from a WorkerClock, so tests drive the runner with a simulated clock and no waiting;
// the real clock's sleep ends at once when stop is requested.
#pragma once

#include <chrono>
#include <functional>
#include <stop_token>
#include <vector>

namespace kerv {

using SteadyTime = std::chrono::steady_clock::time_point;
using SteadyDuration = std::chrono::steady_clock::duration;

struct WorkerClock {
  std::function<SteadyTime()> Now;
  // Sleeps until the deadline or until stop is requested, whichever is first; false when stop was
  // requested.
  std::function<bool(SteadyTime deadline, std::stop_token stop)> SleepUntil;
};

// The steady clock, sleeping on a condition that a stop request wakes.
WorkerClock realWorkerClock();

// Sleeps on the steady clock until deadline or a stop request; false when stop was requested.
bool sleepUntilOrStop(SteadyTime deadline, std::stop_token stop);

struct PeriodicJob {
  SteadyDuration Period;  // > 0
  std::function<void()> Job;
  bool CatchUp = true;  // see above
  // Kept by the runner: the next grid point and whether a tick waits to be served.
  SteadyTime Next{};
  bool Pending = false;
};

// Serves jobs as described above until stop is requested; onPass, when given, is called before
// every wait and every job (a worker's liveness report). A job already running is not interrupted.
void runPeriodic(std::vector<PeriodicJob>& jobs, const WorkerClock& clock, std::stop_token stop,
                 const std::function<void()>& onPass = {});

}  // namespace kerv
