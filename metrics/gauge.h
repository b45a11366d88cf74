#pragma once
// Gauge: a signed 64-bit value that goes up and down, 0 when created. FloatGauge: the same for a
// 64-bit float.
//
// A gauge is one atomic of its own: set() is a relaxed store, add() and subtract() a relaxed
// read-modify-write (a compare-exchange loop for FloatGauge). Unlike a counter it is not kept per
// thread, because a set() must replace what every thread added before it; threads that record
// into the same gauge therefore share its cache line, and a gauge written from many threads at a
// high rate costs what a contended atomic costs. No lock, no allocation. Integer adds wrap
// modulo 2^64.
//
// What a reader sees: value() is a relaxed load, the value after some recent operation, holding
// every operation that happened before the call. Safe from any thread; never blocks.

#include <atomic>
#include <bit>
#include <cstdint>
#include <string_view>

#include "metrics/cell_arena.h"
#include "metrics/metric.h"

namespace metrics {

class Gauge final : public Metric {
 public:
  Gauge() = default;

  // Relaxed throughout: a scrape needs the value itself, not ordering against other memory.
  void set(int64_t v) { value_.store(v, std::memory_order_relaxed); }
  void add(int64_t n) { value_.fetch_add(n, std::memory_order_relaxed); }
  void subtract(int64_t n) { value_.fetch_sub(n, std::memory_order_relaxed); }
  void increment() { add(1); }
  void decrement() { subtract(1); }
  [[nodiscard]] int64_t value() const { return value_.load(std::memory_order_relaxed); }

  // "<name> <value>\n", the value in integer form with a '-' when negative.
  void writeLines(std::string_view name, base::TextSink& out) const override;
  [[nodiscard]] std::string_view exposedType() const override { return "gauge"; }
  [[nodiscard]] int sortRank() const override { return 1; }
  [[nodiscard]] std::string_view kindName() const override { return "metrics::Gauge"; }

 private:
  std::atomic<int64_t> value_{0};
};

class FloatGauge final : public Metric {
 public:
  FloatGauge() = default;

  void set(double v) { bits_.store(std::bit_cast<uint64_t>(v), std::memory_order_relaxed); }
  void add(double n) { sharedAddFloat(bits_, n); }
  void subtract(double n) { sharedAddFloat(bits_, -n); }
  void increment() { add(1); }
  void decrement() { subtract(1); }
  [[nodiscard]] double value() const {
    return std::bit_cast<double>(bits_.load(std::memory_order_relaxed));
  }

  // "<name> <value>\n", the value in float form.
  void writeLines(std::string_view name, base::TextSink& out) const override;
  [[nodiscard]] std::string_view exposedType() const override { return "gauge"; }
  [[nodiscard]] int sortRank() const override { return 1; }
  [[nodiscard]] std::string_view kindName() const override { return "metrics::FloatGauge"; }

 private:
  Cell bits_{0};  // the bits of a double; all-zero is 0.0
};

}  // namespace metrics
