// Serves many concurrent callers of one read-only computation with few runs of it. A caller that
// arrives while a run is in progress waits for the next run, which starts once the current one has
// ended and serves every caller that arrived in the meantime. So every caller gets a result that
// was computed entirely after it arrived (it sees every change committed before its call), and at
// most one run is in progress at a time.
#pragma once

#include <condition_variable>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>

namespace kerv {

template <class T>
class SharedRun {
 public:
  // Returns the result of a run that started after this call began; compute runs on the thread of
  // one of the callers it serves. An exception from compute reaches only the caller that ran it;
  // the callers waiting for that run start another.
  std::shared_ptr<const T> run(const std::function<T()>& compute) {
    std::unique_lock lock(mu_);
    const uint64_t target = started_ + 1;  // the first run to start after this arrival
    cv_.wait(lock, [&] { return finished_ >= target || (!running_ && started_ < target); });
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
      cv_.notify_all();
      throw;
    }
    lock.lock();
    running_ = false;
    finished_ = target;
    result_ = result;
    cv_.notify_all();
    return result;
  }

 private:
  std::mutex mu_;
  std::condition_variable cv_;
  uint64_t started_ = 0;              // number of the latest run started; guarded by mu_
  uint64_t finished_ = 0;             // number of the latest run finished; guarded by mu_
  bool running_ = false;              // run started_ is in progress; guarded by mu_
  std::shared_ptr<const T> result_;  // the result of run finished_; guarded by mu_
};

}  // namespace kerv
