// An I/O thread's loop: it survives handlers that throw, and goes silent on the liveness list
// while a handler blocks it.
#include "api/io_loop.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <atomic>
#include <boost/asio/post.hpp>
#include <chrono>
#include <fstream>
#include <future>
#include <sstream>
#include <stdexcept>
#include <string>
#include <thread>

#include "support/captured_log.h"
#include "support/log.h"

namespace kerv {
namespace {

using namespace std::chrono_literals;
namespace asio = boost::asio;
using Clock = std::chrono::steady_clock;

TEST(IOLoop, HandlersThatThrowAreLoggedAndTheLoopGoesOn) {
  CapturedLog log;
  // All three handlers are queued before the loop thread exists, and the last one can run only if
  // the loop has outlived both throws.
  asio::io_context context(1);
  std::promise<void> after;
  asio::post(context, [] { throw std::runtime_error("boom in a completion handler"); });
  // An int is not a std::exception, so it has no what() to log and gives the "unknown exception"
  // line checked below.
  asio::post(context, [] { throw 42; });
  asio::post(context, [&] { after.set_value(); });
  std::thread loop([&] { runIOLoop(context, "7", {}, 1h); });
  auto served = after.get_future();
  EXPECT_EQ(served.wait_for(10s), std::future_status::ready);
  // The loop is stopped and joined before the log is read, so its thread can no longer be writing.
  context.stop();
  loop.join();
  std::string text = log.text();
  EXPECT_NE(text.find("HTTP I/O loop 7 failed: boom in a completion handler; serving on"),
            std::string::npos)
      << text;
  EXPECT_NE(text.find("HTTP I/O loop 7 failed: unknown exception; serving on"), std::string::npos)
      << text;
}

TEST(IOLoop, ReportsWhileItTurnsAndGoesSilentWhenBlocked) {
  Liveness list;
  const auto allowed = 1s;
  LivenessBeacon beacon = list.watch("HTTP I/O thread 0", allowed);
  asio::io_context context(1);
  // Atomic because the loop thread increments it while the test thread polls.
  std::atomic<int> beats{0};
  Clock::time_point started;
  std::thread loop([&] { runIOLoop(context, "0", beacon, 1ms, [&] { ++beats; }); });

  // Turning: each beat reports, so silence is measured from the latest beat.
  for (int i = 0; i < 1000 && beats < 3; ++i) std::this_thread::sleep_for(5ms);
  ASSERT_GE(beats.load(), 3);
  auto turning = Clock::now();
  while (beats < 6) std::this_thread::sleep_for(1ms);
  // The moment to judge is passed in, so a point 999 ms after `turning` is checked without waiting
  // for it.
  EXPECT_EQ(list.stalledWorker(turning + allowed - 1ms), "");

  // Blocked in a handler: nothing reports after the handler began.
  std::promise<void> release;
  std::promise<Clock::time_point> began;
  asio::post(context, [&] {
    began.set_value(Clock::now());
    release.get_future().wait();
  });
  started = began.get_future().get();
  // The context's one thread sits in the handler, so no beat can follow `started`; 1001 ms of
  // silence exceeds the 1 s allowed.
  EXPECT_EQ(list.stalledWorker(started + allowed + 1ms), "HTTP I/O thread 0");
  release.set_value();
  // Waiting for a beat beyond `before` shows the loop is turning again before the list is asked.
  int before = beats;
  while (beats == before) std::this_thread::sleep_for(1ms);
  EXPECT_EQ(list.stalledWorker(Clock::now()), "");
  context.stop();
  loop.join();
}

}  // namespace
}  // namespace kerv
