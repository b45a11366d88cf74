#pragma once
// A windowed summary: chosen quantiles of the values recorded within a sliding window, with the
// sum and count of every value recorded since creation.
//
// Two sample stores take every value; quantiles come from the current one. Each rotation (see
// RotationTable) makes the next store current and resets the old current one, so between
// rotations the quantiles describe the last half to whole window. Sum and count never rotate.
//
// Created by MetricRegistry::createSummary, which also registers one QuantileEntry per quantile
// beside it; the registry owns both for its whole life. All operations are safe from any thread.
// Each takes only the summary's own lock, for bounded work: record() does two store additions
// and never allocates; refreshQuantiles() selects a few ranks among at most 1000 values, and only
// when something was recorded or rotated since the last refresh.

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "base/mutex.h"
#include "metrics/metric.h"
#include "metrics/rotation_table.h"
#include "metrics/sample_store.h"

namespace metrics {

class Summary final : public Metric {
 public:
  // Throws DefinitionError "BUG: quantile must be in the range [0..1]; got <q>" for the first
  // quantile below 0 or above 1. Keeps its own copy of `quantiles`, in the order given; every
  // quantile value starts at 0.
  Summary(std::chrono::nanoseconds window, std::vector<double> quantiles);

  // Adds `v` to both stores, to the sum and one to the count.
  void record(double v) EXCLUDES(mu_);

  // Records the seconds elapsed on the monotonic clock since `start`.
  void recordSince(std::chrono::steady_clock::time_point start) EXCLUDES(mu_);

  // Recomputes every quantile value from the current store. The registry calls it, under its own
  // lock, before each write.
  void refreshQuantiles() EXCLUDES(mu_);

  // Swaps the current and next stores and resets the new next store. The rotation task calls it
  // under the RotationTable lock.
  void rotate() EXCLUDES(mu_);

  [[nodiscard]] std::chrono::nanoseconds window() const { return window_; }
  [[nodiscard]] const std::vector<double>& quantiles() const { return quantiles_; }
  // The value of quantiles()[index] as of the last refresh; NaN while the window is empty.
  [[nodiscard]] double quantileValue(size_t index) const EXCLUDES(mu_);

  // "<family>_sum<labels> <sum>\n<family>_count<labels> <count>\n", nothing while the count is 0.
  // The sum is in integer form when it is a whole number in [-2^63, 2^63), else in float form.
  void writeLines(std::string_view name, base::TextSink& out) const override EXCLUDES(mu_);
  [[nodiscard]] std::string_view exposedType() const override { return "summary"; }
  [[nodiscard]] int sortRank() const override { return 3; }
  [[nodiscard]] std::string_view kindName() const override { return "metrics::Summary"; }

 private:
  friend class MetricRegistry;  // names mu_ in its lock order

  const std::chrono::nanoseconds window_;
  const std::vector<double> quantiles_;

  mutable base::Mutex mu_ ACQUIRED_AFTER(RotationTable::mu_);
  SampleStore stores_[2] GUARDED_BY(mu_);
  size_t current_ GUARDED_BY(mu_) = 0;  // index of the current store in stores_
  std::vector<double> quantileValues_ GUARDED_BY(mu_);
  bool quantilesFresh_ GUARDED_BY(mu_) = false;  // quantileValues_ match the current store
  double sum_ GUARDED_BY(mu_) = 0;
  uint64_t count_ GUARDED_BY(mu_) = 0;
};

// One quantile of a Summary, registered under the summary's name with a quantile label added.
// Writes "<name> <value>\n" from the value of the last refresh, nothing while it is NaN.
class QuantileEntry final : public Metric {
 public:
  QuantileEntry(const Summary& summary, size_t index) : summary_(summary), index_(index) {}

  void writeLines(std::string_view name, base::TextSink& out) const override;
  [[nodiscard]] std::string_view exposedType() const override { return "summary"; }
  [[nodiscard]] int sortRank() const override { return 2; }
  [[nodiscard]] std::string_view kindName() const override { return "metrics::QuantileEntry"; }

 private:
  const Summary& summary_;
  const size_t index_;
};

}  // namespace metrics
