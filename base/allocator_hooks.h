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
// need the counts.

#include <string_view>

namespace base {

struct AllocationTotals;
struct AllocatorSnapshot;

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
