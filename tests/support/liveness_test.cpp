#include "support/liveness.h"

#include <gtest/gtest.h>

namespace kerv {
namespace {

using std::chrono::seconds;
using std::chrono::steady_clock;

TEST(Liveness, StalledOnlyAfterItsAllowedSilence) {
  resetWorkers();
  auto start = steady_clock::now();
  registerWorker("fast", seconds(10));
  registerWorker("slow", seconds(100));
  EXPECT_EQ(stalledWorker(start), "");
  EXPECT_EQ(stalledWorker(start + seconds(50)), "fast");
  reportAlive("fast");
  auto reported = steady_clock::now();
  EXPECT_EQ(stalledWorker(reported + seconds(9)), "");

  registerWorker("fast", seconds(1000));  // a new limit, counted alive again
  EXPECT_EQ(stalledWorker(start + seconds(101)), "slow");
  reportAlive("slow");
  reportAlive("never registered");  // ignored, and never reported as stalled
  EXPECT_EQ(stalledWorker(steady_clock::now() + seconds(99)), "");
  resetWorkers();
  EXPECT_EQ(stalledWorker(steady_clock::now() + std::chrono::hours(1000)), "");
}

}  // namespace
}  // namespace kerv
