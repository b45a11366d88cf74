#include "metrics/sample_store.h"

#include <algorithm>
#include <cmath>
#include <limits>

namespace metrics {

SampleStore::SampleStore() {
  samples_.reserve(kMaxSamples);
  reset();
}

void SampleStore::reset() {
  maximum_ = -std::numeric_limits<double>::infinity();
  minimum_ = std::numeric_limits<double>::infinity();
  offered_ = 0;
  generator_ = kGeneratorStart;
  samples_.clear();  // keeps the capacity
}

void SampleStore::computeQuantiles(std::span<const double> quantiles, std::span<double> values) {
  const size_t n = samples_.size();
  bool sorted = false;
  for (size_t k = 0; k < quantiles.size(); ++k) {
    const double p = quantiles[k];
    if (n == 0 || std::isnan(p)) {
      values[k] = std::numeric_limits<double>::quiet_NaN();
    } else if (p <= 0) {
      values[k] = minimum_;
    } else if (p >= 1) {
      values[k] = maximum_;
    } else {
      if (!sorted) {
        scratch_.assign(samples_.begin(), samples_.end());
        // NaN first, then the numbers ascending; a plain '<' sort is only valid without NaN.
        const auto numbers = std::partition(scratch_.begin(), scratch_.end(),
                                            [](double x) { return std::isnan(x); });
        std::sort(numbers, scratch_.end());
        sorted = true;
      }
      auto i = static_cast<size_t>(p * static_cast<double>(n - 1) + 0.5);
      if (i >= n) i = n - 1;
      values[k] = scratch_[i];
    }
  }
}

}  // namespace metrics
