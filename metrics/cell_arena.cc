#include "metrics/cell_arena.h"

#include <sys/mman.h>

#include <cerrno>
#include <stdexcept>
#include <string>
#include <vector>

#include "base/errno_text.h"
#include "base/mutex.h"

namespace metrics {
namespace {

using cell_arena_internal::kChunkBytes;
using cell_arena_internal::kSharedRow;

constexpr std::uint32_t kMaxChunks = kMaxCells / kCellsPerChunk;

// Row 0 of each chunk, nullptr until its first cell is handed out; never unmapped. Stored under
// the arena's lock before any of the chunk's cell numbers leaves allocateCells; read without it
// by firstCopy, whose caller got the number from allocateCells (or from whoever did) and so is
// ordered after the store.
constinit std::atomic<Cell*> chunks[kMaxChunks] = {};

constinit std::atomic<int> failingMappings{0};

struct Numbers {
  base::Mutex mu;
  // The next cell never handed out.
  std::uint32_t next GUARDED_BY(mu) = 0;
  // Given-back allocations by size: freeBySize[n] holds first cells of n-cell allocations.
  std::vector<std::vector<std::uint32_t>> freeBySize GUARDED_BY(mu);
};

Numbers& numbers() {
  static auto* n = new Numbers;
  return *n;
}

Cell* mapChunk() {
  void* p = MAP_FAILED;
  int error = ENOMEM;
  // Relaxed: the seam is set by the test's thread before it defines anything.
  if (failingMappings.load(std::memory_order_relaxed) > 0) {
    failingMappings.fetch_sub(1, std::memory_order_relaxed);
  } else {
    // Untouched, none of it is resident, and MAP_NORESERVE keeps it out of the commit charge.
    p = mmap(nullptr, kChunkBytes, PROT_READ | PROT_WRITE,
             MAP_PRIVATE | MAP_ANONYMOUS | MAP_NORESERVE, -1, 0);
    error = errno;
  }
  if (p == MAP_FAILED) {
    throw std::runtime_error("metrics: cannot reserve the counters' cells: " +
                             base::errnoText(error));
  }
  // A huge page would make a thread's first record resident 2 MiB at once; a row is meant to
  // fill 4 KiB at a time. Advice only: its failure changes nothing else.
  (void)madvise(p, kChunkBytes, MADV_NOHUGEPAGE);
  return static_cast<Cell*>(p);
}

}  // namespace

namespace cell_arena_internal {

Cell* myCopySlow(Cell* first) noexcept {
  if (base::threadSlot() < 0) return nullptr;
  return myCopy(first);
}

void failNextChunkMappings(int count) noexcept {
  failingMappings.store(count, std::memory_order_relaxed);
}

}  // namespace cell_arena_internal

Cell* firstCopy(std::uint32_t cell) noexcept {
  return chunks[cell / kCellsPerChunk].load(std::memory_order_relaxed) + cell % kCellsPerChunk;
}

std::uint32_t allocateCells(std::uint32_t n) {
  Numbers& s = numbers();
  base::MutexLock lock(s.mu);
  if (n < s.freeBySize.size() && !s.freeBySize[n].empty()) {
    const std::uint32_t first = s.freeBySize[n].back();
    s.freeBySize[n].pop_back();
    return first;
  }
  if (n == 0 || n > kCellsPerChunk) {
    throw std::length_error("metrics: at most 512 cells make one allocation");
  }
  // A run that would cross into the next chunk starts there instead; the cells skipped at the
  // chunk's end stay unused.
  std::uint32_t first = s.next;
  if (first % kCellsPerChunk + n > kCellsPerChunk) {
    first += kCellsPerChunk - first % kCellsPerChunk;
  }
  if (first > kMaxCells - n) {
    throw std::length_error("metrics: no cells left: at most 1048576 cells are in use at a time");
  }
  std::atomic<Cell*>& chunk = chunks[first / kCellsPerChunk];
  if (chunk.load(std::memory_order_relaxed) == nullptr) {
    chunk.store(mapChunk(), std::memory_order_relaxed);
  }
  s.next = first + n;
  return first;
}

void releaseCells(std::uint32_t first, std::uint32_t n) noexcept {
  // Zeroed before anyone can be handed them again; no thread records into them any more, and
  // stores to cells beside them by their owners are stores to other atomics. Stored only where
  // not zero, so that a row no thread wrote stays unwritten.
  Cell* const row0 = firstCopy(first);
  for (int row = 0; row <= kSharedRow; ++row) {
    Cell* cells = row0 + std::size_t{kCellsPerChunk} * row;
    for (std::uint32_t i = 0; i < n; ++i) {
      if (cells[i].load(std::memory_order_relaxed) != 0) {
        cells[i].store(0, std::memory_order_relaxed);
      }
    }
  }
  Numbers& s = numbers();
  base::MutexLock lock(s.mu);
  try {
    if (s.freeBySize.size() <= n) s.freeBySize.resize(n + 1);
    s.freeBySize[n].push_back(first);
  } catch (const std::bad_alloc&) {
    // Out of memory: the cells stay unused rather than lost to a crash.
  }
}

}  // namespace metrics
