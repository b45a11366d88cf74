#pragma once

// The allocator's own statistics, when the binary's allocator has any: jemalloc, linked into the
// release tree (BASE_WITH_JEMALLOC). Sanitizer trees keep the sanitizer's allocator, which has
// none; there kHasAllocatorStats is false and every call below is a no-op.
//
// Not synchronised: the runtime statistics interface (base/runtime_stats.h) calls
// refreshAllocatorStats under its lock, so that one refresh and the reads that follow it form
// one consistent snapshot even with two scrapes at once.

#include <cstdint>
#include <string_view>

#include "base/allocation_counter.h"

namespace base {

#ifdef BASE_WITH_JEMALLOC
inline constexpr bool kHasAllocatorStats = true;
#else
inline constexpr bool kHasAllocatorStats = false;
#endif

// Figures of one refresh, in bytes unless named otherwise.
struct AllocatorSnapshot {
  std::uint64_t allocated = 0;  // bytes the application holds
  std::uint64_t active = 0;     // bytes of the pages those allocations occupy
  std::uint64_t metadata = 0;   // the allocator's own bookkeeping
  std::uint64_t idle = 0;       // unused pages not yet given back (dirty and muzzy)
  std::uint64_t retained = 0;   // address space kept after its memory went back to the system
  std::uint64_t mutexWaitNanoseconds = 0;  // time threads spent waiting on the allocator's locks
  std::uint64_t backgroundThreads = 0;     // the allocator's own threads now running

  // What the counting operator new had counted (base/allocation_counter.h), when the program
  // counts, read around the refresh by RuntimeStats::read: `counted` just before it, and
  // `countedLiveBytes` its bytes less the bytes freed up to just after it. That is at most the
  // bytes of the blocks live all through the refresh (less by the blocks both made and freed
  // during it), and as a block is counted only once the allocator holds it, never more than
  // `allocated`, nor `active`, at any moment of the refresh.
  bool hasCounted = false;
  AllocationTotals counted;
  std::uint64_t countedLiveBytes = 0;
};

// Refreshes the allocator's statistics and reads them into `out`. False without allocator
// statistics or when a read fails (then `out` is left as it was). Callers serialise.
[[nodiscard]] bool refreshAllocatorStats(AllocatorSnapshot& out);

// The allocator's version string as it reports it; empty without one.
[[nodiscard]] std::string_view allocatorVersion();

// Starts the allocator's background thread, which gives freed memory back to the system on the
// decay schedule set at start-up. Call once, from the main thread, before other threads start
// allocating much. False when there is no such thread to start or starting it failed.
bool startAllocatorBackgroundThread();

}  // namespace base
