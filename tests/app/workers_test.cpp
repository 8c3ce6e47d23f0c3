#include "app/workers.h"

#include <gtest/gtest.h>

#include <atomic>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "support/captured_log.h"
#include "support/manual_runtime.h"

namespace kerv {
namespace {

// An agent over an empty private database; its workers start through a manual runtime.
struct WorkersTest : ::testing::Test {
  ManualRuntime runtime;
  Agent agent{Config{}, std::make_unique<Db>(":memory:"), runtime};
  AgentWorkers workers{agent};
};

TEST_F(WorkersTest, RefusedThreadIsAnErrorAndNothingOfItRuns) {
  runtime.refuseThreads(true);
  std::atomic<bool> ran = false, joined = false;
  auto r = workers.start(
      "IP enforcer", [&](std::stop_token) { ran = true; }, [&] { joined = true; });
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(r.error().message,
            "failed to start thread IP enforcer: Resource temporarily unavailable");
  workers.stop();
  EXPECT_FALSE(ran);
  EXPECT_FALSE(joined);
}

TEST_F(WorkersTest, WorkerGroupsStopAtTheFirstRefusedThread) {
  runtime.refuseThreads(true);
  auto stream = workers.startLogStream();
  ASSERT_FALSE(stream.has_value());
  EXPECT_EQ(stream.error().message,
            "failed to start thread log stream reader: Resource temporarily unavailable");
  auto ticking = workers.startTickingWorkers();
  ASSERT_FALSE(ticking.has_value());
  EXPECT_EQ(ticking.error().message,
            "failed to start thread sync worker: Resource temporarily unavailable");
  EXPECT_EQ(runtime.threadsAsked(), (std::vector<std::string>{"log stream reader", "sync worker"}));
}

TEST_F(WorkersTest, StopWakesSleepingWorkersAndJoinsInReverseOrder) {
  std::vector<std::string> order;  // written by stop() on this thread only
  for (std::string name : {"first", "second"}) {
    auto r = workers.start(
        name,
        [this](std::stop_token stop) { EXPECT_FALSE(runtime.sleepUntil(SteadyTime::max(), stop)); },
        [&order, name] { order.push_back(name); });
    ASSERT_TRUE(r.has_value()) << r.error().message;
  }
  ASSERT_TRUE(runtime.waitForSleepers(2));
  workers.stop();
  EXPECT_EQ(order, (std::vector<std::string>{"second", "first"}));
  EXPECT_EQ(runtime.sleepers(), 0u);
}

// A stop held past its deadline ends the process with a status of its own, after a line naming
// what it waited for; a stop that finishes in time, or a watch the system refuses, does not.
TEST_F(WorkersTest, AStopCutShortAtItsDeadlineExitsNonZero) {
  CapturedLog captured;
  std::stop_source held;
  ASSERT_TRUE(workers.start("stuck worker", [&](std::stop_token) {
    // A wait no stop request reaches: it ends on the test's own token.
    (void)runtime.sleepUntil(SteadyTime::max(), held.get_token());  // ended by the test, not stop
  }));
  ASSERT_TRUE(runtime.waitForSleepers(1));
  std::atomic<int> exited = -1;
  auto deadline = startStopDeadline(workers, runtime, [&](int status) { exited = status; });
  ASSERT_TRUE(deadline.has_value()) << deadline.error().message;
  std::jthread stopping([&] { workers.stop(); });
  ASSERT_TRUE(runtime.waitForSleepers(2));  // the stuck worker and the deadline's watch
  runtime.advance(kStopDeadline - std::chrono::seconds(1));
  EXPECT_EQ(exited.load(), -1);
  runtime.advance(std::chrono::seconds(1));
  deadline->join();
  EXPECT_EQ(exited.load(), kStopCutShortStatus);
  EXPECT_NE(kStopCutShortStatus, 0);
  held.request_stop();
  stopping.join();
  std::string log = captured.text();
  EXPECT_NE(log.find("Shutdown did not finish within 10 s, still waiting for the stuck worker; "
                     "exiting"),
            std::string::npos)
      << log;

  // In time: the watch ends without a word.
  exited = -1;
  auto kept = startStopDeadline(workers, runtime, [&](int status) { exited = status; });
  ASSERT_TRUE(kept.has_value());
  kept->request_stop();
  kept->join();
  EXPECT_EQ(exited.load(), -1);

  runtime.refuseThreads(true);
  auto refused = startStopDeadline(workers, runtime, [&](int status) { exited = status; });
  ASSERT_FALSE(refused.has_value());
  EXPECT_EQ(refused.error().message,
            "failed to start thread stop deadline: Resource temporarily unavailable");
}

}  // namespace
}  // namespace kerv
