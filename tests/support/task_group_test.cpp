#include "support/task_group.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <atomic>
#include <fstream>
#include <latch>
#include <sstream>
#include <stdexcept>

#include "support/counters.h"
#include "support/liveness.h"
#include "support/log.h"
#include "support/manual_runtime.h"
#include "support/periodic.h"
#include "support/runtime.h"
#include "support/stop.h"
#include "support/temp_dir.h"

namespace kerv {
namespace {

using testing_support::TempDir;

uint64_t droppedSoFar() { return counters().BackgroundTasks.Dropped.load(); }

// The log lines written while it lives.
class LogCapture {
 public:
  LogCapture() : path_(dir_.file("log")) {
    fd_ = ::open(path_.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
    setLogFd(fd_);
  }
  ~LogCapture() {
    setLogFd(-1);
    ::close(fd_);
  }
  std::string text() const {
    std::stringstream s;
    s << std::ifstream(path_).rdbuf();
    return s.str();
  }

 private:
  TempDir dir_;
  std::string path_;
  int fd_ = -1;
};

// A task that holds its thread until released, and says when it has begun.
struct Gate {
  std::atomic<bool> begun = false;
  std::atomic<bool> open = false;
  std::function<void(std::stop_token)> task() {
    return [this](std::stop_token) {
      begun = true;
      while (!open) std::this_thread::yield();
    };
  }
  void waitBegun() const {
    while (!begun) std::this_thread::yield();
  }
};

TEST(TaskGroupTest, TasksRunConcurrentlyAndWaitJoinsThem) {
  TaskGroup group;
  // Each task waits for the other: they can only finish when both run at once.
  std::atomic<int> arrived = 0;
  for (int i = 0; i < 2; ++i) {
    ASSERT_TRUE(group.spawn("meet", [&](std::stop_token) {
      ++arrived;
      while (arrived < 2) std::this_thread::yield();
    }));
  }
  group.wait();
  EXPECT_EQ(arrived, 2);
}

TEST(TaskGroupTest, StopWakesRunningTasksAndRefusesNewOnes) {
  TaskGroup group(TaskGroupOptions{.Threads = 3});
  std::atomic<int> stoppedTasks = 0;
  std::atomic<int> begun = 0;
  for (int i = 0; i < 3; ++i) {
    ASSERT_TRUE(group.spawn("sleeper", [&](std::stop_token stop) {
      // The token is bound to the task's thread too, for the waits in support/.
      EXPECT_TRUE(boundStopToken().stop_possible());
      ++begun;
      if (!RealRuntime().sleepUntil(SteadyTime::max(), stop)) ++stoppedTasks;
    }));
  }
  while (begun < 3) std::this_thread::yield();
  group.stop();  // returns only once all three have ended
  EXPECT_EQ(stoppedTasks, 3);
  bool ran = false;
  const uint64_t dropped = droppedSoFar();
  auto refused = group.spawn("late", [&](std::stop_token) { ran = true; });
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().message, "background tasks have stopped, dropped: late");
  EXPECT_EQ(droppedSoFar(), dropped + 1);
  group.wait();
  EXPECT_FALSE(ran);
  group.stop();  // a second stop changes nothing
}

TEST(TaskGroupTest, TaskGivesUpWhenItsStarterIsStopped) {
  TaskGroup group;
  std::stop_source starter;
  {
    StopBinding bound(starter.get_token());
    ASSERT_TRUE(group.spawn("sleeper", [](std::stop_token stop) {
      RealRuntime().sleepUntil(SteadyTime::max(), stop);
    }));
  }
  starter.request_stop();
  group.wait();  // returns only once the task has given up
  EXPECT_FALSE(group.token().stop_requested());
}

TEST(TaskGroupTest, NeverMoreThreadsThanTheLimit) {
  std::atomic<int> started = 0;
  TaskGroupOptions options;
  options.Threads = 2;
  options.StartThread = [&](std::function<void()> body) {
    ++started;
    return startSystemThread(std::move(body));
  };
  TaskGroup group(options);
  std::atomic<int> ran = 0;
  for (int i = 0; i < 50; ++i) {
    ASSERT_TRUE(group.spawn("count", [&](std::stop_token) { ++ran; }));
  }
  group.wait();
  EXPECT_EQ(ran, 50);
  EXPECT_LE(started, 2);
}

TEST(TaskGroupTest, FullQueueDropsTheNewestTaskAndCountsIt) {
  TaskGroup group(TaskGroupOptions{.Threads = 1, .QueueLimit = 2});
  Gate gate;
  ASSERT_TRUE(group.spawn("first", gate.task()));
  gate.waitBegun();  // the one thread is busy; the next two wait in the queue
  std::vector<std::string> ran;
  Mutex mu;
  auto record = [&](std::string name) {
    return [&, name](std::stop_token) {
      MutexLock lock(mu);
      ran.push_back(name);
    };
  };
  ASSERT_TRUE(group.spawn("second", record("second")));
  ASSERT_TRUE(group.spawn("third", record("third")));
  const uint64_t dropped = droppedSoFar();
  auto refused = group.spawn("violation report for r1", record("fourth"));
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().message,
            "background task queue full (2 waiting), dropped: violation report for r1");
  EXPECT_EQ(droppedSoFar(), dropped + 1);

