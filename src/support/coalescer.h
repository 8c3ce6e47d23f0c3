// Coalescing of a job that must run after a change but need not run once per change: the job reads
// the current state, so one run that starts after several changes serves all of them. Runs never
// overlap. Two ways to ask for a run:
//  - run(): the caller needs a run that starts after it arrived, and its result. When none is in
//    progress it runs the job itself; otherwise it waits for the run in progress to end, and the
//    next run (done by one of the waiting callers) is shared by every caller that arrived before
//    it began. A burst of calls costs one or two runs.
//  - request(start): fire and forget. A request arriving while a background run is in progress
//    (or its runner is starting) gets one more run after it, which sees every earlier change;
//    requests arriving during that same run share it. When no background run is in progress or due,
//    start is called with the function that performs the runs (to run it on a thread of the
//    caller's choice); otherwise start is not called, and at most one background runner exists.
#pragma once

#include <algorithm>
#include <cstdint>
#include <functional>
#include <map>
#include <utility>

#include "support/mutex.h"

namespace kerv {

template <class R>
class Coalescer {
 public:
  explicit Coalescer(std::function<R()> job) : job_(std::move(job)) {}
  Coalescer(const Coalescer&) = delete;
  Coalescer& operator=(const Coalescer&) = delete;

  R run() EXCLUDES(mu_) {
    MutexLock lock(mu_);
    // The run this caller needs starts after it arrived: the next one to begin.
    const uint64_t target = started_ + 1;
    ++outcomes_[target].Waiters;
    while (finished_ < target) {
      if (!running_ && started_ < target) {
        runOne(target);
        break;
      }
      changed_.wait(lock);
    }
    auto it = outcomes_.find(target);
    R result = it->second.Result;
    if (--it->second.Waiters == 0) outcomes_.erase(it);
    return result;
  }

  // start receives the runner; it must call it exactly once (on any thread) unless it reports
  // failure by returning false, in which case the request is dropped.
  void request(const std::function<bool(std::function<void()> runner)>& start) EXCLUDES(mu_) {
    {
      MutexLock lock(mu_);
      if (backgroundActive_) {
        // A runner launched but not yet running counts as running: its first run may already
        // have read the state, so this request gets the run after it.
        wanted_ = std::max(started_, launched_) + 1;
        return;
      }
      wanted_ = started_ + 1;
      launched_ = wanted_;
      backgroundActive_ = true;
    }
    if (!start([this] { serveRequests(); })) {
      MutexLock lock(mu_);
      backgroundActive_ = false;
      changed_.notifyAll();
    }
  }

  // Callers of run() that have not yet taken their result (tests arrange arrivals with it).
  int waiters() EXCLUDES(mu_) {
    MutexLock lock(mu_);
    int n = 0;
    for (const auto& [number, outcome] : outcomes_) n += outcome.Waiters;
    return n;
  }

  // Waits until no background run is in progress or due.
  void waitIdle() EXCLUDES(mu_) {
    MutexLock lock(mu_);
    while (backgroundActive_) changed_.wait(lock);
  }

 private:
  struct Outcome {
    R Result{};
    int Waiters = 0;
  };

  // Performs run number target with mu_ released meanwhile (the caller's scoped lock finds it held
  // again afterwards); wakes every waiter afterwards.
  void runOne(uint64_t target) REQUIRES(mu_) {
    running_ = true;
    started_ = target;
    mu_.unlock();
    R result = job_();
    mu_.lock();
    if (auto it = outcomes_.find(target); it != outcomes_.end())
      it->second.Result = std::move(result);
    finished_ = target;
    running_ = false;
    changed_.notifyAll();
  }

  // The background runner: runs until a run that began after the last request has ended.
  void serveRequests() EXCLUDES(mu_) {
    MutexLock lock(mu_);
    while (finished_ < wanted_) {
      if (!running_) {
        runOne(started_ + 1);
      } else {
        changed_.wait(lock);
      }
    }
    backgroundActive_ = false;
    changed_.notifyAll();
  }

  std::function<R()> job_;
  Mutex mu_;
  CondVar changed_;
  bool running_ GUARDED_BY(mu_) = false;
  uint64_t started_ GUARDED_BY(mu_) = 0;
  uint64_t finished_ GUARDED_BY(mu_) = 0;
  uint64_t wanted_ GUARDED_BY(mu_) = 0;    // the first run number a background request needs
  uint64_t launched_ GUARDED_BY(mu_) = 0;  // the number of the current runner's first run
  bool backgroundActive_ GUARDED_BY(mu_) = false;
  // Results kept per run number until every caller waiting for that run has taken its copy.
  std::map<uint64_t, Outcome> outcomes_ GUARDED_BY(mu_);
};

}  // namespace kerv
