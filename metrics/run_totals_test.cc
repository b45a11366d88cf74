#include "metrics/run_totals.h"

#include <gtest/gtest.h>

#include <cmath>
#include <cstdint>
#include <limits>
#include <vector>

namespace metrics {
namespace {

TEST(RunTotals, gridScaleIsTheInverseUnitOfTheSumsBinade) {
  const double inf = std::numeric_limits<double>::infinity();
  struct Row {
    const char* name;
    double sum;
    double want;
  };
  const Row rows[] = {
      {"one", 1.0, 0x1p52},
      {"just below two", std::nextafter(2.0, 0.0), 0x1p52},
      {"two", 2.0, 0x1p51},
      {"a duration", 0.0037, 0x1p61},
      {"largest binade", 0x1p1023, 0x1p-971},
      {"smallest binade with a double scale", 0x1p-971, 0x1p1023},
      {"below it", 0x1p-972, 0},
      {"zero", 0.0, 0},
      {"negative zero", -0.0, 0},
      {"negative", -1.0, 0},
      {"subnormal", 4.9e-324, 0},
      {"infinite", inf, 0},
      {"NaN", std::numeric_limits<double>::quiet_NaN(), 0},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    EXPECT_EQ(gridScaleOf(row.sum), row.want);
  }
}

// A run arrives in pieces (a ring's two spans, or a thread's tries between which the lock was
// busy); lane k must take the values at run offsets k mod 4 whatever the pieces, so the totals,
// and the sum they give, cannot depend on where the run was cut.
TEST(RunTotals, totalsDoNotDependOnWhereTheRunIsCut) {
  std::vector<double> run;
  for (int i = 0; i < 67; ++i) run.push_back(1e-4 * (i % 9) + 1e-9 * i);
  const double sum = 0.25;
  RunTotals whole{.scale = gridScaleOf(sum)};
  whole.take(run, 0);
  double want = sum;
  ASSERT_TRUE(whole.addOnGrid(want));
  double byValue = sum;
  for (const double v : run) byValue += v;
  EXPECT_EQ(want, byValue);
  for (const size_t cut : {1u, 2u, 3u, 5u, 33u, 66u}) {
    SCOPED_TRACE(cut);
    RunTotals pieces{.scale = gridScaleOf(sum)};
    pieces.take(std::span<const double>(run).first(cut), 0);
    pieces.take(std::span<const double>(run).subspan(cut), cut);
    for (int k = 0; k < 4; ++k) {
      EXPECT_EQ(pieces.whole[k], whole.whole[k]) << k;
      EXPECT_EQ(pieces.maximum[k], whole.maximum[k]) << k;
      EXPECT_EQ(pieces.minimum[k], whole.minimum[k]) << k;
    }
    double got = sum;
    ASSERT_TRUE(pieces.addOnGrid(got));
    EXPECT_EQ(got, want);
  }
}

}  // namespace
}  // namespace metrics
