#pragma once
// The exact sum of a run of values, taken apart from the sum it is added to.
//
// A summary's sum must round as adding its values one by one does, which is one long chain of
// additions. Most runs, though, add to a sum that stays within one binade [2^e, 2^(e+1)): there
// every double is a whole multiple of u = 2^(e-52), so adding a value v >= 0 gives the multiple
// nearest to sum + v, that is sum + u * round(v / u), unless v / u lies exactly half-way between
// two whole numbers. The run then adds u times the whole numbers round(v / u), which add exactly
// in any order, so a run's share can be taken without the sum, before its lock, and in lanes
// that do not wait on each other.
//
// Invariants: lane k takes the values at run offsets k mod 4, whatever the spans the run comes
// in; `whole` holds the lane's whole numbers round(v * scale), `offGrid` the largest distance
// |v * scale - round(v * scale)| it saw, and the extremes are those add() of a SampleStore would
// leave (a NaN moves neither). addOnGrid() changes the sum only when every condition for the
// exact result holds; otherwise the caller adds the run value by value.
//
// Thread rules: a RunTotals is a plain value with one user at a time; gridScaleOf() is pure.

#include <cmath>
#include <cstdint>
#include <span>

#include "metrics/sample_store.h"

namespace metrics {

// 1 / u = 2^(52-e) for a sum in [2^e, 2^(e+1)) with -971 <= e <= 1023 (so that it is a double),
// else 0: zero, negative, tiny, infinite or NaN sums are added value by value.
[[nodiscard]] double gridScaleOf(double sum);

struct RunTotals {
  // gridScaleOf() of the sum when the run began, 0 for none.
  double scale = 0;
  double maximum[4] = {-HUGE_VAL, -HUGE_VAL, -HUGE_VAL, -HUGE_VAL};
  double minimum[4] = {HUGE_VAL, HUGE_VAL, HUGE_VAL, HUGE_VAL};
  double whole[4] = {0, 0, 0, 0};
  double offGrid[4] = {0, 0, 0, 0};

  // Takes `values`, which stand at `offset` and on in the run.
  void take(std::span<const double> values, uint64_t offset);
  [[nodiscard]] SampleStore::Extremes extremes() const;
  // When the run's values may be added through the whole numbers (the sum is still in the binade
  // of `scale`, every value is a number in [0, 2^e), none lies half-way, and the total stays in
  // the binade), sets `sum` to what adding them one by one gives and returns true; otherwise
  // leaves it and returns false.
  [[nodiscard]] bool addOnGrid(double& sum) const;
};

}  // namespace metrics
