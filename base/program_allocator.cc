// Part of the programs that link the tree's allocator set-up, never of a library: hands the
// counting operator new's totals and jemalloc's statistics to the runtime statistics, before
// main, so that a program that links this object reports them.

#include "base/allocation_counter.h"
#include "base/allocator_hooks.h"
#include "base/allocator_stats.h"

namespace base {
namespace {

constexpr AllocatorHooks kHooks{
    .allocationTotals = kCountsAllocations ? &allocationTotals : nullptr,
    .refreshAllocatorStats = kHasAllocatorStats ? &refreshAllocatorStats : nullptr,
    .allocatorVersion = kHasAllocatorStats ? &allocatorVersion : nullptr,
    .startAllocatorBackgroundThread =
        kHasAllocatorStats ? &startAllocatorBackgroundThread : nullptr,
};

[[maybe_unused]] const bool installed = (installAllocatorHooks(kHooks), true);

}  // namespace
}  // namespace base
