#pragma once

// Counting of heap allocations, for tests that prove a path allocates nothing. Linking the
// `base_allocation_counter` library replaces global operator new and delete for the whole binary
// with wrappers around malloc and free that count every allocation, on any thread, while the
// count is armed. Test binaries only: production code must keep the standard allocator.
//
// ThreadSanitizer links its own operator new and delete, which cannot be replaced beside it; in
// that build nothing is replaced, nothing is counted, and kCountsAllocations is false, so that
// the tests that depend on the count skip themselves there.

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

// Sets the count to zero and arms it: from now on every operator new on any thread adds one.
// Safe from any thread; allocations racing with this call may or may not be counted.
void beginAllocationCount();

// Disarms the count; the value stays readable.
void endAllocationCount();

// The allocations counted since the last beginAllocationCount(). Safe from any thread.
[[nodiscard]] long allocationCount();

}  // namespace base
