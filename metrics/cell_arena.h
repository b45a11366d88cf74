#pragma once

// The per-thread cells behind counters and histograms: each series owns a few cell numbers, and
// each thread that records has its own copy of every cell, so a series costs 8 bytes per cell per
// recording thread instead of a cache line per thread slot.
//
// Cells come in chunks of kCellsPerChunk, each chunk one mapping made when its first cell is
// handed out: a 4 KiB row of the chunk's cells per thread slot (base/thread_slot.h), then one more
// row for threads without a slot. So the address space taken grows with the cells in use (about
// 1 MiB per 512 cells), never with the most there could be, and nothing of a chunk is resident
// until written: the system zero-fills a thread's row of a chunk the first time that thread
// records into one of its cells, and a reader's loads of rows never written map no memory.
//
// Every chunk has the same layout, so a thread's copy of any cell is the same number of bytes
// after the cell's row-0 copy (base::thread_slot_internal::myRow): the record path needs no
// look-up of the chunk. An allocation never straddles two chunks, so the cells of one series
// follow each other in every row.
//
// A row is written by its slot's thread only, with a relaxed load and store (base::ownerAdd), so
// series of one thread share its lines and series of two threads never do. A slot given back
// keeps its rows, and the thread that claims the slot next goes on adding to them, so sums stay
// exact over thread ends. A thread without a slot records into the shared row with
// read-modify-writes instead. Mapping happens only in allocateCells, so a record never fails and
// never makes a mapping call; a chunk that cannot be mapped (an address-space limit) fails the
// definition that needed it.
//
// A reader sums a cell over every slot ever claimed and the shared row with relaxed loads: it
// holds every record that happened before the call, and records running meanwhile may or may not
// be in it.
//
// Cell numbers come from allocateCells (a lock, at definition only) and go back with
// releaseCells, which zeroes their copies; the caller must have stopped recording into them.
// A record takes no lock, allocates nothing and, but for a row's first write, makes no system
// call.

#include <atomic>
#include <bit>
#include <cstddef>
#include <cstdint>

#include "base/thread_slot.h"

namespace metrics {

using Cell = std::atomic<std::uint64_t>;

// Cells live at a time: 2^20, in up to 2,048 chunks.
inline constexpr std::uint32_t kMaxCells = std::uint32_t{1} << 20;

// Cells of one chunk, and so the most one allocation may take: one 4 KiB page per row, which is
// what a thread's first record into the chunk makes resident.
inline constexpr std::uint32_t kCellsPerChunk = 512;

namespace cell_arena_internal {
inline constexpr int kSharedRow = base::kMaxThreadSlots;
inline constexpr std::size_t kRowBytes = std::size_t{kCellsPerChunk} * sizeof(Cell);
static_assert(kRowBytes == base::thread_slot_internal::kSlotRowBytes);
// A chunk's bytes: every slot's row and the shared row.
inline constexpr std::size_t kChunkBytes = kRowBytes * (kSharedRow + 1);
static_assert(kMaxCells % kCellsPerChunk == 0);

Cell* myCopySlow(Cell* first) noexcept;

// Test seam: the next `count` chunk mappings fail as under an address-space limit (ENOMEM).
void failNextChunkMappings(int count) noexcept;
}  // namespace cell_arena_internal

// The first of `n` consecutive cell numbers, all zero in every row, within one chunk. Throws
// std::length_error when `n` is 0 or above kCellsPerChunk or no run of `n` cells is left,
// std::runtime_error when a new chunk is needed and cannot be mapped (then nothing changed, and a
// later call tries again). Safe from any thread; takes the arena's lock.
[[nodiscard]] std::uint32_t allocateCells(std::uint32_t n);

// Gives back what allocateCells(n) returned as `first`, zeroed for its next owner. Nothing may
// record into those cells any more. Safe from any thread; takes the arena's lock.
void releaseCells(std::uint32_t first, std::uint32_t n) noexcept;

// Where row 0 keeps `cell`, a number allocateCells handed out: the handle a series keeps, from
// which every copy is one offset away. Safe from any thread.
[[nodiscard]] Cell* firstCopy(std::uint32_t cell) noexcept;

// The calling thread's copy of the cell whose row-0 copy is `first`; the cells after it in the
// same allocation follow it in memory. nullptr when the thread holds no slot: then record into
// sharedCopy(). Only the caller writes it. On the fast path one thread-local load, one
// comparison and an addition.
[[nodiscard]] inline Cell* myCopy(Cell* first) noexcept {
  // The slot's row starts slot * kRowBytes after row 0, in every chunk.
  const std::size_t row = base::thread_slot_internal::myRow;
  if (row < base::kMaxThreadSlots * cell_arena_internal::kRowBytes) [[likely]] {
    auto* mine = reinterpret_cast<Cell*>(reinterpret_cast<char*>(first) + row);
    if (mine == nullptr) __builtin_unreachable();  // spares callers a test
    return mine;
  }
  return cell_arena_internal::myCopySlow(first);
}

// The shared copy of the cell whose row-0 copy is `first`, for threads without a slot: add to it
// with read-modify-writes.
[[nodiscard]] inline Cell& sharedCopy(Cell* first) noexcept {
  return first[std::size_t{kCellsPerChunk} * cell_arena_internal::kSharedRow];
}

// Calls f(const Cell* cells) once for every copy of the allocation whose row-0 copy is `first`:
// one per thread slot ever claimed, then the shared copy. Safe from any thread.
template <typename F>
void forEachCopy(const Cell* first, F&& f) {
  // Acquire: pairs with the slot claim, so every row a thread may have written is looked at.
  const int used = base::thread_slot_internal::slotsEverClaimed.load(std::memory_order_acquire);
  for (int row = 0; row < used; ++row) f(first + std::size_t{kCellsPerChunk} * row);
  f(first + std::size_t{kCellsPerChunk} * cell_arena_internal::kSharedRow);
}

// The sum of every copy of a cell, modulo 2^64.
[[nodiscard]] inline std::uint64_t sumCopies(const Cell* first) {
  std::uint64_t total = 0;
  forEachCopy(first, [&total](const Cell* c) { total += c->load(std::memory_order_relaxed); });
  return total;
}

// A cell holding a double (its bits; all-zero bits are 0.0): the owner's add, a relaxed load and
// store as for integers.
inline void ownerAddFloat(Cell& cell, double v) noexcept {
  const double now = std::bit_cast<double>(cell.load(std::memory_order_relaxed));
  cell.store(std::bit_cast<std::uint64_t>(now + v), std::memory_order_relaxed);
}

// The same for a cell several threads write: a compare-exchange loop.
inline void sharedAddFloat(Cell& cell, double v) noexcept {
  std::uint64_t bits = cell.load(std::memory_order_relaxed);
  // Relaxed: readers need the value, not ordering against other memory.
  while (!cell.compare_exchange_weak(bits,
                                     std::bit_cast<std::uint64_t>(std::bit_cast<double>(bits) + v),
                                     std::memory_order_relaxed)) {
  }
}

// The sum of every copy of a float cell.
[[nodiscard]] inline double sumFloatCopies(const Cell* first) {
  double total = 0;
  forEachCopy(first, [&total](const Cell* c) {
    total += std::bit_cast<double>(c->load(std::memory_order_relaxed));
  });
  return total;
}

}  // namespace metrics
