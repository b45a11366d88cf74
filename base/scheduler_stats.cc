#include "base/scheduler_stats.h"

#include <atomic>
#include <bit>
#include <cmath>
#include <cstddef>
#include <cstdint>
#include <limits>

#include "base/thread_slot.h"

namespace base {
namespace {

using scheduler_stats_internal::Cells;
using scheduler_stats_internal::cells;
using scheduler_stats_internal::kBuckets;
using scheduler_stats_internal::kHighestPower;
using scheduler_stats_internal::kLowestPower;

constinit Cells shared;  // for threads without a slot
constinit std::atomic<int> loops{0};

// One more in the calling thread's copy of a cell, or in the shared copy without a slot.
template <typename Pick>
void addOne(Pick pick) noexcept {
  if (Cells* mine = cells.mine()) [[likely]] {
    ownerAdd(pick(*mine), 1);
  } else {
    // Relaxed: a count needs no ordering with anything else.
    pick(shared).fetch_add(1, std::memory_order_relaxed);
  }
}

std::uint64_t sumOf(std::atomic<std::uint64_t> Cells::*field) noexcept {
  std::uint64_t sum = (shared.*field).load(std::memory_order_relaxed);
  cells.forEach([&](const Cells& c) { sum += (c.*field).load(std::memory_order_relaxed); });
  return sum;
}

}  // namespace

namespace scheduler_stats_internal {

constinit PerThread<Cells> cells;

void addToShared(std::size_t bucket) noexcept {
  // Relaxed: a count needs no ordering with anything else.
  shared.buckets[bucket].fetch_add(1, std::memory_order_relaxed);
}

}  // namespace scheduler_stats_internal

void taskStarted() noexcept {
  addOne([](Cells & c) -> auto& { return c.tasksStarted; });
}
void taskEnded() noexcept {
  addOne([](Cells & c) -> auto& { return c.tasksEnded; });
}

std::uint64_t liveTasks() noexcept {
  // Ends are read first, so a task that ends during the reading is still counted: the figure
  // never drops below the tasks that existed throughout.
  const std::uint64_t ended = sumOf(&Cells::tasksEnded);
  const std::uint64_t started = sumOf(&Cells::tasksStarted);
  return started > ended ? started - ended : 1;
}

void setLoopThreads(int n) noexcept {
  loops.store(n, std::memory_order_relaxed);
}
int loopThreads() noexcept {
  return loops.load(std::memory_order_relaxed);
}

const std::vector<double>& schedulingLatencyBounds() {
  static const auto* bounds = [] {
    auto* b = new std::vector<double>{0};
    for (int power = kLowestPower; power < kHighestPower; ++power) {
      // Divided rather than multiplied by 1e-9: the quotient is the double nearest the exact
      // bound, so the bounds print short (3.84e-07, not 3.8400000000000005e-07).
      b->push_back(std::ldexp(1.0, power) / 1e9);
      b->push_back(std::ldexp(1.5, power) / 1e9);
    }
    b->push_back(std::ldexp(1.0, kHighestPower) / 1e9);
    b->push_back(std::numeric_limits<double>::infinity());
    return b;
  }();
  return *bounds;
}

void readSchedulingLatencies(std::vector<std::uint64_t>& counts) {
  counts.assign(kBuckets, 0);
  auto addAll = [&counts](const Cells& c) {
    for (std::size_t i = 0; i < kBuckets; ++i) {
      counts[i] += c.buckets[i].load(std::memory_order_relaxed);
    }
  };
  addAll(shared);
  cells.forEach(addAll);
}

}  // namespace base
