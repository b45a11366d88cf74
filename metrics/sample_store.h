#pragma once
// A bounded reservoir of recorded values with their exact minimum and maximum.
//
// Up to kMaxSamples values are kept as they come; after that each new value replaces a random
// kept one with probability kMaxSamples / offered, so the store always holds a uniform sample of
// everything added since the last reset, while minimum and maximum cover every value. The random
// generator restarts from one fixed state at every reset, so the same sequence of values always
// keeps the same samples.
//
// Because of that restart, every store draws the same numbers in the same order: whether the
// value that makes `offered` n replaces a sample, and which one, depends on n alone. Those places
// are worked out once for the whole process and shared (metrics/hit_table.h), so adding a run of
// values costs its extremes and the few values kept, not one draw each. The results are exactly
// those of drawing value by value.
//
// Not thread-safe: the owner (a Summary, or a scrape's own local store) serialises all calls; the
// shared table has its own thread rules. add(), addAll() and prepareFor() allocate only when the
// table grows past its first part, which a store less than about 30,000 values from its reset
// never makes it do.

#include <cstddef>
#include <cstdint>
#include <span>
#include <utility>
#include <vector>

namespace metrics {

class SampleStore {
 public:
  static constexpr size_t kMaxSamples = 1000;

  SampleStore();

  // The extremes of a run of values, as add() would leave them: a NaN moves neither.
  struct Extremes {
    double minimum;
    double maximum;
  };
  [[nodiscard]] static Extremes extremesOf(std::span<const double> values);

  // Adds one value. A NaN is counted and may be kept, but moves neither extreme.
  void add(double v) { addAll(std::span<const double>(&v, 1)); }

  // The same as add() for each value in order.
  void addAll(std::span<const double> values) { addAll(values, extremesOf(values)); }
  // The same, with the extremes already known: those of `values`, or of a longer run that holds
  // them and that this store receives whole.
  void addAll(std::span<const double> values, Extremes extremes);

  // Makes the shared table cover a store's first `offered` values after its reset, so that a
  // store that goes that far later finds it ready. Safe from any thread; a Summary calls it with
  // what its stores are about to reach before it takes its own lock, so that the table grows
  // (the draws of every new position) outside that lock.
  static void prepareFor(uint64_t offered);

  // Back to the empty state: no samples, extremes at -Inf/+Inf, generator at its start state.
  void reset();

  // Writes into values[k] the value for quantiles[k], for each k; `values` must be at least as
  // long as `quantiles`. Per quantile p with n samples held: NaN when n is 0 or p is NaN; the
  // minimum for p <= 0; the maximum for p >= 1; otherwise the sorted sample at index
  // trunc(p * (n - 1) + 0.5), without interpolation, NaN ordered before every number. Selects
  // those ranks in a scratch copy only when some quantile needs one; the scratch storage is kept
  // for the next call.
  void computeQuantiles(std::span<const double> quantiles, std::span<double> values);

  [[nodiscard]] double minimum() const { return minimum_; }
  [[nodiscard]] double maximum() const { return maximum_; }
  // Values added since the last reset, kept or not.
  [[nodiscard]] uint64_t offered() const { return offered_; }
  // The kept samples, in the order they were placed.
  [[nodiscard]] std::span<const double> samples() const { return samples_; }

 private:
  double maximum_;
  double minimum_;
  uint64_t offered_;
  size_t nextHit_;  // the shared table's first kept position beyond offered_
  std::vector<double> samples_;
  std::vector<double> scratch_;
  std::vector<std::pair<size_t, size_t>> picks_;  // (rank, quantile position), scratch as well
};

}  // namespace metrics
