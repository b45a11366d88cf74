#include "metrics/sample_store.h"

#include <algorithm>
#include <atomic>
#include <cmath>
#include <limits>
#include <thread>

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

  // Makes every hit at a position up to `last` readable; safe from any thread. While the table
  // falls short, the caller draws blocks of positions itself, side by side with other callers,
  // and waits only for blocks that others are drawing.
  void cover(uint64_t last) {
    // Acquire: the hits counted below were written before covered_ was stored.
    if (covered_.load(std::memory_order_acquire) >= last) [[likely]] {
      return;
    }
    for (;;) {
      Block* block = nullptr;
      {
        base::MutexLock lock(mu_);
        if (covered_.load(std::memory_order_relaxed) >= last) return;
        if (claimedTo_.load(std::memory_order_relaxed) < ahead(last)) block = claimLocked();
      }
      if (block != nullptr) {
        draw(*block);
        finish(block);
      } else {
        // Every block up to `last` is being drawn by other threads just now.
        std::this_thread::yield();
      }
    }
  }

  // Draws one more block when what is drawn or being drawn falls short of ahead(last), unless
  // another thread holds the lock just now; never waits for another thread's draws, and holds the
  // lock only to claim the block and to list what it drew.
  void prepare(uint64_t last) EXCLUDES(mu_) {
    if (claimedTo_.load(std::memory_order_relaxed) >= ahead(last)) [[likely]] {
      return;
    }
    if (!mu_.tryLock()) return;
    Block* block =
        claimedTo_.load(std::memory_order_relaxed) < ahead(last) ? claimLocked() : nullptr;
    mu_.unlock();
    if (block == nullptr) return;
    draw(*block);
    finish(block);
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
  // Draws map onto positions modulo 2^32; stretches of kStretch positions share one bound.
  static constexpr uint64_t kPeriod = uint64_t{1} << 32;
  static constexpr uint64_t kStretch = 4096;

  // Blocks: the positions are drawn in blocks that threads claim in turn and draw at the same
  // time, each from the generator's state at its first position (the generator jumps there in
  // 64 doublings at most). A block holds at most as many positions as lie before it, so it
  // expects at most about kMaxSamples * ln 2 hits, and far fewer once it lies past a few hundred
  // thousand. When its room for kBlockHits runs out, which happens in the dense first blocks, the
  // rest of the block is drawn when it is listed, under the lock. Blocks are listed in the order
  // they were claimed, so the table stays in ascending order.
  static constexpr uint64_t kMinBlock = 1024;
  static constexpr uint64_t kMaxBlock = 16384;
  static constexpr size_t kBlocks = 8;
  static constexpr size_t kBlockHits = 512;
  // Blocks are claimed until they reach this far beyond the furthest position asked for: twice
  // as far early on, then four of the largest blocks ahead, so that stores recording on several
  // threads find the table drawn ahead of them while the next blocks are drawn. The first chunk
  // holds the hits of the first 60,000 positions or so, so a store less than about 30,000 values
  // from its reset never makes the table allocate.
  static constexpr uint64_t kAhead = 4 * kMaxBlock;
  static constexpr uint64_t ahead(uint64_t last) { return last + std::min(last, kAhead); }

  struct Chunk {
    uint64_t position[kChunkHits];
    uint16_t place[kChunkHits];
  };

  // Written by the thread that claimed it, between the claim and finish(), and read under mu_
  // after that; the claim and finish() both take mu_, which orders the two.
  struct Block {
    uint64_t first = 0;
    uint64_t last = 0;
    uint64_t drawnTo = 0;  // the positions up to here are drawn, their hits listed below
    size_t hits = 0;
    bool drawn = false;
    uint64_t position[kBlockHits];
    uint16_t place[kBlockHits];
  };

  // PCG32: 64-bit state, 32-bit output; fast and good enough to pick reservoir places. The state
  // steps as s' = s * kMultiplier + kIncrement; k steps at once are s * M_k + I_k, with M_k and
  // I_k below, so that four states are drawn side by side from one and a block starts from its
  // own state.
  static constexpr uint64_t kMultiplier = 6364136223846793005ULL;
  static constexpr uint64_t kIncrement = 1442695040888963407ULL;
  struct Step {
    uint64_t multiplier;
    uint64_t increment;
  };
  static constexpr Step then(Step a, Step b) {  // a, then b
    return {a.multiplier * b.multiplier, a.increment * b.multiplier + b.increment};
  }
  static constexpr Step steps(uint64_t k) {
    Step result{1, 0};
    Step power{kMultiplier, kIncrement};
    for (; k != 0; k >>= 1) {
      if ((k & 1) != 0) result = then(result, power);
      power = then(power, power);
    }
    return result;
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

  // The next block after what is claimed, or nullptr while every block's room is taken.
  Block* claimLocked() REQUIRES(mu_) {
    if (claimed_ - listed_ >= kBlocks) return nullptr;
    Block& b = blocks_[claimed_ % kBlocks];
    ++claimed_;
    const uint64_t from = claimedTo_.load(std::memory_order_relaxed);
    b.first = from + 1;
    b.last = from + std::clamp(from, kMinBlock, kMaxBlock);
    b.drawnTo = from;
    b.hits = 0;
    b.drawn = false;
    claimedTo_.store(b.last, std::memory_order_relaxed);
    return &b;
  }

  // Draws `b` into its own room, without the lock.
  static void draw(Block& b) {
    // Locals, so that the stores of hits cannot alias the count and keep it out of a register.
    size_t hits = 0;
    uint64_t* const position = b.position;
    uint16_t* const place = b.place;
    b.drawnTo = drawRange(
        b.first, b.last,
        [&hits, position, place](uint64_t n, uint16_t j) {
          position[hits] = n;
          place[hits] = j;
          ++hits;
        },
        [&hits] { return kBlockHits - hits; });
    b.hits = hits;
  }

  // Marks `b` drawn and lists every drawn block that is next in claim order.
  void finish(Block* b) EXCLUDES(mu_) {
    base::MutexLock lock(mu_);
    b->drawn = true;
    size_t count = count_.load(std::memory_order_relaxed);
    uint64_t covered = covered_.load(std::memory_order_relaxed);
    while (listed_ < claimed_) {
      Block& next = blocks_[listed_ % kBlocks];
      if (!next.drawn) break;
      for (size_t i = 0; i < next.hits; ++i) keep(count, next.position[i], next.place[i]);
      if (next.drawnTo < next.last) {
        // The block's room ran out: the rest goes straight into the table.
        drawRange(
            next.drawnTo + 1, next.last,
            [this, &count](uint64_t n, uint16_t j) { keep(count, n, j); },
            [] { return kBlockHits; });
      }
      covered = next.last;
      ++listed_;
    }
    // Release: readers that see the new count or coverage see the hits behind them.
    count_.store(count, std::memory_order_release);
    covered_.store(covered, std::memory_order_release);
  }

  // Draws positions first..last in order and passes each hit (position, place) to `hit`; stops
  // early, before a step of four, when `room` says fewer than four more hits fit. Returns the
  // last position drawn.
  template <typename Hit, typename Room>
  static uint64_t drawRange(uint64_t first, uint64_t last, Hit&& hit, Room&& room) {
    // The state before the draw at position n is the start advanced n - kMaxSamples - 1 times.
    uint64_t state = advance(kGeneratorStart, steps(first - SampleStore::kMaxSamples - 1));
    uint64_t n = first;
    while (n <= last) {
      // A stretch of positions whose m = n mod 2^32 only grow: draw u keeps a value only when
      // u * m < kMaxSamples * 2^32, so only when u is below the limit for the stretch's first m,
      // and most draws are done with one comparison.
      const uint64_t m = static_cast<uint32_t>(n);
      const uint64_t end = std::min({last, n + kStretch - 1, n + (kPeriod - 1 - m)});
      const uint64_t limit = m == 0 ? kPeriod : (SampleStore::kMaxSamples << 32) / m + 1;
      auto draw = [&hit, limit](uint64_t at, uint64_t old) {
        const uint64_t u = output(old);
        if (u >= limit) [[likely]] {
          return;
        }
        const uint64_t j = (u * static_cast<uint32_t>(at)) >> 32;
        if (j < SampleStore::kMaxSamples) hit(at, static_cast<uint16_t>(j));
      };
      // Four draws per step, in order, from states computed side by side: the one chain left is
      // one four-step advance per four values.
      constexpr Step kOne = steps(1), kTwo = steps(2), kThree = steps(3), kFour = steps(4);
      static_assert(advance(advance(advance(12345, kOne), kOne), kTwo) == advance(12345, kFour));
      for (; n + 3 <= end; n += 4) {
        if (room() < 4) return n - 1;
        draw(n, state);
        draw(n + 1, advance(state, kOne));
        draw(n + 2, advance(state, kTwo));
        draw(n + 3, advance(state, kThree));
        state = advance(state, kFour);
      }
      for (; n <= end; ++n) {
        if (room() < 1) return n - 1;
        draw(n, state);
        state = advance(state, kOne);
      }
    }
    return last;
  }

  // Lists hit `count` (then counts it): position n replaces place j. Called under mu_ only (from
  // lambdas, which the lock analysis cannot follow).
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
  uint64_t claimed_ GUARDED_BY(mu_) = 0;  // blocks claimed so far
  uint64_t listed_ GUARDED_BY(mu_) = 0;   // of those, listed in the table
  // A claimed block belongs to its drawing thread until finish(); otherwise to mu_.
  Block blocks_[kBlocks]{};
  // Positions drawn or being drawn (stored under mu_; read without it for a quick look) and
  // positions listed; the first draw is at kMaxSamples + 1.
  std::atomic<uint64_t> claimedTo_{SampleStore::kMaxSamples};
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
