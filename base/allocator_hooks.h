#pragma once

// What a program's own allocator set-up lends the runtime statistics. The libraries never
// replace the allocator or operator new: a program that does installs its hooks here, and the
// runtime statistics report the figures they feed; a program that links only the libraries keeps
// its own allocator and operator new, has no hooks, and its runtime block leaves those figures
// out.
//
// The service's executable links the tree's allocator set-up (base/allocation_counter.cc, the
// counting operator new; base/allocator_stats.cc, jemalloc's configuration and statistics;
// base/program_allocator.cc, which installs their hooks before main), and so do the tests that
// need the counts. Their declarations (base/allocation_counter.h, base/allocator_stats.h) are
// not installed; the figures the hooks hand over are defined here.

#include <cstdint>
#include <string_view>

namespace base {

// Cumulative since the process started; they only grow (modulo 2^64). Bytes are those of the
// blocks as the allocator hands them out (its size class: `malloc_usable_size` of the block), not
// the bytes asked for, so that a delete, sized or not, takes back exactly what its new added:
// bytes - freedBytes is the bytes of the live blocks.
struct AllocationTotals {
  std::uint64_t news = 0;        // operator new calls that returned a block
  std::uint64_t bytes = 0;       // bytes of those blocks
  std::uint64_t frees = 0;       // operator delete calls on a non-null pointer
  std::uint64_t freedBytes = 0;  // bytes of the blocks those calls gave back
};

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

// A null hook is a figure this program does not have.
struct AllocatorHooks {
  // The counting operator new's totals (base/allocation_counter.h).
  AllocationTotals (*allocationTotals)() noexcept = nullptr;
  // The allocator's statistics and version, and its background thread (base/allocator_stats.h).
  bool (*refreshAllocatorStats)(AllocatorSnapshot& out) = nullptr;
  std::string_view (*allocatorVersion)() = nullptr;
  bool (*startAllocatorBackgroundThread)() = nullptr;
};

// Installs `hooks`, which must live to the end of the process. Only before any other thread
// runs: from a static initializer, or first thing in main.
void installAllocatorHooks(const AllocatorHooks& hooks);

// The installed hooks, every one null when none were installed. Safe from any thread once
// threads run.
[[nodiscard]] const AllocatorHooks& allocatorHooks();

}  // namespace base
