// Coalescing of a job that must run after a change but need not run once per change: the job reads
// the current state, so one run that starts after several changes serves all of them (a
// regeneration, a full sync, a pass over the keys shared by the clients that poll them together).
// Runs never overlap. Two ways to ask for a run:
//  - run(): the caller needs a run that starts after it arrived, and its result. When none is in
//    progress it runs the job itself; otherwise it waits for the run in progress to end, and the
//    next run (done by one of the waiting callers) is shared by every caller that arrived before
//    it began. A burst of calls costs one or two runs.
//  - request(start): fire and forget. A request arriving while a background run is in progress
//    (or its runner is starting) gets one more run after it, which sees every earlier change;
//    requests arriving during that same run share it. When no background run is in progress or due,
//    start is called with the function that performs the runs (to run it on a thread of the
//    caller's choice); otherwise start is not called, and at most one background runner exists.
// A job that throws ends its run as a failure: thrown(what) gives the outcome every waiter of that
// run receives, and later calls run normally. For a Result the default failure is the error
// "unexpected exception: <what>".
// A caller waiting for a run that another thread performs is not idle: every progress report of
// the run (support/liveness.h) is relayed to the waiting threads' own bindings.
#pragma once

#include <algorithm>
#include <atomic>
#include <cstdint>
#include <exception>
#include <functional>
#include <map>
#include <memory>
#include <string>
#include <string_view>
#include <type_traits>
#include <utility>

#include "support/error.h"
#include "support/liveness.h"
#include "support/mutex.h"

namespace kerv {

template <class R>
class Coalescer {
 public:
  // thrown must not throw itself.
  Coalescer(std::function<R()> job, std::function<R(std::string_view what)> thrown)
      : job_(std::move(job)), thrown_(std::move(thrown)) {}
  explicit Coalescer(
      std::function<R()> job) requires std::is_constructible_v<R, std::unexpected<Error>>
      : Coalescer(std::move(job), [](std::string_view what) -> R {
        return fail("unexpected exception: " + std::string(what));
      }) {}
  Coalescer(const Coalescer&) = delete;
  Coalescer& operator=(const Coalescer&) = delete;

  R run() EXCLUDES(mu_) {
    MutexLock lock(mu_);
    // The run this caller needs starts after it arrived: the next one to begin.
    const uint64_t target = started_ + 1;
    ++outcomes_[target].Waiters;
    uint64_t relayed = progress_;
    while (finished_ < target) {
      if (!running_ && started_ < target) {
        runOne(target);
        break;
      }
      changed_.wait(lock);
      relayProgress(relayed);
    }
    auto it = outcomes_.find(target);
    R result = it->second.Result;
    if (--it->second.Waiters == 0) outcomes_.erase(it);
    return result;
  }

  // start receives the runner; it calls it once (on any thread), or reports failure by returning
  // false, in which case the request is dropped. A runner destroyed without having been called (a
  // task queue that dropped it) drops the request too, so no later request waits for it. The
  // coalescer must outlive the runner.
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
    auto ticket = std::make_shared<RunnerTicket>(*this);
    if (!start([ticket] { ticket->serve(); })) ticket->abandon();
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

  // The one background runner handed out by request(): it serves the requests when called, and
  // gives the background state back when it is dropped without having been called.
  class RunnerTicket {
   public:
    explicit RunnerTicket(Coalescer& owner) : owner_(owner) {}
    ~RunnerTicket() { abandon(); }
    RunnerTicket(const RunnerTicket&) = delete;
    RunnerTicket& operator=(const RunnerTicket&) = delete;
    void serve() {
      if (!used_.exchange(true)) owner_.serveRequests();
    }
    void abandon() {
      if (used_.exchange(true)) return;
      MutexLock lock(owner_.mu_);
      owner_.backgroundActive_ = false;
      owner_.changed_.notifyAll();
    }

   private:
    Coalescer& owner_;
    std::atomic<bool> used_ = false;  // called or abandoned: the state is no longer its own
  };

  // The job's result, or its failure when it throws: a run always ends.
  R runJob() {
    try {
      return job_();
    } catch (const std::exception& e) {
      return thrown_(e.what());
    } catch (...) {
      return thrown_("unknown exception");
    }
  }

  // Performs run number target with mu_ released meanwhile (the caller's scoped lock finds it held
  // again afterwards); wakes every waiter afterwards.
  void runOne(uint64_t target) REQUIRES(mu_) {
    running_ = true;
    started_ = target;
    mu_.unlock();
    R result = runReporting();
    mu_.lock();
    if (auto it = outcomes_.find(target); it != outcomes_.end())
      it->second.Result = std::move(result);
    finished_ = target;
    running_ = false;
    changed_.notifyAll();
  }

  // The job, with its progress reports counted for the waiters to relay.
  R runReporting() EXCLUDES(mu_) {
    ProgressBinding counted([this] {
      MutexLock lock(mu_);
      ++progress_;
      changed_.notifyAll();
    });
    return runJob();
  }

  // Reports progress on the calling thread when the run in progress reported some since relayed.
  // mu_ is released for the report: the thread's bindings may take locks of their own.
  void relayProgress(uint64_t& relayed) REQUIRES(mu_) {
    if (progress_ == relayed) return;
    relayed = progress_;
    mu_.unlock();
    reportProgress();
    mu_.lock();
  }

  // The background runner: runs until a run that began after the last request has ended.
  void serveRequests() EXCLUDES(mu_) {
    MutexLock lock(mu_);
    uint64_t relayed = progress_;
    while (finished_ < wanted_) {
      if (!running_) {
        runOne(started_ + 1);
      } else {
        changed_.wait(lock);
        relayProgress(relayed);
      }
    }
    backgroundActive_ = false;
    changed_.notifyAll();
  }

  std::function<R()> job_;
  std::function<R(std::string_view what)> thrown_;
  Mutex mu_;
  CondVar changed_;
  bool running_ GUARDED_BY(mu_) = false;
  uint64_t started_ GUARDED_BY(mu_) = 0;
  uint64_t finished_ GUARDED_BY(mu_) = 0;
  uint64_t wanted_ GUARDED_BY(mu_) = 0;    // the first run number a background request needs
  uint64_t launched_ GUARDED_BY(mu_) = 0;  // the number of the current runner's first run
  bool backgroundActive_ GUARDED_BY(mu_) = false;
  uint64_t progress_ GUARDED_BY(mu_) = 0;  // progress reports of the runs so far
  // Results kept per run number until every caller waiting for that run has taken its copy.
  std::map<uint64_t, Outcome> outcomes_ GUARDED_BY(mu_);
};

}  // namespace kerv
