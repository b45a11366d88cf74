#pragma once
// A monotonically growing unsigned 64-bit count, 0 when created, wrapping modulo 2^64.
//
// Counted per thread: increment() adds one to the calling thread's own cell (base/thread_slot.h),
// one cache line that no other thread writes, with a relaxed load and store: no lock, no
// read-modify-write, no cache line shared with other loops. A thread that holds no slot (every
// slot taken) adds to one shared atomic instead. Safe from any thread; never blocks, never
// allocates.
//
// What a reader sees: value() sums every cell and the shared count with relaxed loads, so it holds
// every increment that happened before the call (such as those of requests whose answers were sent
// before a scrape's request arrived), and increments running meanwhile may or may not be in it.
// Each cell only grows, so on one reading thread the value never goes down.

#include <atomic>
#include <cstdint>

#include "base/thread_slot.h"
#include "metrics/metric.h"

namespace metrics {

class Counter final : public Metric {
 public:
  Counter() = default;

  // Adds one.
  void increment() {
    if (std::atomic<uint64_t>* mine = cells_.mine()) [[likely]] {
      base::ownerAdd(*mine, 1);
      return;
    }
    // Relaxed: a scrape needs the count itself, not ordering against other memory.
    shared_.fetch_add(1, std::memory_order_relaxed);
  }

  [[nodiscard]] uint64_t value() const {
    uint64_t total = shared_.load(std::memory_order_relaxed);
    cells_.forEach([&total](const std::atomic<uint64_t>& cell) {
      total += cell.load(std::memory_order_relaxed);  // wraps modulo 2^64, as the count does
    });
    return total;
  }

  // "<name> <value>\n", always, also at 0.
  void writeLines(std::string_view name, base::TextSink& out) const override;
  [[nodiscard]] std::string_view exposedType() const override { return "counter"; }
  [[nodiscard]] int sortRank() const override { return 1; }
  [[nodiscard]] std::string_view kindName() const override { return "metrics::Counter"; }

 private:
  base::PerThread<std::atomic<uint64_t>> cells_;
  std::atomic<uint64_t> shared_{0};
};

}  // namespace metrics