  gate.open = true;
  group.wait();
  MutexLock lock(mu);
  EXPECT_EQ(ran, (std::vector<std::string>{"second", "third"}));
}

TEST(TaskGroupTest, StopCutsQueuedTasksShortAndSaysSo) {
  LogCapture log;
  TaskGroup group(TaskGroupOptions{.Threads = 1});
  std::atomic<bool> begun = false;
  std::atomic<bool> firstStopped = false;
  ASSERT_TRUE(group.spawn("first", [&](std::stop_token stop) {
    begun = true;
    firstStopped = !RealRuntime().sleepUntil(SteadyTime::max(), stop);
  }));
  while (!begun) std::this_thread::yield();
  std::atomic<int> ranQueued = 0;
  ASSERT_TRUE(group.spawn("report a", [&](std::stop_token) { ++ranQueued; }));
  ASSERT_TRUE(group.spawn("report b", [&](std::stop_token) { ++ranQueued; }));
  const uint64_t dropped = droppedSoFar();
  group.stop();
  EXPECT_TRUE(firstStopped);
  EXPECT_EQ(ranQueued, 0);
  EXPECT_EQ(droppedSoFar(), dropped + 2);
  EXPECT_NE(
      log.text().find(" Warning: 2 background tasks cut short at stop: [report a report b]\n"),
      std::string::npos)
      << log.text();
}

// A pool over a runtime asks it for its threads by name: a refusal is the runtime's error, and a
// thread it starts runs the tasks.
TEST(TaskGroupTest, ThreadsComeFromTheRuntime) {
  ManualRuntime runtime;
  runtime.refuseThreads(true);
  {
    TaskGroup group(runtimeThreads(runtime, "background sync"));
    auto refused = group.spawn("full sync", [](std::stop_token) {});
    ASSERT_FALSE(refused);
    EXPECT_EQ(refused.error().message,
              "cannot start a thread for full sync: failed to start thread background sync: "
              "Resource temporarily unavailable");
  }
  runtime.refuseThreads(false);
  TaskGroup group(runtimeThreads(runtime, "background sync"));
  std::atomic<bool> ran = false;
  ASSERT_TRUE(group.spawn("full sync", [&](std::stop_token) { ran = true; }));
  group.wait();
  group.stop();
  EXPECT_TRUE(ran);
  EXPECT_EQ(runtime.threadsAsked(),
            (std::vector<std::string>{"background sync", "background sync"}));
}

TEST(TaskGroupTest, AThreadThatCannotStartIsAnError) {
  // The kernel refuses every thread: the task is dropped, counted, and the caller told why.
  {
    TaskGroupOptions options;
    options.StartThread = [](std::function<void()>) -> Result<std::jthread> {
      return fail("Resource temporarily unavailable");
    };
    TaskGroup group(options);
    bool ran = false;
    const uint64_t dropped = droppedSoFar();
    auto refused = group.spawn("violation report for r1", [&](std::stop_token) { ran = true; });
    ASSERT_FALSE(refused);
    EXPECT_EQ(
        refused.error().message,
        "cannot start a thread for violation report for r1: Resource temporarily unavailable");
    EXPECT_EQ(droppedSoFar(), dropped + 1);
    group.wait();  // nothing is left waiting
    group.stop();
    EXPECT_FALSE(ran);
  }
  // It refuses the second thread only: the task waits for the first one and runs.
  {
    LogCapture log;
    std::atomic<int> starts = 0;
    TaskGroupOptions options;
    options.StartThread = [&](std::function<void()> body) -> Result<std::jthread> {
      if (++starts > 1) return fail("Resource temporarily unavailable");
      return startSystemThread(std::move(body));
    };
    TaskGroup group(options);
    Gate gate;
    ASSERT_TRUE(group.spawn("first", gate.task()));
    gate.waitBegun();
    std::atomic<bool> ran = false;
    ASSERT_TRUE(group.spawn("second", [&](std::stop_token) { ran = true; }));
    EXPECT_NE(log.text().find("Warning: cannot start another thread for background tasks (second "
                              "waits for a running one): Resource temporarily unavailable"),
              std::string::npos)
        << log.text();
    gate.open = true;
    group.wait();
    EXPECT_TRUE(ran);
  }
}

TEST(TaskGroupTest, AThrowingTaskEndsAloneAndTheThreadGoesOn) {
  LogCapture log;
  TaskGroup group(TaskGroupOptions{.Threads = 1});
  ASSERT_TRUE(group.spawn("bad report", [](std::stop_token) { throw std::runtime_error("boom"); }));
  std::atomic<bool> ran = false;
  ASSERT_TRUE(group.spawn("next", [&](std::stop_token) { ran = true; }));
  group.wait();
  EXPECT_TRUE(ran);
  EXPECT_NE(log.text().find(" Background task bad report failed: boom\n"), std::string::npos)
      << log.text();
}

TEST(TaskGroupTest, ThreadsReportLivenessWhileIdleAndAfterTasks) {
  using std::chrono::steady_clock;
  constexpr auto kSilence = std::chrono::minutes(1);
  constexpr auto kTick = std::chrono::milliseconds(1);
  Liveness list;
  TaskGroupOptions options;
  options.Threads = 1;
  options.IdleReport = kTick;
  TaskGroup group(options);
  group.watchThreads(list, "violation report", kSilence);

  // A task that does not end: its thread stops reporting, and shows as stalled once its allowed
  // silence has passed (asked of the list for a moment that far ahead).
  std::atomic<bool> open = false;
  std::atomic<int64_t> begunAt = 0;
  ASSERT_TRUE(group.spawn("stuck", [&](std::stop_token) {
    begunAt = steady_clock::now().time_since_epoch().count();
    while (!open) std::this_thread::yield();
  }));
  while (begunAt == 0) std::this_thread::yield();
  const steady_clock::time_point begun{steady_clock::duration(begunAt.load())};
  EXPECT_EQ(list.stalledWorker(begun + kSilence + kTick), "violation report 1");

  // It reports once the task has ended...
  const auto released = steady_clock::now();
  open = true;
  group.wait();
  EXPECT_EQ(list.stalledWorker(released + kSilence), "");
  // ...and again while idle.
  const auto idle = steady_clock::now();
  while (!list.stalledWorker(idle + kSilence).empty()) std::this_thread::yield();
}

}  // namespace
}  // namespace kerv
