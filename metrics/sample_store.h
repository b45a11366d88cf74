#pragma once
// A bounded reservoir of recorded values with their exact minimum and maximum.
//
// Up to kMaxSamples values are kept as they come; after that each new value replaces a random
// kept one with probability kMaxSamples / offered, so the store always holds a uniform sample of
// everything added since the last reset, while minimum and maximum cover every value. The random
// generator restarts from one fixed state at every reset, so the same sequence of values always
// keeps the same samples.
//
// Not thread-safe: the owner (a Summary, or a scrape's own local store) serialises all calls.
// add() never allocates; the sample storage is reserved at construction and kept across resets.

#include <cstdint>
#include <span>
#include <utility>
#include <vector>

namespace metrics {

class SampleStore {
 public:
  static constexpr size_t kMaxSamples = 1000;

  SampleStore();

  // Adds one value. A NaN is counted and may be kept, but moves neither extreme.
  // Inline: every record adds to two stores under the summary's lock.
  void add(double v) {
    // Comparisons with NaN are false, so a NaN moves neither extreme.
    if (v > maximum_) maximum_ = v;
    if (v < minimum_) minimum_ = v;
    ++offered_;
    if (samples_.size() < kMaxSamples) {
      samples_.push_back(v);  // within the reserved capacity
      return;
    }
    // Multiply-high maps u uniformly onto [0, offered) (offered taken modulo 2^32).
    const uint64_t j =
        (static_cast<uint64_t>(nextRandom()) * static_cast<uint32_t>(offered_)) >> 32;
    if (j < samples_.size()) samples_[j] = v;
  }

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
  // PCG32: 64-bit state, 32-bit output; fast and good enough to pick reservoir slots.
  static constexpr uint64_t kGeneratorStart = 0x853c49e6748fea9bULL;
  uint32_t nextRandom() {
    const uint64_t old = generator_;
    generator_ = old * 6364136223846793005ULL + 1442695040888963407ULL;
    const auto xorShifted = static_cast<uint32_t>(((old >> 18u) ^ old) >> 27u);
    const auto rot = static_cast<uint32_t>(old >> 59u);
    return (xorShifted >> rot) | (xorShifted << ((-rot) & 31u));
  }

  double maximum_;
  double minimum_;
  uint64_t offered_;
  uint64_t generator_;
  std::vector<double> samples_;
  std::vector<double> scratch_;
  std::vector<std::pair<size_t, size_t>> picks_;  // (rank, quantile position), scratch as well
};

}  // namespace metrics
