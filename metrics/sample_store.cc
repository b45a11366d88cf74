#include "metrics/sample_store.h"

#include <algorithm>
#include <cmath>
#include <limits>

#include "metrics/hit_table.h"

namespace metrics {
namespace {

// Static, never destroyed: stores on any thread may use it until the process ends.
constinit HitTable hitTable;

}  // namespace

SampleStore::SampleStore() {
  samples_.reserve(kMaxSamples);
  reset();
}

void SampleStore::prepareFor(uint64_t offered) {
  hitTable.prepare(offered);
}

SampleStore::Extremes SampleStore::extremesOf(std::span<const double> values) {
  Extremes e{std::numeric_limits<double>::infinity(), -std::numeric_limits<double>::infinity()};
  for (const double v : values) {
    // Comparisons with NaN are false, so a NaN moves neither extreme.
    if (v > e.maximum) e.maximum = v;
    if (v < e.minimum) e.minimum = v;
  }
  return e;
}

void SampleStore::addAll(std::span<const double> values, Extremes extremes) {
  if (extremes.maximum > maximum_) maximum_ = extremes.maximum;
  if (extremes.minimum < minimum_) minimum_ = extremes.minimum;
  // Fills first, within the reserved capacity.
  size_t i = 0;
  while (i < values.size() && samples_.size() < kMaxSamples) samples_.push_back(values[i++]);
  offered_ += i;
  if (i == values.size()) return;
  // Full: the values at the table's hits in (offered_, last] replace their places, in order.
  const uint64_t first = offered_ + 1;
  const uint64_t last = offered_ + (values.size() - i);
  hitTable.cover(last);
  const size_t hits = hitTable.count();
  for (; nextHit_ < hits; ++nextHit_) {
    const uint64_t n = hitTable.position(nextHit_);
    if (n > last) break;
    samples_[hitTable.place(nextHit_)] = values[i + (n - first)];
  }
  offered_ = last;
}

void SampleStore::reset() {
  maximum_ = -std::numeric_limits<double>::infinity();
  minimum_ = std::numeric_limits<double>::infinity();
  offered_ = 0;
  nextHit_ = 0;
  samples_.clear();  // keeps the capacity
}

void SampleStore::computeQuantiles(std::span<const double> quantiles, std::span<double> values) {
  const size_t n = samples_.size();
  picks_.clear();
  for (size_t k = 0; k < quantiles.size(); ++k) {
    const double p = quantiles[k];
    if (n == 0 || std::isnan(p)) {
      values[k] = std::numeric_limits<double>::quiet_NaN();
    } else if (p <= 0) {
      values[k] = minimum_;
    } else if (p >= 1) {
      values[k] = maximum_;
    } else {
      auto i = static_cast<size_t>(p * static_cast<double>(n - 1) + 0.5);
      if (i >= n) i = n - 1;
      picks_.push_back({i, k});
    }
  }
  if (picks_.empty()) return;

  // Only a few ranks of the sorted order are asked for, so they are selected rather than sorted:
  // each nth_element leaves everything after its rank no smaller, so the next (higher) rank is
  // selected from the rest alone. The values are exactly those of a full ascending sort.
  scratch_.assign(samples_.begin(), samples_.end());
  // NaN ranks first, then the numbers ascending; '<' orders the numbers only once NaN is apart.
  const auto numbers =
      std::partition(scratch_.begin(), scratch_.end(), [](double x) { return std::isnan(x); });
  std::sort(picks_.begin(), picks_.end());
  auto from = numbers;
  for (const auto& [i, k] : picks_) {
    const auto nth = scratch_.begin() + static_cast<std::ptrdiff_t>(i);
    if (nth >= from) {
      std::nth_element(from, nth, scratch_.end());
      from = nth + 1;
    }
    values[k] = *nth;
  }
}

}  // namespace metrics
