#pragma once

// The process's global operator new and operator delete, in every form (plain, array, nothrow,
// aligned, sized), replaced by wrappers around malloc and free that count as they go: calls of
// operator new, the bytes they asked for, and calls of operator delete on a non-null pointer.
// Every binary that links `base` gets them, the service included, whose runtime statistics
// report the totals.
//
// Each thread counts into its own cache line (base/thread_slot.h) with relaxed loads and stores,
// so an allocation costs no locked instruction and writes no memory another thread writes; a
// thread without a slot adds to shared totals with an atomic add. Reading the totals sums every
// line and is exact once the threads are quiet.
//
// ThreadSanitizer brings its own operator new and delete, which cannot be replaced beside it; in
// that build nothing is replaced, nothing is counted, and kCountsAllocations is false, so that
// tests and the statistics that depend on the counts leave themselves out there.

#include <cstdint>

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

// Cumulative since the process started; they only grow (modulo 2^64).
struct AllocationTotals {
  std::uint64_t news = 0;   // operator new calls (the rare one that fails included, on jemalloc)
  std::uint64_t bytes = 0;  // bytes those calls asked for
  std::uint64_t frees = 0;  // operator delete calls on a non-null pointer
};

// The sums over every thread. Safe from any thread; allocates nothing; all zero when
// kCountsAllocations is false.
[[nodiscard]] AllocationTotals allocationTotals() noexcept;

// A window over the totals for tests that prove a path allocates nothing: begin marks the
// current number of operator new calls, end marks it again, and allocationCount() is the calls
// between the two marks, made on any thread. Safe from any thread.
void beginAllocationCount();
void endAllocationCount();
[[nodiscard]] long allocationCount();

}  // namespace base
