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

// Bucket 0 is [0, 64 ns); then [2^k, 1.5 * 2^k) and [1.5 * 2^k, 2^(k+1)) for k = 6 .. 33; the
// last bucket holds everything from 2^34 ns (about 17 s) on.
constexpr int kLowestPower = 6;
constexpr int kHighestPower = 34;
constexpr std::size_t kBuckets = 1 + 2 * (kHighestPower - kLowestPower) + 1;

struct Cells {
  std::atomic<std::uint64_t> buckets[kBuckets];
  std::atomic<std::uint64_t> tasksStarted;
  std::atomic<std::uint64_t> tasksEnded;
};

constinit PerThread<Cells> cells;
constinit Cells shared;  // for threads without a slot
constinit std::atomic<int> loops{0};

std::size_t bucketOf(std::uint64_t ns) noexcept {
  if (ns < (std::uint64_t{1} << kLowestPower)) return 0;
  const int power = std::bit_width(ns) - 1;
  if (power >= kHighestPower) return kBuckets - 1;
  const std::size_t upperHalf = (ns >> (power - 1)) & 1;
  return 1 + 2 * static_cast<std::size_t>(power - kLowestPower) + upperHalf;
}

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

void recordSchedulingLatency(std::chrono::nanoseconds wait) noexcept {
  const auto ns = wait.count();
  const std::size_t bucket = bucketOf(ns < 0 ? 0 : static_cast<std::uint64_t>(ns));
  addOne([bucket](Cells & c) -> auto& { return c.buckets[bucket]; });
}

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
