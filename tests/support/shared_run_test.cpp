#include "support/shared_run.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <stdexcept>
#include <string>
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

// A result lives only as long as the callers it served keep it: a large answer is not held until
// the next call.
TEST(SharedRun, AResultIsNotKeptAfterItsCallersDropIt) {
  SharedRun<std::string> shared;
  std::weak_ptr<const std::string> first = shared.run([] { return std::string(1000, 'a'); });
  EXPECT_TRUE(first.expired());

  // Callers sharing one run: the result lives while any of them holds it.
  std::atomic<bool> release{false};
  std::atomic<int> runs{0};
  auto slow = [&] {
    ++runs;
    while (!release) std::this_thread::sleep_for(1ms);
    return std::string("b");
  };
  // The run under way when the callers arrive; its answer is not looked at.
  std::thread running([&] { (void)shared.run(slow); });  // dropped: see above
  while (runs < 1) std::this_thread::sleep_for(1ms);
  std::vector<std::shared_ptr<const std::string>> held(4);
  std::vector<std::thread> callers;
  for (int i = 0; i < 4; ++i) callers.emplace_back([&, i] { held[i] = shared.run(slow); });
  std::this_thread::sleep_for(50ms);
  release = true;
  running.join();
  for (auto& t : callers) t.join();
  ASSERT_NE(held[0], nullptr);
  for (const auto& h : held) EXPECT_EQ(h, held[0]);
  std::weak_ptr<const std::string> shared_result = held[0];
  held.clear();
  EXPECT_TRUE(shared_result.expired());
}

}  // namespace
}  // namespace kerv
