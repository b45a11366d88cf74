#include "metrics/pcg32.h"

#include <gtest/gtest.h>

#include <cstdint>

namespace metrics {
namespace {

// The reservoir's draws start blocks far from the generator's start by jumping there: a jump of k
// must land where k single steps land, and jumps must compose, or blocks would draw other numbers
// than a store drawing one value at a time.
TEST(Pcg32, jumpsLandWhereSingleStepsLand) {
  constexpr uint64_t kStart = 0x853c49e6748fea9bULL;
  Pcg32 stepped(kStart);
  uint64_t k = 0;
  for (const uint64_t target : {0u, 1u, 2u, 3u, 4u, 5u, 63u, 64u, 65u, 1000u, 4097u, 123457u}) {
    SCOPED_TRACE(target);
    for (; k < target; ++k) stepped.next();
    EXPECT_EQ(Pcg32::advance(kStart, Pcg32::jump(target)), stepped.state());
    EXPECT_EQ(
        Pcg32::advance(kStart, Pcg32::jump(target / 3).then(Pcg32::jump(target - target / 3))),
        stepped.state());
  }
  // A draw is the output of the state before its step.
  Pcg32 g(kStart);
  const uint64_t before = g.state();
  EXPECT_EQ(g.next(), Pcg32::output(before));
  EXPECT_NE(g.state(), before);
}

}  // namespace
}  // namespace metrics
