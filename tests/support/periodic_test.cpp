#include "support/periodic.h"

#include <gtest/gtest.h>

#include <thread>

#include "support/mutex.h"

namespace kerv {
namespace {

using namespace std::chrono_literals;

// A simulated clock: sleeping jumps to the wake-up time, a job may move time on.
struct FakeClock {
  SteadyTime now{std::chrono::hours(1000)};
  WorkerClock clock() {
    return {[this] { return now; },
            [this](SteadyTime t, std::stop_token stop) {
              if (stop.stop_requested()) return false;
              now = std::max(now, t);
              return true;
            }};
  }
  int64_t secondsSince(SteadyTime start) const {
    return std::chrono::duration_cast<std::chrono::seconds>(now - start).count();
  }
};

// Runs jobs on the fake clock while keepGoing() holds (asked before every wait and every job).
void runWhile(std::vector<PeriodicJob>& jobs, FakeClock& fake,
              const std::function<bool()>& keepGoing) {
  std::stop_source stop;
  runPeriodic(jobs, fake.clock(), stop.get_token(), [&] {
    if (!keepGoing()) stop.request_stop();
  });
}

TEST(PeriodicTest, LongJobLeavesOnePendingTickAndKeepsPhase) {
  FakeClock fake;
  auto start = fake.now;
  std::vector<int64_t> fastRuns, slowRuns;
  std::vector<PeriodicJob> jobs;
  jobs.push_back({10s, [&] { fastRuns.push_back(fake.secondsSince(start)); }});
  jobs.push_back({25s, [&] {
                    slowRuns.push_back(fake.secondsSince(start));
                    if (slowRuns.size() == 1) fake.now += 95s;  // a long first run
                  }});
  runWhile(jobs, fake, [&] { return fake.now - start <= 160s; });

  // The fast job fired 9 times (30 s .. 110 s) during the long job and runs once for them when it
  // ends, then in its original phase again.
  EXPECT_EQ(fastRuns, (std::vector<int64_t>{10, 20, 120, 130, 140, 150, 160}));
  EXPECT_EQ(slowRuns, (std::vector<int64_t>{25, 120, 125, 150}));
}

TEST(PeriodicTest, JobsFireOnePeriodAfterStartAndAllGetServed) {
  FakeClock fake;
  auto start = fake.now;
  int a = 0, b = 0, c = 0;
  std::vector<PeriodicJob> jobs;
  jobs.push_back({5s, [&] { ++a; }});
  jobs.push_back({5s, [&] { ++b; }});
  jobs.push_back({7s, [&] { ++c; }});
  runWhile(jobs, fake, [&] { return fake.now - start < 35s; });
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
    auto start = fake.now;
    std::vector<int64_t> runs;
    std::vector<PeriodicJob> jobs;
    jobs.push_back({10s,
                    [&] {
                      runs.push_back(fake.secondsSince(start));
                      if (runs.size() == 1) fake.now += 35s;
                    },
                    c.catchUp});
    runWhile(jobs, fake, [&] { return runs.size() < 4; });
    EXPECT_EQ(runs, c.runs) << "catchUp " << c.catchUp;
  }
}

TEST(PeriodicTest, StopWakesASleepingRunner) {
  // A clock whose sleep only ends on a stop request: the runner can only return through it.
  Mutex mu;
  CondVar changed;
  bool sleeping = false;
  WorkerClock clock{[] { return SteadyTime{}; },
                    [&](SteadyTime, std::stop_token stop) {
                      {
                        MutexLock lock(mu);
                        sleeping = true;
                        changed.notifyAll();
                      }
                      return sleepUntilOrStop(SteadyTime::max(), stop);
                    }};
  int runs = 0;
  std::vector<PeriodicJob> jobs;
  jobs.push_back({std::chrono::hours(1), [&] { ++runs; }});
  std::jthread runner([&](std::stop_token stop) { runPeriodic(jobs, clock, stop); });
  {
    MutexLock lock(mu);
    while (!sleeping) changed.wait(lock);
  }
  runner.request_stop();
  runner.join();
  EXPECT_EQ(runs, 0);
}

TEST(PeriodicTest, SleepReportsWhetherItWasStopped) {
  std::stop_source stop;
  EXPECT_TRUE(sleepUntilOrStop(std::chrono::steady_clock::now(), stop.get_token()));
  stop.request_stop();
  EXPECT_FALSE(sleepUntilOrStop(SteadyTime::max(), stop.get_token()));
}

}  // namespace
}  // namespace kerv
