#pragma once
// What the sample store's tests compare it with.

#include <cstdint>
#include <vector>

#include "metrics/sample_store.h"

namespace metrics {

// The one-value-at-a-time rule, drawn directly: what every store must keep, however its values
// arrive and however far the shared table of kept places has been worked out.
class DirectReservoir {
 public:
  void add(double v) {
    ++offered_;
    if (samples_.size() < SampleStore::kMaxSamples) {
      samples_.push_back(v);
      return;
    }
    const uint64_t old = state_;
    state_ = old * 6364136223846793005ULL + 1442695040888963407ULL;
    const auto xorShifted = static_cast<uint32_t>(((old >> 18u) ^ old) >> 27u);
    const auto rot = static_cast<uint32_t>(old >> 59u);
    const uint32_t u = (xorShifted >> rot) | (xorShifted << ((-rot) & 31u));
    const uint64_t j = (static_cast<uint64_t>(u) * static_cast<uint32_t>(offered_)) >> 32;
    if (j < samples_.size()) samples_[j] = v;
  }
  void reset() { *this = DirectReservoir(); }
  const std::vector<double>& samples() const { return samples_; }

 private:
  uint64_t offered_ = 0;
  uint64_t state_ = 0x853c49e6748fea9bULL;
  std::vector<double> samples_;
};

}  // namespace metrics
