// The time blocked on a Mutex: counted when the lock was taken, nothing when it was free.

#include "base/mutex.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cstdint>
#include <thread>

namespace base {
namespace {

TEST(Mutex, anUncontendedLockAddsNoWaiting) {
  Mutex mu;
  const std::uint64_t before = mutexWaitNanoseconds();
  for (int i = 0; i < 10000; ++i) {
    MutexLock lock(mu);
  }
  EXPECT_EQ(mutexWaitNanoseconds(), before);
}

// The holder keeps the lock until the other thread is about to take it and a little longer, so
// that the other thread's try fails and it blocks. A scheduler that delays the other thread past
// the hold defeats one round; the rounds are bounded.
TEST(Mutex, aContendedLockAddsTheTimeBlocked) {
  constexpr auto kHold = std::chrono::milliseconds(20);
  Mutex mu;
  std::uint64_t grewBy = 0;
  for (int round = 0; round < 20 && grewBy == 0; ++round) {
    const std::uint64_t before = mutexWaitNanoseconds();
    std::atomic<bool> trying{false};
    mu.lock();
    std::thread waiter([&] {
      trying.store(true);
      MutexLock lock(mu);
    });
    while (!trying.load()) std::this_thread::yield();
    std::this_thread::sleep_for(kHold);
    mu.unlock();
    waiter.join();
    grewBy = mutexWaitNanoseconds() - before;
  }
  EXPECT_GT(grewBy, 0u);
  // The waiter blocked for most of the hold, never for more than the whole test could take.
  EXPECT_LT(grewBy, std::uint64_t{10'000'000'000});
}

}  // namespace
}  // namespace base
