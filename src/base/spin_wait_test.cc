/*
 * Checks by counting calls when the backoff turns from pausing to yielding and when the bounded
 * poll stops.
 */
#include "src/base/spin_wait.h"

#include <gtest/gtest.h>

#include <chrono>

namespace ruvonex::base::spin_wait_test {
namespace {

TEST(SpinWait, PausesTheGivenNumberOfTimesThenYields) {
  SpinWait wait(3);
  for (int i = 0; i < 3; ++i) {
    EXPECT_FALSE(wait.yielding()) << i;
    wait.once();
  }
  EXPECT_TRUE(wait.yielding());
  wait.once();
  EXPECT_TRUE(wait.yielding());
  EXPECT_TRUE(SpinWait(0).yielding());
}

TEST(SpinUntil, StopsAtTheFirstCallThatHolds) {
  int calls = 0;
  // The tenth call falls mid-round, second of the third four, so no clock read is needed to stop.
  EXPECT_TRUE(spin_until(std::chrono::hours(1), 4, [&] { return ++calls == 10; }));
  EXPECT_EQ(calls, 10);
}

TEST(SpinUntil, LooksOnceMoreWhenTheTimeIsUp) {
  // No time at all: one round of looks between clock reads, then a last one.
  int calls = 0;
  EXPECT_FALSE(spin_until(std::chrono::nanoseconds(0), 16, [&] {
    ++calls;
    return false;
  }));
  EXPECT_EQ(calls, 17);
  calls = 0;
  // The extra look's answer is what gets returned, so success on call 17 counts.
  EXPECT_TRUE(spin_until(std::chrono::nanoseconds(0), 16, [&] { return ++calls == 17; }));
}

}  // namespace
}  // namespace ruvonex::base::spin_wait_test
