#include "metrics/sample_store.h"

#include <algorithm>
#include <atomic>
#include <cmath>
#include <limits>

#include "base/log.h"
#include "base/mutex.h"

namespace metrics {
namespace {

// The places every store's draws pick, shared by all stores. A store draws one 32-bit number u
// per value once it is full, from a PCG32 generator restarted at kGeneratorStart at its reset;
// the value that makes `offered` n replaces sample j = (u * (n mod 2^32)) >> 32 when j is below
// kMaxSamples (multiply-high maps u uniformly onto [0, n)). The hits, the few n whose j is kept,
// are listed in ascending order as far as any store has needed.
class HitTable {
 public:
  constexpr HitTable() : chunks_{&first_} {}

  // Makes every hit at a position up to `last` readable; safe from any thread.
  void cover(uint64_t last) {
    // Acquire: the hits counted below were written before covered_ was stored.
    if (covered_.load(std::memory_order_acquire) >= last) [[likely]] {
      return;
    }
    extend(last);
  }

  // Makes the table reach a step beyond `last`, unless another thread is extending it just now;
  // never waits.
  void prepare(uint64_t last) EXCLUDES(mu_) {
    if (covered_.load(std::memory_order_relaxed) >= last + kCoverStep) [[likely]] {
      return;
    }
    if (!mu_.tryLock()) return;
    extendLocked(last + kCoverStep);
    mu_.unlock();
  }

  // Hits readable after the last cover(); the position and place of hit i below that.
  [[nodiscard]] size_t count() const { return count_.load(std::memory_order_acquire); }
  [[nodiscard]] uint64_t position(size_t i) const { return chunk(i).position[i % kChunkHits]; }
  [[nodiscard]] uint32_t place(size_t i) const { return chunk(i).place[i % kChunkHits]; }

 private:
  static constexpr uint64_t kGeneratorStart = 0x853c49e6748fea9bULL;
  static constexpr size_t kChunkHits = 4096;
  // 1024 chunks list the hits of more than 10^12 values after one reset.
  static constexpr size_t kMaxChunks = 1024;
  // Positions examined per extension at least, so that extensions are few; the first chunk
  // holds every hit of the first step, so stores below it never allocate.
  static constexpr uint64_t kCoverStep = 16384;
  // Draws map onto positions modulo 2^32; stretches of kStretch positions share one bound.
  static constexpr uint64_t kPeriod = uint64_t{1} << 32;
  static constexpr uint64_t kStretch = 4096;

  struct Chunk {
    uint64_t position[kChunkHits];
    uint16_t place[kChunkHits];
  };

  // PCG32: 64-bit state, 32-bit output; fast and good enough to pick reservoir places. The state
  // steps as s' = s * kMultiplier + kIncrement; k steps at once are s * M_k + I_k, with M_k and
  // I_k below, so that the extension draws four states side by side from one.
  static constexpr uint64_t kMultiplier = 6364136223846793005ULL;
  static constexpr uint64_t kIncrement = 1442695040888963407ULL;
  struct Step {
    uint64_t multiplier;
    uint64_t increment;
  };
  static constexpr Step steps(int k) {
    Step step{1, 0};
    for (int i = 0; i < k; ++i) {
      step = {step.multiplier * kMultiplier, step.increment * kMultiplier + kIncrement};
    }
    return step;
  }
  static constexpr uint64_t advance(uint64_t state, Step step) {
    return state * step.multiplier + step.increment;
  }
  static constexpr uint32_t output(uint64_t old) {
    const auto xorShifted = static_cast<uint32_t>(((old >> 18u) ^ old) >> 27u);
    const auto rot = static_cast<uint32_t>(old >> 59u);
    return (xorShifted >> rot) | (xorShifted << ((-rot) & 31u));
  }

  const Chunk& chunk(size_t i) const {
    return *chunks_[i / kChunkHits].load(std::memory_order_acquire);
  }

  void extend(uint64_t last) EXCLUDES(mu_) {
    base::MutexLock lock(mu_);
    extendLocked(last);
  }

  void extendLocked(uint64_t last) REQUIRES(mu_) {
    if (examined_ >= last) return;  // another store extended it meanwhile
    const uint64_t target = std::max(last, examined_ + kCoverStep);
    size_t count = count_.load(std::memory_order_relaxed);
    // Local: the stores into the chunks could otherwise alias it and keep it out of a register.
    uint64_t state = generator_;
    uint64_t n = examined_ + 1;
    while (n <= target) {
      // A stretch of positions whose m = n mod 2^32 only grow: draw u keeps a value only when
      // u * m < kMaxSamples * 2^32, so only when u is below the limit for the stretch's first m,
      // and most draws are done with one comparison.
      const uint64_t m = static_cast<uint32_t>(n);
      const uint64_t end = std::min({target, n + kStretch - 1, n + (kPeriod - 1 - m)});
      const uint64_t limit = m == 0 ? kPeriod : (SampleStore::kMaxSamples << 32) / m + 1;
      auto draw = [&count, limit, this](uint64_t at, uint64_t old) {
        const uint64_t u = output(old);
        if (u >= limit) [[likely]] {
          return;
        }
        const uint64_t j = (u * static_cast<uint32_t>(at)) >> 32;
        if (j < SampleStore::kMaxSamples) keep(count, at, static_cast<uint16_t>(j));
      };
      // Four draws per step, in order, from states computed side by side: the one chain left is
      // one four-step advance per four values.
      constexpr Step kOne = steps(1), kTwo = steps(2), kThree = steps(3), kFour = steps(4);
      static_assert(advance(advance(12345, kOne), kThree) == advance(12345, kFour));
      for (; n + 3 <= end; n += 4) {
        draw(n, state);
        draw(n + 1, advance(state, kOne));
        draw(n + 2, advance(state, kTwo));
        draw(n + 3, advance(state, kThree));
        state = advance(state, kFour);
      }
      for (; n <= end; ++n) {
        draw(n, state);
        state = advance(state, kOne);
      }
    }
    generator_ = state;
    examined_ = target;
    // Release: readers that see the new count or coverage see the hits behind them.
    count_.store(count, std::memory_order_release);
    covered_.store(target, std::memory_order_release);
  }

  // Lists hit `count` (then counts it): position n replaces place j. Called by extendLocked() only,
  // under mu_ (from a lambda, which the lock analysis cannot follow).
  void keep(size_t& count, uint64_t n, uint16_t j) {
    const size_t c = count / kChunkHits;
    if (c >= kMaxChunks) {
      base::logFatal("BUG: metrics: a sample store went past the values its table can list");
    }
    Chunk* into = chunks_[c].load(std::memory_order_relaxed);
    if (into == nullptr) {
      into = new Chunk;
      chunks_[c].store(into, std::memory_order_release);
    }
    into->position[count % kChunkHits] = n;
    into->place[count % kChunkHits] = j;
    ++count;
  }

  base::Mutex mu_;
  uint64_t generator_ GUARDED_BY(mu_) = kGeneratorStart;
  uint64_t examined_ GUARDED_BY(mu_) = SampleStore::kMaxSamples;  // the first draw is at n + 1
  std::atomic<uint64_t> covered_{SampleStore::kMaxSamples};
  std::atomic<size_t> count_{0};
  std::atomic<Chunk*> chunks_[kMaxChunks];
  Chunk first_{};
};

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
