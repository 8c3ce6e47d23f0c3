// The periodic-job runner behind every ticking worker. One runner serves a set of jobs on the
// calling thread, one job at a time, until its stop token is set:
//  - each job fires first one period after the runner starts, then on a fixed grid of its period;
//  - a job never runs twice at once, and ticks are never queued up: every tick a job missed while
//    jobs ran collapses into at most one. With CatchUp that one tick is served as soon as the
//    thread is free (the phase kept); without it, ticks missed during the job's own pass are
//    skipped and it waits for the next grid point (a ticker's no-burst rule);
//  - when several jobs are due, one is chosen at random and the others follow on the next turns.
// Time and sleeping come from the Runtime, so tests drive the runner with a manual clock and no
// waiting; the real runtime's sleep ends at once when stop is requested.
#pragma once

#include <chrono>
#include <functional>
#include <stop_token>
#include <vector>

#include "support/runtime.h"

namespace kerv {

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
void runPeriodic(std::vector<PeriodicJob>& jobs, Runtime& runtime, std::stop_token stop,
                 const std::function<void()>& onPass = {});

}  // namespace kerv
