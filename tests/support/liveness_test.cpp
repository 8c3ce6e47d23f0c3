/*
 * Checks how a list names a worker whose beacon has been silent longer than its own limit, or
 * returns an empty string. Tests pass a future time to the query instead of sleeping.
 */
#include "support/liveness.h"

#include <gtest/gtest.h>

namespace kerv {
namespace {

using std::chrono::seconds;
using std::chrono::steady_clock;

TEST(Liveness, StalledOnlyAfterItsAllowedSilence) {
  Liveness list;
  auto start = steady_clock::now();
  LivenessBeacon fast = list.watch("fast", seconds(10));
  LivenessBeacon slow = list.watch("slow", seconds(100));
  EXPECT_EQ(list.stalledWorker(start), "");
  EXPECT_EQ(list.stalledWorker(start + seconds(50)), "fast");
  fast.alive();
  // Taken after alive(), so the silence measured is slightly over 9 seconds, still within the
  // limit of 10.
  auto reported = steady_clock::now();
  EXPECT_EQ(list.stalledWorker(reported + seconds(9)), "");

  (void)list.watch("fast", seconds(1000));  // a new limit, counted alive again
  EXPECT_EQ(list.stalledWorker(start + seconds(101)), "slow");
  slow.alive();
  LivenessBeacon().alive();  // a beacon of no list: ignored, and never reported as stalled
  EXPECT_EQ(list.stalledWorker(steady_clock::now() + seconds(99)), "");
  EXPECT_EQ(Liveness().stalledWorker(steady_clock::now() + std::chrono::hours(1000)), "");
}

TEST(Liveness, ARetiredWorkerIsNotWatchedUntilWatchedAgain) {
  Liveness list;
  auto start = steady_clock::now();
  LivenessBeacon ended = list.watch("ended", seconds(10));
  ended.retire();
  // 50 seconds exceeds the limit of 10, so only the retirement keeps the answer empty.
  EXPECT_EQ(list.stalledWorker(start + seconds(50)), "");
  (void)list.watch("ended", seconds(10));
  EXPECT_EQ(list.stalledWorker(steady_clock::now() + seconds(50)), "ended");
}

}  // namespace
}  // namespace kerv
