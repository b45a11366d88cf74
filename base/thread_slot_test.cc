// Slot claims, give-backs and exhaustion, driven with real threads.

#include "base/thread_slot.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <cstdint>
#include <latch>
#include <set>
#include <thread>
#include <vector>

namespace base {
namespace {

int slotOfNewThread() {
  int slot = -3;
  std::thread([&] { slot = threadSlot(); }).join();
  return slot;
}

TEST(ThreadSlot, isStableWithinAThreadAndGivenBackWhenItEnds) {
  const int mine = threadSlot();
  ASSERT_GE(mine, 0);
  ASSERT_LT(mine, kMaxThreadSlots);
  EXPECT_EQ(threadSlot(), mine);

  // One thread at a time: each finds the lowest free slot, which its predecessor gave back.
  const int first = slotOfNewThread();
  ASSERT_GE(first, 0);
  EXPECT_NE(first, mine);
  EXPECT_EQ(slotOfNewThread(), first);
}

// Fills every slot with live threads: they get distinct slots, the one past the last gets -1
// (and keeps getting it), and once they end their slots can be claimed again.
TEST(ThreadSlot, runsOutThenComesBackWhenThreadsEnd) {
  ASSERT_GE(threadSlot(), 0);  // this thread holds one of the slots
  std::latch claimed(kMaxThreadSlots);
  std::latch release(1);
  std::vector<int> slots(kMaxThreadSlots, -3);
  std::vector<int> again(kMaxThreadSlots, -3);
  std::vector<std::thread> threads;
  for (int i = 0; i < kMaxThreadSlots; ++i) {
    threads.emplace_back([&, i] {
      slots[i] = threadSlot();
      claimed.count_down();
      release.wait();
      again[i] = threadSlot();
    });
  }
  claimed.wait();
  release.count_down();
  for (auto& t : threads) t.join();

  std::set<int> distinct;
  int without = 0;
  for (int i = 0; i < kMaxThreadSlots; ++i) {
    EXPECT_EQ(again[i], slots[i]);
    if (slots[i] < 0) {
      EXPECT_EQ(slots[i], -1);
      ++without;
    } else {
      EXPECT_LT(slots[i], kMaxThreadSlots);
      distinct.insert(slots[i]);
    }
  }
  EXPECT_EQ(without, 1);
  EXPECT_EQ(distinct.size(), static_cast<size_t>(kMaxThreadSlots - 1));
  EXPECT_EQ(distinct.count(threadSlot()), 0u);
  EXPECT_GE(slotOfNewThread(), 0);
}

// forEach walks the cells of the slots ever claimed, each on its own cache line; the exhaustion
// test above has claimed every slot by now, if it ran, and this test claims a new thread's.
TEST(PerThread, cellsAreOnTheirOwnCacheLinesAndStartAtZero) {
  static auto* cells = new PerThread<std::atomic<std::uint64_t>>;
  ASSERT_NE(cells->mine(), nullptr);
  EXPECT_EQ(reinterpret_cast<std::uintptr_t>(cells->mine()) % kCacheLineSize, 0u);
  int other = -1;
  std::thread([&] {
    other = threadSlot();
    ownerAdd(*cells->mine(), 5);
  }).join();
  ASSERT_GE(other, 0);

  std::set<std::uintptr_t> lines;
  std::uint64_t sum = 0;
  int visited = 0;
  cells->forEach([&](const std::atomic<std::uint64_t>& c) {
    lines.insert(reinterpret_cast<std::uintptr_t>(&c) / kCacheLineSize);
    sum += c.load(std::memory_order_relaxed);
    ++visited;
  });
  EXPECT_GT(visited, std::max(threadSlot(), other));
  EXPECT_LE(visited, kMaxThreadSlots);
  EXPECT_EQ(lines.size(), static_cast<size_t>(visited));
  EXPECT_EQ(sum, 5u);
}

}  // namespace
}  // namespace base
