// Writers that come and go on per-thread cells while readers sum them. Run under
// ThreadSanitizer: the handoff of a slot from an ended thread to a new one must be race-free,
// and the sum must come out exact without folding ended threads' figures anywhere.

#include <gtest/gtest.h>

#include <atomic>
#include <cstdint>
#include <thread>
#include <vector>

#include "base/thread_slot.h"

namespace base {
namespace {

TEST(PerThreadConcurrency, sumsStayExactAcrossSlotHandoffs) {
  static auto* cells = new PerThread<std::atomic<std::uint64_t>>;
  constexpr int kRounds = 20;
  constexpr int kWritersPerRound = 6;
  constexpr std::uint64_t kAddsPerWriter = 5000;
  auto sum = [] {
    std::uint64_t s = 0;
    cells->forEach(
        [&](const std::atomic<std::uint64_t>& c) { s += c.load(std::memory_order_relaxed); });
    return s;
  };

  std::atomic<bool> done{false};
  std::atomic<bool> decreased{false};
  std::thread reader([&] {
    std::uint64_t last = 0;
    while (!done.load(std::memory_order_acquire)) {
      const std::uint64_t now = sum();
      if (now < last) decreased.store(true, std::memory_order_relaxed);
      last = now;
    }
  });
  // Each round's writers end before the next round starts, so the next round reuses the
  // very slots whose cells already hold figures.
  for (int round = 0; round < kRounds; ++round) {
    std::vector<std::thread> writers;
    for (int w = 0; w < kWritersPerRound; ++w) {
      writers.emplace_back([] {
        std::atomic<std::uint64_t>* mine = cells->mine();
        ASSERT_NE(mine, nullptr);
        for (std::uint64_t i = 0; i < kAddsPerWriter; ++i) ownerAdd(*mine, 1);
      });
    }
    for (auto& t : writers) t.join();
  }
  done.store(true, std::memory_order_release);
  reader.join();

  EXPECT_EQ(sum(), kRounds * kWritersPerRound * kAddsPerWriter);
  EXPECT_FALSE(decreased.load());
}

}  // namespace
}  // namespace base
