#pragma once

// The process's global operator new and operator delete, in every form (plain, array, nothrow,
// aligned, sized), replaced by wrappers around malloc and free that count as they go: calls of
// operator new and the bytes of the blocks they returned, calls of operator delete on a non-null
// pointer and the bytes of the blocks they gave back. The programs that link the allocator
// set-up get them (see base/allocator_hooks.h), the service included, whose runtime statistics
// report the totals. Only the programs that link it may include this header: the libraries
// define none of it, and it is not installed with them.
//
// Each thread counts into its own cache line (base/thread_slot.h) with plain loads and stores
// (relaxed, and release for the frees), so an allocation costs no locked instruction and writes
// no memory another thread writes; a thread without a slot adds to shared totals with an atomic
// add. Reading the totals sums every line and is exact once the threads are quiet.
//
// ThreadSanitizer brings its own operator new and delete, which cannot be replaced beside it; in
// that build nothing is replaced, nothing is counted, and kCountsAllocations is false, so that
// tests and the statistics that depend on the counts leave themselves out there.

#include "base/allocator_hooks.h"

#if defined(__has_feature)
#if __has_feature(thread_sanitizer)
#define BASE_NO_COUNTED_NEW 1
#endif
#endif
#if defined(__SANITIZE_THREAD__)
#define BASE_NO_COUNTED_NEW 1
#endif

namespace base {

#ifdef BASE_NO_COUNTED_NEW
inline constexpr bool kCountsAllocations = false;
#else
inline constexpr bool kCountsAllocations = true;
#endif

// The sums over every thread. Safe from any thread; allocates nothing; all zero when
// kCountsAllocations is false. The frees are read before the allocations, so a reading never
// holds a free without the new of its block: frees <= news and freedBytes <= bytes, also while
// other threads allocate, for every block handed between threads with the synchronisation C++
// asks for its use.
[[nodiscard]] AllocationTotals allocationTotals() noexcept;

// A window over the totals for tests that prove a path allocates nothing: begin marks the
// current number of operator new calls, end marks it again, and allocationCount() is the calls
// between the two marks, made on any thread. Safe from any thread.
void beginAllocationCount();
void endAllocationCount();
[[nodiscard]] long allocationCount();

}  // namespace base
