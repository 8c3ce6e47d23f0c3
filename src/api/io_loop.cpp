/*
 * Keeps an io_context running on the calling thread, with a timer that re-arms itself on each
 * beat. runIOLoop holds the work guard and the Heartbeat on its own stack, and the timer's
 * handlers execute inside run(). An exception from a handler unwinds to the loop, which logs it
 * and runs the same context again.
 */
#include "api/io_loop.h"

#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/steady_timer.hpp>
#include <exception>
#include <string>

#include "support/log.h"

namespace kerv {

namespace {

namespace asio = boost::asio;

struct Heartbeat {
  asio::steady_timer Timer;
  LivenessBeacon Beacon;
  std::chrono::milliseconds Period;
  const std::function<void()>& OnBeat;

  void arm() {
    Timer.expires_after(Period);
    Timer.async_wait([this](boost::system::error_code ec) {
      if (ec) return;  // cancelled: the loop is ending
      // Armed again first, so that an onBeat that throws does not end the beat.
      arm();
      Beacon.alive();
      if (OnBeat) OnBeat();
    });
  }
};

void reportFailure(std::string_view name, std::string_view what) {
  logLine(LogPriority::Error,
          "HTTP I/O loop " + std::string(name) + " failed: " + std::string(what) + "; serving on");
}

}  // namespace

void runIOLoop(asio::io_context& context, std::string_view name, LivenessBeacon beacon,
               std::chrono::milliseconds period, const std::function<void()>& onBeat) {
  auto work = asio::make_work_guard(context);
  Heartbeat beat{asio::steady_timer(context), beacon, period, onBeat};
  beacon.alive();
  beat.arm();
  // The work guard keeps run() from returning for lack of work, so a normal return means the
  // context was stopped. After an exception, Asio allows run() to be called again without
  // restart().
  for (;;) {
    try {
      context.run();
      break;
    } catch (const std::exception& e) {
      reportFailure(name, e.what());
    } catch (...) {
      reportFailure(name, "unknown exception");
    }
  }
  beat.Timer.cancel();
}

}  // namespace kerv
