#pragma once

// The allocator's own statistics, when the binary's allocator has any: jemalloc, linked into the
// release tree (BASE_WITH_JEMALLOC). Sanitizer trees keep the sanitizer's allocator, which has
// none; there kHasAllocatorStats is false and every call below is a no-op. Part of the
// programs' allocator set-up, like base/allocation_counter.h: not installed with the libraries,
// which define none of it; they see the figures through the hooks (base/allocator_hooks.h).
//
// Not synchronised: the runtime statistics interface (base/runtime_stats.h) calls
// refreshAllocatorStats under its lock, so that one refresh and the reads that follow it form
// one consistent snapshot even with two scrapes at once.

#include <string_view>

#include "base/allocator_hooks.h"

namespace base {

#ifdef BASE_WITH_JEMALLOC
inline constexpr bool kHasAllocatorStats = true;
#else
inline constexpr bool kHasAllocatorStats = false;
#endif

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
