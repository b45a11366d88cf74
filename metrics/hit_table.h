#pragma once
// The places that every SampleStore's draws pick, worked out once for the whole process.
//
// A store restarts its generator (metrics/pcg32.h) at kGeneratorStart at each reset and, once it
// holds kMaxSamples values, draws one number u per value: the value that makes `offered` n
// replaces sample j = (u * (n mod 2^32)) >> 32 when j is below kMaxSamples (multiply-high maps u
// uniformly onto [0, n)). All stores draw the same sequence, so whether position n is a hit, and
// its place j, depend on n alone. The table lists the hits (n, j), about kMaxSamples * ln(n /
// kMaxSamples) of them up to n, in ascending n, as far as any store has needed.
//
// Invariants:
// - Hits [0, count()) are listed in ascending position, and every hit at a position up to the
//   covered one is among them. A listed hit never changes, and the chunks that hold them are
//   never moved or freed, so an index read once stays good for the life of the process.
// - Positions are drawn in blocks, claimed in turn and drawn side by side, each from the
//   generator's state at its first position (a jump of at most 64 doublings). Every claimed
//   position past the covered one lies in a claimed block that is drawn or being drawn; blocks
//   are listed in claim order, which keeps the list ascending.
//
// Thread rules:
// - cover(), prepare(), count(), position() and place(): any thread; position(i) and place(i)
//   for i below a count() read after the cover() that asked for them.
// - mu_ is held only to claim a block and to list drawn blocks (and to draw the rest of a block
//   whose room for hits ran out, which happens in the dense first blocks); no other lock is ever
//   taken under it. Each thread draws the block it claimed without the lock, in the block's own
//   room, which belongs to that thread from the claim until finish() and to mu_ after that.
// - count_ and covered_ are stored (release) under mu_ after the hits behind them are written;
//   readers load them (acquire) and then read the hits without the lock.
//
// Memory: the first chunk, inside the table, lists the hits of the first 60,000 positions or so,
// so a store less than about 30,000 values from its reset never makes the table allocate; each
// further chunk is allocated once, under mu_, and never freed.

#include <atomic>
#include <cstddef>
#include <cstdint>

#include "base/mutex.h"
#include "metrics/sample_store.h"

namespace metrics {

class HitTable {
 public:
  static constexpr uint64_t kGeneratorStart = 0x853c49e6748fea9bULL;

  constexpr HitTable() : chunks_{&first_} {}
  HitTable(const HitTable&) = delete;
  HitTable& operator=(const HitTable&) = delete;

  // Makes every hit at a position up to `last` readable. While the table falls short, the caller
  // draws blocks of positions itself, side by side with other callers, and yields only while
  // every block it needs is being drawn by others.
  void cover(uint64_t last) EXCLUDES(mu_) {
    // Acquire: the hits counted were written before covered_ was stored.
    if (covered_.load(std::memory_order_acquire) >= last) [[likely]] {
      return;
    }
    coverFurther(last);
  }

  // Draws one more block when what is drawn or being drawn falls short of what cover(last) would
  // draw, unless another thread holds the lock just now. Never waits for another thread.
  void prepare(uint64_t last) EXCLUDES(mu_) {
    if (claimedTo_.load(std::memory_order_relaxed) >= ahead(last)) [[likely]] {
      return;
    }
    prepareFurther(last);
  }

  // Hits readable after the last cover(); the position and place of hit i below that.
  [[nodiscard]] size_t count() const { return count_.load(std::memory_order_acquire); }
  [[nodiscard]] uint64_t position(size_t i) const { return chunk(i).position[i % kChunkHits]; }
  [[nodiscard]] uint32_t place(size_t i) const { return chunk(i).place[i % kChunkHits]; }

 private:
  static constexpr size_t kChunkHits = 4096;
  // 1024 chunks list the hits of more than 10^12 values after one reset.
  static constexpr size_t kMaxChunks = 1024;

  // A block holds at most as many positions as lie before it, so it expects at most about
  // kMaxSamples * ln 2 hits, and far fewer once it lies past a few hundred thousand; its room
  // holds kBlockHits. kBlocks blocks may be claimed and not yet listed at once.
  static constexpr uint64_t kMinBlock = 1024;
  static constexpr uint64_t kMaxBlock = 16384;
  static constexpr size_t kBlocks = 8;
  static constexpr size_t kBlockHits = 512;
  // Blocks are claimed until they reach this far beyond the furthest position asked for: twice
  // as far early on, then four of the largest blocks ahead, so that stores recording on several
  // threads find the table drawn ahead of them while the next blocks are drawn.
  static constexpr uint64_t kAhead = 4 * kMaxBlock;
  static constexpr uint64_t ahead(uint64_t last) { return last + (last < kAhead ? last : kAhead); }

  struct Chunk {
    uint64_t position[kChunkHits];
    uint16_t place[kChunkHits];
  };

  struct Block {
    uint64_t first = 0;
    uint64_t last = 0;
    uint64_t drawnTo = 0;  // the positions up to here are drawn, their hits in the room below
    size_t hits = 0;
    bool drawn = false;
    uint64_t position[kBlockHits];
    uint16_t place[kBlockHits];
  };

  const Chunk& chunk(size_t i) const {
    return *chunks_[i / kChunkHits].load(std::memory_order_acquire);
  }

  void coverFurther(uint64_t last) EXCLUDES(mu_);
  void prepareFurther(uint64_t last) EXCLUDES(mu_);
  // The next block after what is claimed, or nullptr while every block's room is taken.
  Block* claimLocked() REQUIRES(mu_);
  // Draws `b` on from its drawnTo into its room, emptied first, until the block ends or the room
  // is nearly full.
  static void draw(Block& b);
  // Marks `b` drawn and lists every drawn block that is next in claim order.
  void finish(Block* b) EXCLUDES(mu_);
  // Lists hit number `count` (then counts it): position n replaces place j.
  void keepLocked(size_t& count, uint64_t n, uint16_t j) REQUIRES(mu_);

  base::Mutex mu_;
  uint64_t claimed_ GUARDED_BY(mu_) = 0;  // blocks claimed so far
  uint64_t listed_ GUARDED_BY(mu_) = 0;   // of those, listed in the table
  Block blocks_[kBlocks]{};
  // Positions drawn or being drawn (stored under mu_, read without it for a quick look) and
  // positions listed; the first draw is at kMaxSamples + 1.
  std::atomic<uint64_t> claimedTo_{SampleStore::kMaxSamples};
  std::atomic<uint64_t> covered_{SampleStore::kMaxSamples};
  std::atomic<size_t> count_{0};
  std::atomic<Chunk*> chunks_[kMaxChunks];
  Chunk first_{};
};

}  // namespace metrics
