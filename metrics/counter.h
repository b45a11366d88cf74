#pragma once
// A monotonically growing unsigned 64-bit count, 0 when created, wrapping modulo 2^64.
// Lock-free: increment() and value() are safe from any thread, never block and never allocate.

#include <atomic>
#include <cstdint>

#include "metrics/metric.h"

namespace metrics {

class Counter final : public Metric {
 public:
  Counter() = default;

  // Adds one.
  void increment() {
    // Relaxed: a scrape needs the count itself, not ordering against other memory.
    value_.fetch_add(1, std::memory_order_relaxed);
  }

  [[nodiscard]] uint64_t value() const { return value_.load(std::memory_order_relaxed); }

  // "<name> <value>\n", always, also at 0.
  void writeLines(std::string_view name, base::TextSink& out) const override;
  [[nodiscard]] std::string_view exposedType() const override { return "counter"; }
  [[nodiscard]] int sortRank() const override { return 1; }
  [[nodiscard]] std::string_view kindName() const override { return "metrics::Counter"; }

 private:
  std::atomic<uint64_t> value_{0};
};

}  // namespace metrics
