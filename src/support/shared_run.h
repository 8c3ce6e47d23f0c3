// Serves many concurrent callers of one read-only computation with few runs of it. A caller that
// arrives while a run is in progress waits for the next run, which starts once the current one has
// ended and serves every caller that arrived in the meantime. So every caller gets a result that
// was computed entirely after it arrived (it sees every change committed before its call), and at
// most one run is in progress at a time. A result is held only until the last caller it serves has
// taken it (an answer of a large node's keys is tens of megabytes).
#pragma once

#include <cstdint>
#include <functional>
#include <map>
#include <memory>

#include "support/mutex.h"

namespace kerv {

template <class T>
class SharedRun {
 public:
  // Returns the result of a run that started after this call began; compute runs on the thread of
  // one of the callers it serves. An exception from compute reaches only the caller that ran it;
  // the callers waiting for that run start another.
  std::shared_ptr<const T> run(const std::function<T()>& compute) EXCLUDES(mu_) {
    MutexLock lock(mu_);
    const uint64_t target = started_ + 1;  // the first run to start after this arrival
    ++outcomes_[target].Waiters;
    while (!(finished_ >= target || (!running_ && started_ < target))) cv_.wait(lock);
    if (finished_ >= target) return take(target);
    started_ = target;
    running_ = true;
    lock.unlock();
    std::shared_ptr<const T> result;
    try {
      result = std::make_shared<const T>(compute());
    } catch (...) {
      lock.lock();
      running_ = false;
      --started_;  // not done: the waiters of this run start it again
      cv_.notifyAll();
      if (--outcomes_[target].Waiters == 0) outcomes_.erase(target);
      throw;
    }
    lock.lock();
    running_ = false;
    finished_ = target;
    outcomes_[target].Result = std::move(result);
    cv_.notifyAll();
    return take(target);
  }

 private:
  struct Outcome {
    int Waiters = 0;                  // callers of this run that have not yet taken its result
    std::shared_ptr<const T> Result;  // set when the run has finished
  };

  // The result of run target for one of its callers; the last one takes it away.
  std::shared_ptr<const T> take(uint64_t target) REQUIRES(mu_) {
    auto it = outcomes_.find(target);
    std::shared_ptr<const T> result = it->second.Result;
    if (--it->second.Waiters == 0) outcomes_.erase(it);
    return result;
  }

  Mutex mu_;
  CondVar cv_;
  uint64_t started_ GUARDED_BY(mu_) = 0;                  // number of the latest run started
  uint64_t finished_ GUARDED_BY(mu_) = 0;                 // number of the latest run finished
  bool running_ GUARDED_BY(mu_) = false;                  // run started_ is in progress
  std::map<uint64_t, Outcome> outcomes_ GUARDED_BY(mu_);  // by run number, while callers wait
};

}  // namespace kerv
