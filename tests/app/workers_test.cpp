#include "app/workers.h"

#include <gtest/gtest.h>

#include <atomic>
#include <memory>
#include <string>
#include <vector>

#include "support/manual_runtime.h"

namespace kerv {
namespace {

// An agent over an empty private database; its workers start through a manual runtime.
struct WorkersTest : ::testing::Test {
  Agent agent{Config{}, std::make_unique<Db>(":memory:")};
  ManualRuntime runtime;
  AgentWorkers workers{agent, runtime};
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

}  // namespace
}  // namespace kerv
