// A Runtime for unit tests: time stands still until the test moves it, sleepers wake when their
// deadline is reached or on stop, and child programs are answered by the test. Threads are real
// threads, so code that starts workers runs as it does in the agent; a test can refuse their start
// to show what a refused thread does.
//
// An order of events is awaited without sleeping on the wall clock: the test advances the clock,
// then waits until the threads under test sleep again (waitForSleepers), which they do only after
// the work of that tick. A sleeper whose deadline the clock has reached no longer counts as asleep,
// even before its thread has run, so waitForSleepers right after advance waits for the next sleep.
#pragma once

#include <chrono>
#include <cstddef>
#include <functional>
#include <list>
#include <stop_token>
#include <string>
#include <vector>

#include "support/mutex.h"
#include "support/runtime.h"

namespace kerv {

class ManualRuntime : public Runtime {
 public:
  using ProcessHandler = std::function<Result<ProcessResult>(const std::vector<std::string>& argv,
                                                             ProcessOutput output,
                                                             std::chrono::milliseconds timeLimit)>;

  // The wall clock starts at wallStart (2025-03-01 10:00:00 UTC unless given), the steady clock at
  // an arbitrary point far from its epoch.
  explicit ManualRuntime(Time wallStart = makeUTC(2025, 3, 1, 10));

  Time now() override EXCLUDES(mu_);
  SteadyTime steadyNow() override EXCLUDES(mu_);
  // Returns when advance() reaches deadline or stop is requested; with auto-advance, moves the
  // clocks to deadline and returns at once.
  bool sleepUntil(SteadyTime deadline, std::stop_token stop) override EXCLUDES(mu_);
  // A real thread, or the refusal error while refuseThreads is set. Either way the name is kept.
  Result<std::jthread> startThread(std::string_view name,
                                   std::function<void(std::stop_token)> body) override
      EXCLUDES(mu_);
  using Runtime::runProcess;
  // Recorded, then answered by the handler; without one, the error "exec: no program in this
  // test".
  Result<ProcessResult> runProcess(const std::vector<std::string>& argv, ProcessOutput output,
                                   std::chrono::milliseconds timeLimit) override EXCLUDES(mu_);

  // Moves both clocks on by d (not negative) and wakes every sleeper whose deadline is reached.
  void advance(SteadyDuration d) EXCLUDES(mu_);
  // Sets the wall clock alone (a given local minute, a month's end); the steady clock stays.
  void setWallTime(Time t) EXCLUDES(mu_);
  // On: every sleep jumps the clocks to its deadline (a simulation run on one thread).
  void setAutoAdvance(bool on) EXCLUDES(mu_);
  // Waits until at least n threads sleep with a deadline still ahead of the clock and no stop
  // requested. The bound, on the real clock, only keeps a broken test from hanging: false when it
  // passed first.
  bool waitForSleepers(size_t n, std::chrono::milliseconds bound = std::chrono::seconds(10))
      EXCLUDES(mu_);
  // How many threads sleep as waitForSleepers counts them.
  size_t sleepers() const EXCLUDES(mu_);

  // While on, startThread fails as when the system refuses a thread.
  void refuseThreads(bool on) EXCLUDES(mu_);
  // The names of every thread asked for, started or refused, in order.
  std::vector<std::string> threadsAsked() const EXCLUDES(mu_);
  void answerProcesses(ProcessHandler handler) EXCLUDES(mu_);
  // The argument vectors of every program run, in order.
  std::vector<std::vector<std::string>> processesRun() const EXCLUDES(mu_);

 private:
  struct Sleeper {
    SteadyTime Deadline;
    std::stop_token Stop;
  };
  void moveOn(SteadyDuration d) REQUIRES(mu_);
  size_t asleep() const REQUIRES(mu_);

  mutable Mutex mu_;
  CondVar changed_;  // the clock moved, a sleep began or ended, a stop was requested
  Time wall_ GUARDED_BY(mu_);
  SteadyTime steady_ GUARDED_BY(mu_);
  bool autoAdvance_ GUARDED_BY(mu_) = false;
  std::list<Sleeper> sleepers_ GUARDED_BY(mu_);
  bool refuseThreads_ GUARDED_BY(mu_) = false;
  std::vector<std::string> threadsAsked_ GUARDED_BY(mu_);
  ProcessHandler processes_ GUARDED_BY(mu_);
  std::vector<std::vector<std::string>> processesRun_ GUARDED_BY(mu_);
};

}  // namespace kerv
