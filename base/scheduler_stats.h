#pragma once

// The task scheduler's own figures: how long work waited before its loop started on it, how
// many tasks exist, and how many loop threads run service code. The event loops write them on
// their hot path, each into its own cells (base/thread_slot.h): no lock, no locked instruction,
// no allocation. Readers sum the cells.
//
// Scheduling latency is kept in nanosecond buckets of two per power of two, from 64 ns to
// about 17 s, with one bucket below and one above: fine enough for any reader to fold and thin.

#include <atomic>
#include <bit>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <vector>

#include "base/thread_slot.h"

namespace base {

namespace scheduler_stats_internal {
// Bucket 0 is [0, 64 ns); then [2^k, 1.5 * 2^k) and [1.5 * 2^k, 2^(k+1)) for k = 6 .. 33; the
// last bucket holds everything from 2^34 ns (about 17 s) on.
inline constexpr int kLowestPower = 6;
inline constexpr int kHighestPower = 34;
inline constexpr std::size_t kBuckets = 1 + 2 * (kHighestPower - kLowestPower) + 1;

struct Cells {
  std::atomic<std::uint64_t> buckets[kBuckets];
  std::atomic<std::uint64_t> tasksStarted;
  std::atomic<std::uint64_t> tasksEnded;
};
// Each thread's cells; threads without a slot count in a shared copy (scheduler_stats.cc).
extern constinit PerThread<Cells> cells;
void addToShared(std::size_t bucket) noexcept;

[[nodiscard]] constexpr std::size_t bucketOf(std::uint64_t ns) noexcept {
  if (ns < (std::uint64_t{1} << kLowestPower)) return 0;
  const int power = std::bit_width(ns) - 1;
  if (power >= kHighestPower) return kBuckets - 1;
  const std::size_t upperHalf = (ns >> (power - 1)) & 1;
  return 1 + 2 * static_cast<std::size_t>(power - kLowestPower) + upperHalf;
}
}  // namespace scheduler_stats_internal

// Records one wait, measured by the caller from the moment its loop learned of the work (the
// return of epoll_wait) to the moment it started on it: each event's wait within its loop's
// batch. Each loop accepts its own connections, so a new connection's wait is that of its
// listening socket's event, up to the loop's first accept; the time it spent in the kernel's
// accept queue before the loop woke is not in it, and a connection whose request is read and
// answered in the turn of its accept adds no wait of its own. Negative waits count as 0. Safe from
// any thread; never blocks. Inline: the loops record one wait per event.
inline void recordSchedulingLatency(std::chrono::nanoseconds wait) noexcept {
  namespace internal = scheduler_stats_internal;
  const auto ns = wait.count();
  const std::size_t bucket = internal::bucketOf(ns < 0 ? 0 : static_cast<std::uint64_t>(ns));
  if (internal::Cells* mine = internal::cells.mine()) [[likely]] {
    ownerAdd(mine->buckets[bucket], 1);
    return;
  }
  internal::addToShared(bucket);
}

// A task began or ended: the signal watch, the listener, a rotation task, a connection. The
// start and the end may come from different threads. Safe from any thread; never blocks.
void taskStarted() noexcept;
void taskEnded() noexcept;

// Tasks started and not yet ended, at least 1 (the main flow always exists).
[[nodiscard]] std::uint64_t liveTasks() noexcept;

// The number of event-loop threads, set by the server when it starts them; 0 before.
void setLoopThreads(int n) noexcept;
[[nodiscard]] int loopThreads() noexcept;

// The latency buckets: bounds (one more than counts, ascending, in seconds, the first 0 and
// the last +Inf) and the counts summed over every thread.
[[nodiscard]] const std::vector<double>& schedulingLatencyBounds();
void readSchedulingLatencies(std::vector<std::uint64_t>& counts);

}  // namespace base
