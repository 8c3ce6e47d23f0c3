#include "support/runtime.h"

#include <pthread.h>

#include <system_error>
#include <utility>

#include "support/mutex.h"

namespace kerv {

Error threadStartError(std::string_view name, std::string_view reason) {
  return Error{"failed to start thread " + std::string(name) + ": " + std::string(reason)};
}

Result<> Runtime::runCommand(const std::vector<std::string>& argv,
                             std::chrono::milliseconds timeLimit) {
  return commandOutcome(runProcess(argv, ProcessOutput::Discard, timeLimit), timeLimit);
}

Time RealRuntime::now() { return timeNow(); }

SteadyTime RealRuntime::steadyNow() { return std::chrono::steady_clock::now(); }

bool RealRuntime::sleepUntil(SteadyTime deadline, std::stop_token stop) {
  Mutex mu;
  CondVar woken;
  // Taking the lock before notifying means a stop between the check and the wait is not lost.
  std::stop_callback wake(stop, [&] {
    MutexLock lock(mu);
    woken.notifyAll();
  });
  MutexLock lock(mu);
  while (!stop.stop_requested() && std::chrono::steady_clock::now() < deadline) {
    woken.waitUntil(lock, deadline);
  }
  return !stop.stop_requested();
}

Result<std::jthread> RealRuntime::startThread(std::string_view name,
                                              std::function<void(std::stop_token)> body) {
  // The kernel keeps 15 bytes of a name and refuses a longer one, so it is cut. Named by the thread
  // itself, so the name is in place before its work begins.
  std::string shown(name.substr(0, 15));
  try {
    return std::jthread([shown = std::move(shown), body = std::move(body)](std::stop_token stop) {
      (void)pthread_setname_np(pthread_self(), shown.c_str());  // a name only helps a reader
      body(stop);
    });
  } catch (const std::system_error& e) {
    return std::unexpected(threadStartError(name, e.code().message()));
  }
}

Result<ProcessResult> RealRuntime::runProcess(const std::vector<std::string>& argv,
                                              ProcessOutput output,
                                              std::chrono::milliseconds timeLimit) {
  return ::kerv::runProcess(argv, output, timeLimit);
}

}  // namespace kerv
