#include "support/shared_run.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <stdexcept>
#include <thread>
#include <vector>

namespace kerv {
namespace {

using namespace std::chrono_literals;

// Callers that arrive during a run share the next run, never the one already under way.
TEST(SharedRun, LateCallersShareTheNextRun) {
  SharedRun<int> shared;
  std::atomic<int> runs{0};
  std::atomic<bool> release{false};
  std::atomic<int> version{0};  // what a run "reads"
  auto compute = [&] {
    int seen = version.load();
    ++runs;
    while (!release) std::this_thread::sleep_for(1ms);
    return seen;
  };
  int first = -1;
  std::thread a([&] { first = *shared.run(compute); });
  while (runs < 1) std::this_thread::sleep_for(1ms);
  version = 1;  // a change committed after run 1 read, before the late callers arrive
  std::vector<int> late(8, -1);
  std::vector<std::thread> callers;
  for (int i = 0; i < 8; ++i) callers.emplace_back([&, i] { late[i] = *shared.run(compute); });
  std::this_thread::sleep_for(50ms);
  EXPECT_EQ(runs.load(), 1);  // the late callers wait; none joins run 1
  release = true;
  a.join();
  for (auto& t : callers) t.join();
  EXPECT_EQ(first, 0);
  for (int v : late) EXPECT_EQ(v, 1);
  EXPECT_EQ(runs.load(), 2);
}

TEST(SharedRun, AFailedRunIsStartedAgainForItsWaiters) {
  SharedRun<int> shared;
  std::atomic<int> calls{0};
  EXPECT_THROW(shared.run([&]() -> int {
    ++calls;
    throw std::runtime_error("boom");
  }),
               std::runtime_error);
  EXPECT_EQ(*shared.run([&] { return ++calls; }), 2);
}

}  // namespace
}  // namespace kerv
