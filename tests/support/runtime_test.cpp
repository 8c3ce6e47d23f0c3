#include "support/runtime.h"

#include <gtest/gtest.h>
#include <pthread.h>
#include <sys/resource.h>
#include <unistd.h>

#include <atomic>
#include <cstdio>
#include <string>
#include <thread>
#include <vector>

#include "support/manual_runtime.h"

namespace kerv {
namespace {

using namespace std::chrono_literals;
using Argv = std::vector<std::string>;

// ---- The real runtime ----

TEST(RealRuntimeTest, SleepReportsWhetherItWasStopped) {
  RealRuntime runtime;
  std::stop_source stop;
  EXPECT_TRUE(runtime.sleepUntil(runtime.steadyNow(), stop.get_token()));
  stop.request_stop();
  EXPECT_FALSE(runtime.sleepUntil(SteadyTime::max(), stop.get_token()));
}

TEST(RealRuntimeTest, StartedThreadRunsUnderItsName) {
  RealRuntime runtime;
  std::string seen;
  auto thread = runtime.startThread("a name longer than fifteen", [&](std::stop_token) {
    char name[32] = {};
    pthread_getname_np(pthread_self(), name, sizeof name);
    seen = name;
  });
  ASSERT_TRUE(thread.has_value()) << thread.error().message;
  thread->join();
  EXPECT_EQ(seen, "a name longer t");
}

#if !defined(__SANITIZE_ADDRESS__) && !defined(__SANITIZE_THREAD__)
// Run in a child: with no address space left for another thread's stack the system refuses the
// thread. Exits 0 when the start gave the error value and the body never ran.
[[noreturn]] void startThreadWithoutAddressSpace() {
  rlimit none{0, 0};
  (void)setrlimit(RLIMIT_AS, &none);  // a failure shows as a started thread below
  RealRuntime runtime;
  std::atomic<bool> ran = false;
  auto thread = runtime.startThread("refused", [&](std::stop_token) { ran = true; });
  const bool named =
      !thread && thread.error().message.starts_with("failed to start thread refused: ");
  if (!named) std::fprintf(stderr, "%s\n", thread ? "started" : thread.error().message.c_str());
  _exit(named && !ran ? 0 : 1);
}

TEST(RealRuntimeTest, RefusedThreadIsAnErrorValue) {
  // The sanitizers reserve address space of their own, so they cannot run under such a limit. The
  // child is a fresh process: a forked one could reuse a stack cached by an earlier test's thread.
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  EXPECT_EXIT(startThreadWithoutAddressSpace(), ::testing::ExitedWithCode(0), "");
}
#endif

TEST(RealRuntimeTest, ProgramsRunAsTheProcessRunnerRunsThem) {
  RealRuntime runtime;
  auto r = runtime.runProcess({"sh", "-c", "echo out; exit 3"}, ProcessOutput::StdoutOnly);
  ASSERT_TRUE(r.has_value());
  EXPECT_EQ(r->Output, "out\n");
  EXPECT_EQ(r->ExitStatus, 3);
  EXPECT_EQ(runtime.runCommand({"sh", "-c", "exit 3"}).error().message, "exit status 3");
  EXPECT_TRUE(runtime.runCommand({"true"}).has_value());
}

// ---- The manual runtime ----

TEST(ManualRuntimeTest, TimeMovesOnlyWhenAdvanced) {
  ManualRuntime runtime(makeUTC(2025, 3, 1, 10, 0, 0, 900'000'000));
  const SteadyTime start = runtime.steadyNow();
  EXPECT_EQ(runtime.steadyNow(), start);
  runtime.advance(1500ms);  // the nanoseconds carry into the next second
  EXPECT_EQ(runtime.steadyNow() - start, 1500ms);
  EXPECT_EQ(formatRFC3339(runtime.now()), "2025-03-01T10:00:02.4Z");
  runtime.setWallTime(makeUTC(2025, 3, 31, 23, 59));
  EXPECT_EQ(formatRFC3339(runtime.now()), "2025-03-31T23:59:00Z");
  EXPECT_EQ(runtime.steadyNow() - start, 1500ms);  // the steady clock stays
}

TEST(ManualRuntimeTest, SleeperWakesWhenItsDeadlineIsReached) {
  ManualRuntime runtime;
  std::atomic<int> woke = -1;  // -1 asleep, then the sleep's result
  std::jthread sleeper([&](std::stop_token stop) {
    woke = runtime.sleepUntil(runtime.steadyNow() + 10s, stop) ? 1 : 0;
  });
  ASSERT_TRUE(runtime.waitForSleepers(1));
  runtime.advance(9999ms);
  EXPECT_EQ(runtime.sleepers(), 1u);
  EXPECT_EQ(woke, -1);
  runtime.advance(1ms);
  EXPECT_EQ(runtime.sleepers(), 0u);  // no longer counted, even before its thread has run
  sleeper.join();
  EXPECT_EQ(woke, 1);
}

TEST(ManualRuntimeTest, StopEndsASleepAndAStoppedSleepEndsAtOnce) {
  ManualRuntime runtime;
  std::atomic<int> woke = -1;
  std::jthread sleeper(
      [&](std::stop_token stop) { woke = runtime.sleepUntil(SteadyTime::max(), stop) ? 1 : 0; });
  ASSERT_TRUE(runtime.waitForSleepers(1));
  sleeper.request_stop();
  sleeper.join();
  EXPECT_EQ(woke, 0);
  std::stop_source stopped;
  stopped.request_stop();
  EXPECT_FALSE(runtime.sleepUntil(runtime.steadyNow() + 1s, stopped.get_token()));
  EXPECT_EQ(runtime.sleepers(), 0u);
}

TEST(ManualRuntimeTest, WaitingForSleepersAwaitsTheNextSleepAfterAnAdvance) {
  ManualRuntime runtime;
  std::atomic<int> ticks = 0;
  std::jthread loop([&](std::stop_token stop) {
    while (runtime.sleepUntil(runtime.steadyNow() + 1s, stop)) ++ticks;
  });
  for (int i = 1; i <= 5; ++i) {
    ASSERT_TRUE(runtime.waitForSleepers(1));
    runtime.advance(1s);
    ASSERT_TRUE(runtime.waitForSleepers(1));
    EXPECT_EQ(ticks, i);
  }
  // Two threads at once: both must be asleep again before the test goes on.
  std::jthread other([&](std::stop_token stop) { runtime.sleepUntil(SteadyTime::max(), stop); });
  EXPECT_TRUE(runtime.waitForSleepers(2));
  EXPECT_FALSE(runtime.waitForSleepers(3, 20ms));  // nobody else: the bound ends the wait
}

TEST(ManualRuntimeTest, AutoAdvanceJumpsToEachDeadline) {
  ManualRuntime runtime;
  runtime.setAutoAdvance(true);
  const SteadyTime start = runtime.steadyNow();
  std::stop_source stop;
  EXPECT_TRUE(runtime.sleepUntil(start + 1h, stop.get_token()));
  EXPECT_EQ(runtime.steadyNow() - start, 1h);
  EXPECT_TRUE(runtime.sleepUntil(start, stop.get_token()));  // a passed deadline: time stays
  EXPECT_EQ(runtime.steadyNow() - start, 1h);
  stop.request_stop();
  EXPECT_FALSE(runtime.sleepUntil(start + 2h, stop.get_token()));
  EXPECT_EQ(runtime.steadyNow() - start, 1h);
}

TEST(ManualRuntimeTest, RefusedThreadsAreErrorsAndEveryAskIsKept) {
  ManualRuntime runtime;
  std::atomic<bool> ran = false;
  auto first = runtime.startThread("first", [&](std::stop_token) { ran = true; });
  ASSERT_TRUE(first.has_value());
  first->join();
  EXPECT_TRUE(ran);
  runtime.refuseThreads(true);
  ran = false;
  auto second = runtime.startThread("second", [&](std::stop_token) { ran = true; });
  ASSERT_FALSE(second.has_value());
  EXPECT_EQ(second.error().message,
            "failed to start thread second: Resource temporarily unavailable");
  EXPECT_FALSE(ran);
  EXPECT_EQ(runtime.threadsAsked(), (std::vector<std::string>{"first", "second"}));
}

TEST(ManualRuntimeTest, ProgramsAreAnsweredByTheTest) {
  ManualRuntime runtime;
  EXPECT_EQ(runtime.runProcess({"systemctl"}, ProcessOutput::Discard).error().message,
            "exec: no program in this test");
  // runCommand's texts over the answers, as the process runner gives them.
  struct Case {
    int exitStatus;
    bool timedOut;
    bool stopped;
    std::string error;  // empty: success
  } cases[] = {
      {0, false, false, ""},
      {3, false, false, "exit status 3"},
      {137, true, false, "time limit of 2.5 s reached"},
      {137, false, true, std::string(kStoppedText)},
  };
  for (const Case& c : cases) {
    runtime.answerProcesses([&](const Argv&, ProcessOutput, std::chrono::milliseconds limit) {
      EXPECT_EQ(limit, 2500ms);
      ProcessResult answer;
      answer.ExitStatus = c.exitStatus;
      answer.Signal = c.exitStatus > 128 ? 9 : 0;
      answer.TimedOut = c.timedOut;
      answer.Stopped = c.stopped;
      return Result<ProcessResult>(answer);
    });
    auto r = runtime.runCommand({"systemctl", "reload", "sing-box"}, 2500ms);
    EXPECT_EQ(r ? std::string() : r.error().message, c.error);
  }
  auto run = runtime.processesRun();
  ASSERT_EQ(run.size(), 5u);
  EXPECT_EQ(run[0], Argv{"systemctl"});
  EXPECT_EQ(run[4], (Argv{"systemctl", "reload", "sing-box"}));
}

}  // namespace
}  // namespace kerv
