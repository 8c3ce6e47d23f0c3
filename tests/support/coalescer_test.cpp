#include "support/coalescer.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <memory>
#include <stdexcept>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "support/error.h"
#include "support/liveness.h"
#include "support/mutex.h"

namespace kerv {
namespace {

// A job whose runs can be held at their start, so tests arrange arrivals during a run. Each run
// returns its number and records the "state" (a counter of changes) it saw.
class Gate {
 public:
  int job() {
    MutexLock lock(mu_);
    int number = ++runs_;
    seen_.push_back(changes_);
    inRun_ = true;
    changed_.notifyAll();
    while (held_) changed_.wait(lock);
    inRun_ = false;
    return number;
  }
  void hold(bool h) {
    MutexLock lock(mu_);
    held_ = h;
    changed_.notifyAll();
  }
  void waitInRun() {
    MutexLock lock(mu_);
    while (!inRun_) changed_.wait(lock);
  }
  void change() {
    MutexLock lock(mu_);
    ++changes_;
  }
  int runs() {
    MutexLock lock(mu_);
    return runs_;
  }
  std::vector<int> seen() {
    MutexLock lock(mu_);
    return seen_;
  }

 private:
  Mutex mu_;
  CondVar changed_;
  bool held_ = false;
  bool inRun_ = false;
  int runs_ = 0;
  int changes_ = 0;
  std::vector<int> seen_;
};

TEST(CoalescerTest, CallersArrivingDuringARunShareTheNextRun) {
  Gate gate;
  Coalescer<int> c([&] { return gate.job(); }, [](std::string_view) { return -1; });
  gate.hold(true);
  std::jthread first([&] { EXPECT_EQ(c.run(), 1); });
  gate.waitInRun();
  gate.change();
  std::vector<std::jthread> later;
  for (int i = 0; i < 4; ++i) later.emplace_back([&] { EXPECT_EQ(c.run(), 2); });
  // Once the late callers wait for run 1 to end, releasing it lets exactly one more run start.
  while (c.waiters() < 5) std::this_thread::yield();
  gate.hold(false);
  first.join();
  later.clear();
  EXPECT_EQ(gate.runs(), 2);
  EXPECT_EQ(gate.seen(), (std::vector<int>{0, 1}));  // run 2 saw the change made during run 1
  EXPECT_EQ(c.run(), 3);  // an idle coalescer runs on the caller's thread at once
}

TEST(CoalescerTest, BackgroundRequestsDuringARunGetOneMoreRun) {
  Gate gate;
  Coalescer<int> c([&] { return gate.job(); }, [](std::string_view) { return -1; });
  std::vector<std::jthread> runners;
  int starts = 0;
  auto start = [&](std::function<void()> runner) {
    ++starts;
    runners.emplace_back(std::move(runner));
    return true;
  };
  gate.hold(true);
  c.request(start);
  gate.waitInRun();
  gate.change();
  for (int i = 0; i < 3; ++i) c.request(start);  // share one further run
  gate.hold(false);
  c.waitIdle();
  EXPECT_EQ(starts, 1);  // never a second runner
  EXPECT_EQ(gate.runs(), 2);
  EXPECT_EQ(gate.seen(), (std::vector<int>{0, 1}));

  // Requests made while the runner is still starting count as made during its first run.
  std::function<void()> deferred;
  c.request([&](std::function<void()> runner) {
    deferred = std::move(runner);
    return true;
  });
  gate.change();
  c.request(start);
  c.request(start);
  deferred();
  c.waitIdle();
  EXPECT_EQ(starts, 1);
  EXPECT_EQ(gate.seen(), (std::vector<int>{0, 1, 2, 2}));  // two runs, as if one had begun

  // A runner that cannot be started drops the request and leaves the coalescer idle.
  c.request([](std::function<void()>) { return false; });
  c.waitIdle();
  EXPECT_EQ(gate.runs(), 4);
}

// Run 2 throws; runs 1 and 3 return their numbers.
Result<int> failingSecondRun(Gate& gate) {
  int number = gate.job();
  if (number == 2) throw std::runtime_error("disk gone");
  return number;
}

TEST(CoalescerTest, ARunThatThrowsFailsItsWaitersAndLaterRunsWork) {
  Gate gate;
  Coalescer<Result<int>> c([&] { return failingSecondRun(gate); });
  gate.hold(true);
  std::jthread first([&] { EXPECT_EQ(c.run(), 1); });
  gate.waitInRun();
  // Four callers share run 2, which throws: each of them gets the failure.
  std::vector<std::jthread> later;
  for (int i = 0; i < 4; ++i) {
    later.emplace_back([&] {
      Result<int> r = c.run();
      ASSERT_FALSE(r.has_value());
      EXPECT_EQ(r.error().message, "unexpected exception: disk gone");
    });
  }
  while (c.waiters() < 5) std::this_thread::yield();
  gate.hold(false);
  first.join();
  later.clear();
  EXPECT_EQ(c.waiters(), 0);
  // The coalescer is not left marked as running: the next caller runs at once.
  EXPECT_EQ(c.run(), 3);
}

TEST(CoalescerTest, AnyThrownValueMapsToTheFailureGiven) {
  int calls = 0;
  Coalescer<int> c(
      [&]() -> int {
        if (++calls == 1) throw 42;
        return calls;
      },
      [](std::string_view what) { return what == "unknown exception" ? -1 : -2; });
  EXPECT_EQ(c.run(), -1);
  EXPECT_EQ(c.run(), 2);
}

TEST(CoalescerTest, BackgroundRunnerSurvivesAThrowAndADroppedRunner) {
  Gate gate;
  Coalescer<Result<int>> c([&] { return failingSecondRun(gate); });
  std::vector<std::jthread> runners;
  auto start = [&](std::function<void()> runner) {
    runners.emplace_back(std::move(runner));
    return true;
  };
  for (int i = 0; i < 2; ++i) {  // run 1, then run 2 which throws
    c.request(start);
    c.waitIdle();
  }
  EXPECT_EQ(gate.runs(), 2);

  // A runner accepted and then dropped unrun (a task queue cut it short) leaves no request due.
  {
    std::function<void()> accepted;
    c.request([&](std::function<void()> runner) {
      accepted = std::move(runner);
      return true;
    });
  }
  c.waitIdle();
  EXPECT_EQ(gate.runs(), 2);

  c.request(start);
  c.waitIdle();
  EXPECT_EQ(gate.runs(), 3);
  EXPECT_EQ(c.run(), 4);
}

// A shared pass over read-only state (the key list's form): callers that arrive during a run share
// the next run, never the one already under way, and see what was changed before they arrived.
TEST(CoalescerTest, LateCallersShareTheNextRunsResult) {
  std::atomic<int> runs{0};
  std::atomic<bool> release{false};
  std::atomic<int> version{0};  // what a run "reads"
  Coalescer<std::shared_ptr<const int>> shared(
      [&] {
        int seen = version.load();
        ++runs;
        while (!release) std::this_thread::sleep_for(std::chrono::milliseconds(1));
        return std::make_shared<const int>(seen);
      },
      [](std::string_view) { return std::shared_ptr<const int>(); });
  int first = -1;
  std::thread a([&] { first = *shared.run(); });
  while (runs < 1) std::this_thread::sleep_for(std::chrono::milliseconds(1));
  version = 1;  // a change committed after run 1 read, before the late callers arrive
  std::vector<int> late(8, -1);
  std::vector<std::thread> callers;
  for (int i = 0; i < 8; ++i) callers.emplace_back([&, i] { late[i] = *shared.run(); });
  while (shared.waiters() < 9) std::this_thread::yield();
  EXPECT_EQ(runs.load(), 1);  // the late callers wait; none joins run 1
  release = true;
  a.join();
  for (auto& t : callers) t.join();
  EXPECT_EQ(first, 0);
  for (int v : late) EXPECT_EQ(v, 1);
  EXPECT_EQ(runs.load(), 2);
}

// A pass that throws gives its callers the failure outcome; the next call runs the job again.
TEST(CoalescerTest, AFailedPassIsRunAgainByTheNextCaller) {
  int calls = 0;
  Coalescer<std::shared_ptr<const int>> shared(
      [&]() -> std::shared_ptr<const int> {
        if (++calls == 1) throw std::runtime_error("boom");
        return std::make_shared<const int>(calls);
      },
      [](std::string_view what) {
        return what == "boom" ? std::shared_ptr<const int>() : std::make_shared<const int>(-1);
      });
  EXPECT_EQ(shared.run(), nullptr);
  auto second = shared.run();
  ASSERT_NE(second, nullptr);
  EXPECT_EQ(*second, 2);
}

// A result lives only as long as the callers it served keep it: a large node's key list answer is
// tens of megabytes and must not stay until the next call.
TEST(CoalescerTest, AResultIsNotKeptAfterItsCallersDropIt) {
  Coalescer<std::shared_ptr<const std::string>> shared(
      [] { return std::make_shared<const std::string>(1000, 'a'); },
      [](std::string_view) { return std::shared_ptr<const std::string>(); });
  std::weak_ptr<const std::string> alone = shared.run();
  EXPECT_TRUE(alone.expired());
  auto held = shared.run();
  std::weak_ptr<const std::string> kept = held;
  EXPECT_FALSE(kept.expired());
  held.reset();
  EXPECT_TRUE(kept.expired());
}

// A caller waiting for a run another thread performs relays that run's progress to its own
// bindings while it waits: waiting on work in progress is not being stuck.
TEST(CoalescerTest, WaitersRelayTheProgressOfTheRunTheyWaitFor) {
  std::atomic<int> relayed{0};
  std::atomic<int> runnerReports{0};
  std::atomic<bool> relayedDuringRun{false};
  std::atomic<int> runs{0};
  Coalescer<int> c(
      [&]() -> int {
        if (++runs > 1) return 0;
        // Run 1: once the second caller waits, report progress and see it relayed before ending.
        while (c.waiters() < 2) std::this_thread::yield();
        reportProgress();
        auto bound = std::chrono::steady_clock::now() + std::chrono::seconds(10);
        while (relayed == 0 && std::chrono::steady_clock::now() < bound) std::this_thread::yield();
        relayedDuringRun = relayed > 0;
        return 1;
      },
      [](std::string_view) { return -1; });
  std::jthread runner([&] {
    ProgressBinding own([&] { ++runnerReports; });
    EXPECT_EQ(c.run(), 1);
  });
  while (c.waiters() < 1) std::this_thread::yield();
  std::jthread waiter([&] {
    ProgressBinding own([&] { ++relayed; });
    (void)c.run();  // only the relay matters here
  });
  runner.join();
  waiter.join();
  EXPECT_TRUE(relayedDuringRun);
  EXPECT_EQ(runnerReports.load(), 1);  // the runner's own binding hears its report too
}

}  // namespace
}  // namespace kerv
