#include "support/task_group.h"

#include <gtest/gtest.h>

#include <atomic>

#include "support/runtime.h"
#include "support/stop.h"

namespace kerv {
namespace {

TEST(TaskGroupTest, TasksRunConcurrentlyAndWaitJoinsThem) {
  TaskGroup group;
  // Each task waits for the other: they can only finish when both run at once.
  std::atomic<int> arrived = 0;
  for (int i = 0; i < 2; ++i) {
    ASSERT_TRUE(group.spawn([&](std::stop_token) {
      ++arrived;
      while (arrived < 2) std::this_thread::yield();
    }));
  }
  group.wait();
  EXPECT_EQ(arrived, 2);
}

TEST(TaskGroupTest, StopWakesRunningTasksAndRefusesNewOnes) {
  TaskGroup group;
  std::atomic<int> stoppedTasks = 0;
  for (int i = 0; i < 3; ++i) {
    ASSERT_TRUE(group.spawn([&](std::stop_token stop) {
      // The token is bound to the task's thread too, for the waits in support/.
      EXPECT_TRUE(boundStopToken().stop_possible());
      if (!RealRuntime().sleepUntil(SteadyTime::max(), stop)) ++stoppedTasks;
    }));
  }
  group.stop();  // returns only once all three have ended
  EXPECT_EQ(stoppedTasks, 3);
  bool ran = false;
  EXPECT_FALSE(group.spawn([&](std::stop_token) { ran = true; }));
  group.wait();
  EXPECT_FALSE(ran);
  group.stop();  // a second stop changes nothing
}

TEST(TaskGroupTest, TaskGivesUpWhenItsStarterIsStopped) {
  TaskGroup group;
  std::stop_source starter;
  {
    StopBinding bound(starter.get_token());
    ASSERT_TRUE(group.spawn(
        [](std::stop_token stop) { RealRuntime().sleepUntil(SteadyTime::max(), stop); }));
  }
  starter.request_stop();
  group.wait();  // returns only once the task has given up
  EXPECT_FALSE(group.token().stop_requested());
}

}  // namespace
}  // namespace kerv
