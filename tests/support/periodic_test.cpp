#include "support/periodic.h"

#include <gtest/gtest.h>

#include <atomic>
#include <thread>

#include "support/manual_runtime.h"

namespace kerv {
namespace {

using namespace std::chrono_literals;

// A simulated clock on one thread: sleeping jumps to the wake-up time, a job may move time on.
struct FakeClock {
  FakeClock() { runtime.setAutoAdvance(true); }
  ManualRuntime runtime;
  SteadyTime start = runtime.steadyNow();
  SteadyDuration elapsed() { return runtime.steadyNow() - start; }
  int64_t seconds() { return std::chrono::duration_cast<std::chrono::seconds>(elapsed()).count(); }
};

// Runs jobs on the fake clock while keepGoing() holds (asked before every wait and every job).
void runWhile(std::vector<PeriodicJob>& jobs, FakeClock& fake,
              const std::function<bool()>& keepGoing) {
  std::stop_source stop;
  runPeriodic(jobs, fake.runtime, stop.get_token(), [&] {
    if (!keepGoing()) stop.request_stop();
  });
}

TEST(PeriodicTest, LongJobLeavesOnePendingTickAndKeepsPhase) {
  FakeClock fake;
  std::vector<int64_t> fastRuns, slowRuns;
  std::vector<PeriodicJob> jobs;
  jobs.push_back({10s, [&] { fastRuns.push_back(fake.seconds()); }});
  jobs.push_back({25s, [&] {
                    slowRuns.push_back(fake.seconds());
                    if (slowRuns.size() == 1) fake.runtime.advance(95s);  // a long first run
                  }});
  runWhile(jobs, fake, [&] { return fake.elapsed() <= 160s; });

  // The fast job fired 9 times (30 s .. 110 s) during the long job and runs once for them when it
  // ends, then in its original phase again.
  EXPECT_EQ(fastRuns, (std::vector<int64_t>{10, 20, 120, 130, 140, 150, 160}));
  EXPECT_EQ(slowRuns, (std::vector<int64_t>{25, 120, 125, 150}));
}

TEST(PeriodicTest, JobsFireOnePeriodAfterStartAndAllGetServed) {
  FakeClock fake;
  int a = 0, b = 0, c = 0;
  std::vector<PeriodicJob> jobs;
  jobs.push_back({5s, [&] { ++a; }});
  jobs.push_back({5s, [&] { ++b; }});
  jobs.push_back({7s, [&] { ++c; }});
  runWhile(jobs, fake, [&] { return fake.elapsed() < 35s; });
  // Same-period jobs fire together; both are served every time whatever the random order.
  EXPECT_EQ(a, 6);  // 5 s .. 30 s
  EXPECT_EQ(b, 6);
  EXPECT_EQ(c, 4);  // 7 s .. 28 s
}

// One job whose runs take the given lengths in turn: when it runs, with and without catch-up.
TEST(PeriodicTest, OverrunPassCatchesUpOnceOrSkipsToTheGrid) {
  struct Case {
    bool catchUp;
    std::vector<int64_t> runs;
  } cases[] = {
      // 10 s period; the first run lasts 35 s (to 45 s): ticks 20, 30, 40 collapse into one run
      // at 45 s, then the grid again.
      {true, {10, 45, 50, 60}},
      // Without catch-up the missed ticks are dropped and the next run waits for the grid.
      {false, {10, 50, 60, 70}},
  };
  for (const Case& c : cases) {
    FakeClock fake;
    std::vector<int64_t> runs;
    std::vector<PeriodicJob> jobs;
    jobs.push_back({10s,
                    [&] {
                      runs.push_back(fake.seconds());
                      if (runs.size() == 1) fake.runtime.advance(35s);
                    },
                    c.catchUp});
    runWhile(jobs, fake, [&] { return runs.size() < 4; });
    EXPECT_EQ(runs, c.runs) << "catchUp " << c.catchUp;
  }
}

TEST(PeriodicTest, StopWakesASleepingRunner) {
  // Time never moves: the runner can only return through the stop request.
  ManualRuntime runtime;
  int runs = 0;
  std::vector<PeriodicJob> jobs;
  jobs.push_back({std::chrono::hours(1), [&] { ++runs; }});
  std::jthread runner([&](std::stop_token stop) { runPeriodic(jobs, runtime, stop); });
  ASSERT_TRUE(runtime.waitForSleepers(1));
  runner.request_stop();
  runner.join();
  EXPECT_EQ(runs, 0);
}

TEST(PeriodicTest, ThreadedRunnerFiresOncePerAdvanceOverItsPeriod) {
  // The order of events is awaited, not timed: the runner sleeps again only after the job ran.
  ManualRuntime runtime;
  std::atomic<int> runs = 0;
  std::vector<PeriodicJob> jobs;
  jobs.push_back({10s, [&] { ++runs; }});
  std::jthread runner([&](std::stop_token stop) { runPeriodic(jobs, runtime, stop); });
  ASSERT_TRUE(runtime.waitForSleepers(1));
  runtime.advance(9s);
  ASSERT_TRUE(runtime.waitForSleepers(1));
  EXPECT_EQ(runs, 0);  // a second short of the period: nothing ran
  for (int i = 1; i <= 3; ++i) {
    runtime.advance(i == 1 ? 1s : 10s);
    ASSERT_TRUE(runtime.waitForSleepers(1));
    EXPECT_EQ(runs, i);
  }
  runner.request_stop();
}

}  // namespace
}  // namespace kerv
