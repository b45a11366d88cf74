#pragma once

// The task scheduler's own figures: how long work waited before its loop started on it, how
// many tasks exist, and how many loop threads run service code. The event loops write them on
// their hot path, each into its own cells (base/thread_slot.h): no lock, no locked instruction,
// no allocation. Readers sum the cells.
//
// Scheduling latency is kept in nanosecond buckets of two per power of two, from 64 ns to
// about 17 s, with one bucket below and one above: fine enough for any reader to fold and thin.

#include <chrono>
#include <cstdint>
#include <vector>

namespace base {

// Records one wait, measured by the caller from the moment its loop learned of the work (the
// return of epoll_wait) to the moment it started on it: each event's wait within its loop's
// batch. Each loop accepts its own connections, so a new connection's wait is that of its
// listening socket's event, up to the loop's first accept; the time it spent in the kernel's
// accept queue before the loop woke is not in it. Negative waits count as 0. Safe from any
// thread; never blocks.
void recordSchedulingLatency(std::chrono::nanoseconds wait) noexcept;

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
