// Serves many concurrent callers of one read-only computation with few runs of it. A caller that
// arrives while a run is in progress waits for the next run, which starts once the current one has
// ended and serves every caller that arrived in the meantime. So every caller gets a result that
// was computed entirely after it arrived (it sees every change committed before its call), and at
// most one run is in progress at a time.
#pragma once

#include <cstdint>
#include <functional>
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
    while (!(finished_ >= target || (!running_ && started_ < target))) cv_.wait(lock);
    if (finished_ >= target) return result_;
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
      throw;
    }
    lock.lock();
    running_ = false;
    finished_ = target;
    result_ = result;
    cv_.notifyAll();
    return result;
  }

 private:
  Mutex mu_;
  CondVar cv_;
  uint64_t started_ GUARDED_BY(mu_) = 0;             // number of the latest run started
  uint64_t finished_ GUARDED_BY(mu_) = 0;            // number of the latest run finished
  bool running_ GUARDED_BY(mu_) = false;             // run started_ is in progress
  std::shared_ptr<const T> result_ GUARDED_BY(mu_);  // the result of run finished_
};

}  // namespace kerv
