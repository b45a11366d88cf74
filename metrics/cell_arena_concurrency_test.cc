// The cell arena's chunks: runs of cells that never cross a chunk, so every thread's copies of a
// series follow each other and never meet another series' copies, and a chunk that cannot be
// mapped, which fails the definition that needed it and nothing else. Each thread records into
// its own row, so the sums below cross several writers' rows and the shared row.

#include <gtest/gtest.h>

#include <cstdint>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "metrics/cell_arena.h"
#include "metrics/counter.h"

namespace metrics {
namespace {

// Adds `amount` to each of `n` cells from `first` on the calling thread's own copy (or the shared
// one, for a thread without a slot), as a series records.
void addToAll(Cell* first, std::uint32_t n, std::uint64_t amount) {
  Cell* mine = myCopy(first);
  for (std::uint32_t i = 0; i < n; ++i) {
    if (mine != nullptr) {
      base::ownerAdd(mine[i], amount);
    } else {
      sharedCopy(first + i).fetch_add(amount, std::memory_order_relaxed);
    }
  }
}

TEST(CellArenaConcurrency, runsStayInOneChunkAndTheirCopiesMeetNoOtherRun) {
  // Sizes that fit the rest of a chunk and sizes that do not; 258 is the largest histogram.
  const std::uint32_t sizes[] = {1, 300, 258, 511, 2, 512, 16, 300, 257, 1};
  constexpr int kThreads = 3;
  struct Run {
    std::uint32_t first;
    std::uint32_t n;
    Cell* copy;
  };
  std::vector<Run> runs;
  for (const std::uint32_t n : sizes) {
    const std::uint32_t first = allocateCells(n);
    runs.push_back({first, n, firstCopy(first)});
    SCOPED_TRACE(n);
    EXPECT_LE(first % kCellsPerChunk + n, kCellsPerChunk) << first;
  }
  // Every run gets its own amount in every copy; a run whose copies overlapped another's (a run
  // across a chunk's end reaches into the next row) would sum to a mix of two amounts.
  auto recordAll = [&runs] {
    for (std::size_t r = 0; r < runs.size(); ++r) addToAll(runs[r].copy, runs[r].n, r + 1);
  };
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t) threads.emplace_back(recordAll);
  recordAll();
  for (std::thread& t : threads) t.join();
  for (std::size_t r = 0; r < runs.size(); ++r) {
    for (std::uint32_t i = 0; i < runs[r].n; ++i) {
      ASSERT_EQ(sumCopies(runs[r].copy + i), (r + 1) * (kThreads + 1))
          << "run " << r << " of " << runs[r].n << " cells, cell " << i;
    }
  }
  for (const Run& run : runs) releaseCells(run.first, run.n);
}

TEST(CellArenaConcurrency, aChunkThatCannotBeMappedFailsItsDefinitionAndNothingElse) {
  constexpr std::uint32_t kRun = 500;  // two never share a chunk
  constexpr int kThreads = 4;
  constexpr std::uint64_t kAdds = 1000;
  Counter before;
  const std::uint32_t a = allocateCells(kRun);

  cell_arena_internal::failNextChunkMappings(1);
  try {
    (void)allocateCells(kRun);
    ADD_FAILURE() << "a definition whose chunk cannot be mapped was given cells";
  } catch (const std::runtime_error& e) {
    EXPECT_EQ(std::string(e.what()),
              "metrics: cannot reserve the counters' cells: cannot allocate memory");
  }
  // The failure took no cells: the next definition maps the chunk right after a's, all zero.
  const std::uint32_t b = allocateCells(kRun);
  EXPECT_EQ(b, (a / kCellsPerChunk + 1) * kCellsPerChunk);
  Cell* const copy = firstCopy(b);
  for (std::uint32_t i = 0; i < kRun; ++i) ASSERT_EQ(sumCopies(copy + i), 0u) << i;

  // Threads that record into the new chunk and into a series of before it count exactly.
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t) {
    threads.emplace_back([&, t] {
      for (std::uint64_t k = 0; k < kAdds; ++k) {
        before.add(t + 1);
        addToAll(copy, kRun, t + 1);
      }
    });
  }
  for (std::thread& t : threads) t.join();
  constexpr std::uint64_t kWant = kAdds * (1 + 2 + 3 + 4);
  EXPECT_EQ(before.value(), kWant);
  for (std::uint32_t i = 0; i < kRun; ++i) ASSERT_EQ(sumCopies(copy + i), kWant) << i;
  releaseCells(a, kRun);
  releaseCells(b, kRun);
}

}  // namespace
}  // namespace metrics
