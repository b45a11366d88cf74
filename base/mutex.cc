/*
 * Measures the time threads spend blocked on a Mutex. lockWaiting, entered after a failed try,
 * adds the wait to the thread's own cell, or to one shared counter when the thread has none;
 * mutexWaitNanoseconds sums them.
 */
#include "base/mutex.h"

#include <atomic>
#include <chrono>
#include <cstdint>

#include "base/thread_slot.h"

namespace base {
namespace {

constinit PerThread<std::atomic<std::uint64_t>> waited;
constinit std::atomic<std::uint64_t> waitedWithoutSlot{0};

}  // namespace

void Mutex::lockWaiting() {
  const auto start = std::chrono::steady_clock::now();
  mu_.lock();
  const auto ns =
      std::chrono::duration_cast<std::chrono::nanoseconds>(std::chrono::steady_clock::now() - start)
          .count();
  if (std::atomic<std::uint64_t>* mine = waited.mine()) {
    ownerAdd(*mine, static_cast<std::uint64_t>(ns));
  } else {
    // Relaxed: a total needs no ordering with anything else.
    waitedWithoutSlot.fetch_add(static_cast<std::uint64_t>(ns), std::memory_order_relaxed);
  }
}

std::uint64_t mutexWaitNanoseconds() noexcept {
  // The cells are read one after another while other threads may be adding, so the sum is no
  // snapshot of one instant.
  std::uint64_t sum = waitedWithoutSlot.load(std::memory_order_relaxed);
  waited.forEach(
      [&](const std::atomic<std::uint64_t>& c) { sum += c.load(std::memory_order_relaxed); });
  return sum;
}

}  // namespace base
