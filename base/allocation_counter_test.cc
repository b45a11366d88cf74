// The counting operator new and delete, every form, on the test's own thread (the only one that
// runs), and the counts of threads that have ended. Bytes are the blocks' sizes as the allocator
// reports them (malloc_usable_size).

#include "base/allocation_counter.h"

#include <gtest/gtest.h>
#include <malloc.h>

#include <algorithm>
#include <bit>
#include <cstddef>
#include <cstdint>
#include <new>
#include <thread>

namespace base {
namespace {

constexpr std::align_val_t kAlign{256};

// Keeps the optimiser from pairing up and dropping an allocation and its delete.
void* volatile escape;
void* kept(void* p) {
  escape = p;
  return escape;
}

struct Form {
  const char* name;
  void* (*make)(std::size_t);
  void (*drop)(void*, std::size_t);
  std::size_t alignment;  // asked for; 0 for the default forms
};

// clang-format off
const Form kForms[] = {
    {"plain", [](std::size_t n) { return ::operator new(n); },
              [](void* p, std::size_t) { ::operator delete(p); }, 0},
    {"plain sized", [](std::size_t n) { return ::operator new(n); },
                    [](void* p, std::size_t n) { ::operator delete(p, n); }, 0},
    {"array", [](std::size_t n) { return ::operator new[](n); },
              [](void* p, std::size_t) { ::operator delete[](p); }, 0},
    {"array sized", [](std::size_t n) { return ::operator new[](n); },
                    [](void* p, std::size_t n) { ::operator delete[](p, n); }, 0},
    {"nothrow", [](std::size_t n) { return ::operator new(n, std::nothrow); },
                [](void* p, std::size_t) { ::operator delete(p, std::nothrow); }, 0},
    {"array nothrow", [](std::size_t n) { return ::operator new[](n, std::nothrow); },
                      [](void* p, std::size_t) { ::operator delete[](p, std::nothrow); }, 0},
    {"aligned", [](std::size_t n) { return ::operator new(n, kAlign); },
                [](void* p, std::size_t) { ::operator delete(p, kAlign); }, 256},
    {"aligned sized", [](std::size_t n) { return ::operator new(n, kAlign); },
                      [](void* p, std::size_t n) { ::operator delete(p, n, kAlign); }, 256},
    {"array aligned", [](std::size_t n) { return ::operator new[](n, kAlign); },
                      [](void* p, std::size_t) { ::operator delete[](p, kAlign); }, 256},
    {"array aligned sized", [](std::size_t n) { return ::operator new[](n, kAlign); },
                            [](void* p, std::size_t n) { ::operator delete[](p, n, kAlign); }, 256},
    {"aligned nothrow", [](std::size_t n) { return ::operator new(n, kAlign, std::nothrow); },
                        [](void* p, std::size_t) { ::operator delete(p, kAlign, std::nothrow); }, 256},
    {"array aligned nothrow", [](std::size_t n) { return ::operator new[](n, kAlign, std::nothrow); },
                              [](void* p, std::size_t) { ::operator delete[](p, kAlign, std::nothrow); }, 256},
};
// clang-format on

TEST(AllocationCounter, countsEveryFormExactly) {
  if (!kCountsAllocations) GTEST_SKIP() << "operator new cannot be replaced under ThreadSanitizer";
  constexpr int kN = 37;
  void* held[kN];
  for (const Form& form : kForms) {
    for (const std::size_t size : {std::size_t{0}, std::size_t{24}, std::size_t{1000}}) {
      SCOPED_TRACE(::testing::Message() << form.name << ", " << size << " bytes");
      const AllocationTotals before = allocationTotals();
      for (void*& p : held) p = kept(form.make(size));
      const AllocationTotals made = allocationTotals();
      // The blocks' sizes as the allocator handed them out: what new adds and delete takes back.
      std::size_t usable = 0;
      for (void* p : held) usable += ::malloc_usable_size(p);
      for (void* p : held) form.drop(p, size);
      const AllocationTotals after = allocationTotals();

      EXPECT_EQ(made.news - before.news, std::uint64_t{kN});
      EXPECT_GE(usable, kN * size);
      EXPECT_EQ(made.bytes - before.bytes, usable);
      EXPECT_EQ(made.frees, before.frees);
      EXPECT_EQ(made.freedBytes, before.freedBytes);
      EXPECT_EQ(after.frees - made.frees, std::uint64_t{kN});
      EXPECT_EQ(after.freedBytes - made.freedBytes, usable);
      EXPECT_EQ(after.news, made.news);
      // Without an alignment asked for, an object of `size` bytes needs no more than the largest
      // power of two not above its size (jemalloc's smallest class is 8 bytes, 8-aligned).
      const std::size_t need =
          form.alignment != 0
              ? form.alignment
              : std::min(alignof(std::max_align_t), std::bit_floor(std::max<std::size_t>(size, 1)));
      for (void* p : held) {
        ASSERT_NE(p, nullptr);
        EXPECT_EQ(reinterpret_cast<std::uintptr_t>(p) % need, 0u);
      }
    }
  }
}

TEST(AllocationCounter, deletingNullIsNotAFree) {
  if (!kCountsAllocations) GTEST_SKIP() << "operator new cannot be replaced under ThreadSanitizer";
  const AllocationTotals before = allocationTotals();
  ::operator delete(nullptr);
  ::operator delete[](nullptr);
  ::operator delete (nullptr, std::size_t{8});
  ::operator delete(nullptr, kAlign);
  const AllocationTotals after = allocationTotals();
  EXPECT_EQ(after.frees, before.frees);
  EXPECT_EQ(after.news, before.news);
}

// A thread's counts outlive it, and the next thread on its slot adds to them.
TEST(AllocationCounter, countsOfEndedThreadsStay) {
  if (!kCountsAllocations) GTEST_SKIP() << "operator new cannot be replaced under ThreadSanitizer";
  constexpr int kN = 100;
  constexpr std::size_t kSize = 48;
  for (int round = 0; round < 2; ++round) {
    SCOPED_TRACE(round);
    AllocationTotals inside{};
    AllocationTotals start{};
    std::thread([&] {
      start = allocationTotals();
      for (int i = 0; i < kN; ++i) ::operator delete(kept(::operator new(kSize)));
      inside = allocationTotals();
    }).join();
    const AllocationTotals after = allocationTotals();
    EXPECT_EQ(inside.news - start.news, std::uint64_t{kN});
    EXPECT_GE(inside.bytes - start.bytes, kN * kSize);
    EXPECT_EQ(inside.bytes - start.bytes, inside.freedBytes - start.freedBytes);
    EXPECT_EQ(after.news, inside.news);
    EXPECT_EQ(after.bytes, inside.bytes);
    EXPECT_GE(after.frees, inside.frees);
  }
}

TEST(AllocationCounter, windowCountsOnlyWhatHappensInside) {
  if (!kCountsAllocations) GTEST_SKIP() << "operator new cannot be replaced under ThreadSanitizer";
  ::operator delete(kept(::operator new(1)));
  beginAllocationCount();
  ::operator delete(kept(::operator new(2)));
  ::operator delete(kept(::operator new(3)));
  endAllocationCount();
  ::operator delete(kept(::operator new(4)));
  EXPECT_EQ(allocationCount(), 2);
}

}  // namespace
}  // namespace base
