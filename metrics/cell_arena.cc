#include "metrics/cell_arena.h"

#include <sys/mman.h>

#include <cerrno>
#include <stdexcept>
#include <string>
#include <vector>

#include "base/errno_text.h"
#include "base/mutex.h"

namespace metrics {
namespace cell_arena_internal {

constinit std::atomic<Cell*> rows{nullptr};

Cell* myCopySlow(Cell* first) noexcept {
  if (base::threadSlot() < 0) return nullptr;
  return myCopy(first);
}

}  // namespace cell_arena_internal

namespace {

using cell_arena_internal::kRowBytes;
using cell_arena_internal::kSharedRow;
using cell_arena_internal::rowOf;
using cell_arena_internal::rows;

constexpr std::size_t kReservationBytes = kRowBytes * (kSharedRow + 1);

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

void reserve() {
  // Untouched, none of it is resident, and MAP_NORESERVE keeps it out of the commit charge.
  void* p = mmap(nullptr, kReservationBytes, PROT_READ | PROT_WRITE,
                 MAP_PRIVATE | MAP_ANONYMOUS | MAP_NORESERVE, -1, 0);
  if (p == MAP_FAILED) {
    throw std::runtime_error("metrics: cannot reserve the counters' cells: " +
                             base::errnoText(errno));
  }
  // A huge page would make a thread's first record resident 2 MiB at once; a row's pages are
  // meant to fill 4 KiB at a time. Advice only: its failure changes nothing else.
  (void)madvise(p, kReservationBytes, MADV_NOHUGEPAGE);
  rows.store(static_cast<Cell*>(p), std::memory_order_relaxed);
}

}  // namespace

std::uint32_t allocateCells(std::uint32_t n) {
  Numbers& s = numbers();
  base::MutexLock lock(s.mu);
  if (rows.load(std::memory_order_relaxed) == nullptr) reserve();
  if (n < s.freeBySize.size() && !s.freeBySize[n].empty()) {
    const std::uint32_t first = s.freeBySize[n].back();
    s.freeBySize[n].pop_back();
    return first;
  }
  if (n == 0 || n > kMaxCells - s.next) {
    throw std::length_error("metrics: no cells left: at most 1048576 cells are in use at a time");
  }
  const std::uint32_t first = s.next;
  s.next += n;
  return first;
}

void releaseCells(std::uint32_t first, std::uint32_t n) noexcept {
  // Zeroed before anyone can be handed them again; no thread records into them any more, and
  // stores to cells beside them by their owners are stores to other atomics. Stored only where
  // not zero, so that a page no thread wrote stays unwritten.
  for (int row = 0; row <= kSharedRow; ++row) {
    Cell* cells = rowOf(row) + first;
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
