#include "metrics/hit_table.h"

#include <algorithm>
#include <thread>

#include "base/log.h"
#include "metrics/pcg32.h"

namespace metrics {
namespace {

// Draws map onto positions modulo 2^32; stretches of kStretch positions share one bound.
constexpr uint64_t kPeriod = uint64_t{1} << 32;
constexpr uint64_t kStretch = 4096;

}  // namespace

void HitTable::coverFurther(uint64_t last) {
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

void HitTable::prepareFurther(uint64_t last) {
  if (!mu_.tryLock()) return;
  Block* block = claimedTo_.load(std::memory_order_relaxed) < ahead(last) ? claimLocked() : nullptr;
  mu_.unlock();
  if (block == nullptr) return;
  draw(*block);
  finish(block);
}

HitTable::Block* HitTable::claimLocked() {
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

void HitTable::draw(Block& b) {
  // Locals, so that the stores of hits cannot alias the count and keep it out of a register.
  size_t hits = 0;
  uint64_t* const position = b.position;
  uint16_t* const place = b.place;
  const uint64_t last = b.last;
  uint64_t n = b.drawnTo + 1;
  // The state before the draw at position n is the start advanced n - kMaxSamples - 1 times.
  uint64_t state = Pcg32::advance(kGeneratorStart, Pcg32::jump(n - SampleStore::kMaxSamples - 1));
  constexpr Pcg32::Jump kOne = Pcg32::jump(1), kTwo = Pcg32::jump(2), kThree = Pcg32::jump(3),
                        kFour = Pcg32::jump(4);
  while (n <= last) {
    // A stretch of positions whose m = n mod 2^32 only grow: draw u keeps a value only when
    // u * m < kMaxSamples * 2^32, so only when u is below the limit for the stretch's first m,
    // and most draws are done with one comparison.
    const uint64_t m = static_cast<uint32_t>(n);
    const uint64_t end = std::min({last, n + kStretch - 1, n + (kPeriod - 1 - m)});
    const uint64_t limit = m == 0 ? kPeriod : (SampleStore::kMaxSamples << 32) / m + 1;
    auto drawAt = [&hits, position, place, limit](uint64_t at, uint64_t old) {
      const uint64_t u = Pcg32::output(old);
      if (u >= limit) [[likely]] {
        return;
      }
      const uint64_t j = (u * static_cast<uint32_t>(at)) >> 32;
      if (j < SampleStore::kMaxSamples) {
        position[hits] = at;
        place[hits] = static_cast<uint16_t>(j);
        ++hits;
      }
    };
    // Four draws per step, in order, from states computed side by side: the one chain left is
    // one four-step advance per four values. Each step starts only with room for four hits.
    for (; n + 3 <= end && hits + 4 <= kBlockHits; n += 4) {
      drawAt(n, state);
      drawAt(n + 1, Pcg32::advance(state, kOne));
      drawAt(n + 2, Pcg32::advance(state, kTwo));
      drawAt(n + 3, Pcg32::advance(state, kThree));
      state = Pcg32::advance(state, kFour);
    }
    if (n + 3 <= end) break;  // the room is nearly full
    for (; n <= end && hits < kBlockHits; ++n) {
      drawAt(n, state);
      state = Pcg32::advance(state, kOne);
    }
    if (n <= end) break;
  }
  b.drawnTo = n - 1;
  b.hits = hits;
}

void HitTable::finish(Block* b) {
  base::MutexLock lock(mu_);
  b->drawn = true;
  size_t count = count_.load(std::memory_order_relaxed);
  uint64_t covered = covered_.load(std::memory_order_relaxed);
  while (listed_ < claimed_) {
    Block& next = blocks_[listed_ % kBlocks];
    if (!next.drawn) break;
    for (;;) {
      for (size_t i = 0; i < next.hits; ++i) keepLocked(count, next.position[i], next.place[i]);
      if (next.drawnTo == next.last) break;
      // The block's room ran out: the rest is drawn here, a room at a time.
      draw(next);
    }
    covered = next.last;
    ++listed_;
  }
  // Release: readers that see the new count or coverage see the hits behind them.
  count_.store(count, std::memory_order_release);
  covered_.store(covered, std::memory_order_release);
}

void HitTable::keepLocked(size_t& count, uint64_t n, uint16_t j) {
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

}  // namespace metrics
