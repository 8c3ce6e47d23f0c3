/*
 * Keeps a pair of clocks that move on request and lets threads sleep against the steady one. One
 * mutex guards the clocks, the list of sleepers and the records of threads and programs asked for.
 * Sleepers and waitForSleepers share one condition variable: moving the clock on, entering or
 * leaving a sleep and a stop request notify it, and the waiters then test their own conditions
 * again. Thread bodies and process handlers run outside the mutex, so they can call back into the
 * runtime.
 */
#include "support/manual_runtime.h"

#include <utility>

namespace kerv {

ManualRuntime::ManualRuntime(Time wallStart)
    : wall_(std::move(wallStart)), steady_(std::chrono::hours(1000)) {}

Time ManualRuntime::now() {
  MutexLock lock(mu_);
  return wall_;
}

SteadyTime ManualRuntime::steadyNow() {
  MutexLock lock(mu_);
  return steady_;
}

void ManualRuntime::moveOn(SteadyDuration d) {
  // With auto-advance, sleepUntil passes a negative difference for a deadline already past; the
  // clocks must not run backwards for it.
  if (d <= SteadyDuration::zero()) return;
  steady_ += d;
  // Carries full seconds out of the nanoseconds: 0.7 s on the clock plus 1.5 s gives
  // 1,200,000,000, so the seconds grow by 1 + 1 and 200,000,000 remain.
  const int64_t nanos =
      static_cast<int64_t>(wall_.Nanos) + std::chrono::nanoseconds(d).count() % 1'000'000'000;
  wall_.UnixSeconds +=
      std::chrono::duration_cast<std::chrono::seconds>(d).count() + nanos / 1'000'000'000;
  wall_.Nanos = static_cast<int32_t>(nanos % 1'000'000'000);
  changed_.notifyAll();
}

size_t ManualRuntime::asleep() const {
  size_t n = 0;
  for (const Sleeper& s : sleepers_) {
    if (s.Deadline > steady_ && !s.Stop.stop_requested()) ++n;
  }
  return n;
}

bool ManualRuntime::sleepUntil(SteadyTime deadline, std::stop_token stop) {
  // Declared before the lock, so it is destroyed after the lock is released: its callback takes
  // the lock.
  std::stop_callback wake(stop, [this] {
    // The lock keeps a stop from falling between a sleeper's check and its wait, where the
    // notification would be lost.
    MutexLock lock(mu_);
    changed_.notifyAll();
  });
  MutexLock lock(mu_);
  if (stop.stop_requested()) return false;
  if (autoAdvance_) {
    moveOn(deadline - steady_);
    return true;
  }
  // A list keeps this iterator valid while other threads add and remove their own entries.
  auto self = sleepers_.insert(sleepers_.end(), Sleeper{deadline, stop});
  changed_.notifyAll();
  while (!stop.stop_requested() && steady_ < deadline) changed_.wait(lock);
  sleepers_.erase(self);
  changed_.notifyAll();
  // A stop wins even when the deadline has been reached as well.
  return !stop.stop_requested();
}

Result<std::jthread> ManualRuntime::startThread(std::string_view name,
                                                std::function<void(std::stop_token)> body) {
  {
    MutexLock lock(mu_);
    threadsAsked_.emplace_back(name);
    if (refuseThreads_) {
      return std::unexpected(threadStartError(name, "Resource temporarily unavailable"));
    }
  }
  return std::jthread(std::move(body));
}

Result<ProcessResult> ManualRuntime::runProcess(const std::vector<std::string>& argv,
                                                ProcessOutput output,
                                                std::chrono::milliseconds timeLimit) {
  ProcessHandler handler;
  {
    MutexLock lock(mu_);
    processesRun_.push_back(argv);
    handler = processes_;
  }
  // Answered outside the lock: a handler may move the clock or wait for sleepers.
  if (!handler) return fail("exec: no program in this test");
  return handler(argv, output, timeLimit);
}

void ManualRuntime::advance(SteadyDuration d) {
  MutexLock lock(mu_);
  moveOn(d);
}

// Nothing is notified, since sleepers wait on the steady clock alone.
void ManualRuntime::setWallTime(Time t) {
  MutexLock lock(mu_);
  wall_ = std::move(t);
}

void ManualRuntime::setAutoAdvance(bool on) {
  MutexLock lock(mu_);
  autoAdvance_ = on;
}

bool ManualRuntime::waitForSleepers(size_t n, std::chrono::milliseconds bound) {
  const auto until = std::chrono::steady_clock::now() + bound;
  MutexLock lock(mu_);
  while (asleep() < n) {
    if (std::chrono::steady_clock::now() >= until) return false;
    changed_.waitUntil(lock, until);
  }
  return true;
}

size_t ManualRuntime::sleepers() const {
  MutexLock lock(mu_);
  return asleep();
}

void ManualRuntime::refuseThreads(bool on) {
  MutexLock lock(mu_);
  refuseThreads_ = on;
}

std::vector<std::string> ManualRuntime::threadsAsked() const {
  MutexLock lock(mu_);
  return threadsAsked_;
}

void ManualRuntime::answerProcesses(ProcessHandler handler) {
  MutexLock lock(mu_);
  processes_ = std::move(handler);
}

std::vector<std::vector<std::string>> ManualRuntime::processesRun() const {
  MutexLock lock(mu_);
  return processesRun_;
}

}  // namespace kerv
