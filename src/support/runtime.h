// The one seam between the agent and the passing of time, sleeping, thread starts and child
// programs, in the manner of LevelDB's Env. The app makes one RealRuntime and hands it down by
// reference to everything that reads a clock, waits, starts a worker thread or runs a program;
// unit tests hand the same code a manual runtime (tests/support/manual_runtime.h) whose time moves
// only when the test says so, so a test of a timeout or of an order of events never waits on the
// wall clock.
//
// Every member is safe to call from several threads at once. A Runtime must outlive every thread
// it started and every caller it was handed to.
#pragma once

#include <chrono>
#include <functional>
#include <stop_token>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "support/error.h"
#include "support/process.h"
#include "support/timefmt.h"

namespace kerv {

using SteadyTime = std::chrono::steady_clock::time_point;
using SteadyDuration = std::chrono::steady_clock::duration;

class Runtime {
 public:
  virtual ~Runtime() = default;

  // The current instant in the local zone, as timeNow() gives it.
  virtual Time now() = 0;
  // The monotonic clock every deadline, period and silence is measured on.
  virtual SteadyTime steadyNow() = 0;
  // Sleeps until steadyNow() reaches deadline or stop is requested, whichever is first; false when
  // stop was requested (also when it already was on entry). A deadline already passed returns at
  // once.
  virtual bool sleepUntil(SteadyTime deadline, std::stop_token stop) = 0;
  // Starts body on a new thread named name (shown by ps and debuggers; cut to 15 bytes). The
  // jthread's own stop token is what body receives; the caller owns the thread. A thread the system
  // refuses (its task limit, memory) is the error "failed to start thread <name>: <reason>".
  virtual Result<std::jthread> startThread(std::string_view name,
                                           std::function<void(std::stop_token)> body) = 0;
  // Runs a child program exactly as support/process.h's runProcess does (same result, same errors,
  // same stop binding of the calling thread).
  virtual Result<ProcessResult> runProcess(const std::vector<std::string>& argv,
                                           ProcessOutput output,
                                           std::chrono::milliseconds timeLimit) = 0;

  // runProcess with the default time limit.
  Result<ProcessResult> runProcess(const std::vector<std::string>& argv, ProcessOutput output) {
    return runProcess(argv, output, kProcessTimeLimit);
  }
  // support/process.h's runCommand over this runtime's runProcess: a non-zero exit, a program
  // killed at its time limit or by a stop request is an error with the same texts.
  Result<> runCommand(const std::vector<std::string>& argv,
                      std::chrono::milliseconds timeLimit = kProcessTimeLimit);
};

// The system's clocks, threads and processes. Holds no state; the app makes one.
class RealRuntime final : public Runtime {
 public:
  Time now() override;
  SteadyTime steadyNow() override;
  bool sleepUntil(SteadyTime deadline, std::stop_token stop) override;
  Result<std::jthread> startThread(std::string_view name,
                                   std::function<void(std::stop_token)> body) override;
  using Runtime::runProcess;
  Result<ProcessResult> runProcess(const std::vector<std::string>& argv, ProcessOutput output,
                                   std::chrono::milliseconds timeLimit) override;
};

// The error text of a thread the system refused, shared by every Runtime.
Error threadStartError(std::string_view name, std::string_view reason);

}  // namespace kerv
