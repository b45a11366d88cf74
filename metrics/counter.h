#pragma once
// Counter: a monotonically growing unsigned 64-bit count, 0 when created, wrapping modulo 2^64.
// FloatCounter: the same for a 64-bit float count, which adds any amount of 0 or more.
//
// Counted per thread: add() adds to the calling thread's own copy of the counter's cell
// (metrics/cell_arena.h), on a page that no other thread writes, with a relaxed load and store: no
// lock, no read-modify-write, no cache line shared with other threads. A thread that holds no
// thread slot adds to the shared copy with an atomic add instead. Safe from any thread; never
// blocks; allocates only on a thread's first add into a page of 512 cells (4 KiB per thread).
// A series takes 8 bytes per thread that added to it, on top of the object itself.
//
// What a reader sees: value() sums every copy with relaxed loads, so it holds every add that
// happened before the call (such as those of requests whose answers were sent before a scrape's
// request arrived), and adds running meanwhile may or may not be in it. Each copy only grows, so
// on one reading thread the value never goes down (until the sum wraps).

#include <atomic>
#include <cstdint>
#include <string_view>

#include "metrics/cell_arena.h"
#include "metrics/metric.h"

namespace metrics {

class Counter final : public Metric {
 public:
  // Throws std::length_error when the process has no cell left (metrics/cell_arena.h).
  Counter() : cell_(allocateCells(1)), first_(firstCopy(cell_)) {}
  ~Counter() override { releaseCells(cell_, 1); }

  // Adds one.
  void increment() { add(1); }

  // Adds `n`, wrapping modulo 2^64.
  void add(uint64_t n) {
    if (Cell* mine = myCopy(first_)) [[likely]] {
      base::ownerAdd(*mine, n);
      return;
    }
    // Relaxed: a scrape needs the count itself, not ordering against other memory.
    sharedCopy(first_).fetch_add(n, std::memory_order_relaxed);
  }

  [[nodiscard]] uint64_t value() const { return sumCopies(first_); }

  // "<name> <value>\n", always, also at 0.
  void writeLines(std::string_view name, base::TextSink& out) const override;
  [[nodiscard]] std::string_view exposedType() const override { return "counter"; }
  [[nodiscard]] int sortRank() const override { return 1; }
  [[nodiscard]] std::string_view kindName() const override { return "metrics::Counter"; }

 private:
  const uint32_t cell_;
  Cell* const first_;
};

// A float count, 0 when created; add() takes any amount of 0 or more (+Inf included), so the
// count never goes down. Per thread as Counter is, with the same reading rules; the float sums of
// the threads' copies are added in slot order, so a reading may differ in its last bits from the
// sum of the amounts in the order they were added. Safe from any thread; never blocks.
class FloatCounter final : public Metric {
 public:
  // Throws std::length_error when the process has no cell left (metrics/cell_arena.h).
  FloatCounter() : cell_(allocateCells(1)), first_(firstCopy(cell_)) {}
  ~FloatCounter() override { releaseCells(cell_, 1); }

  // Adds one.
  void increment() { add(1); }

  // Adds `amount`. Throws std::invalid_argument, and counts nothing, for an amount below 0 or NaN.
  void add(double amount) {
    if (!(amount >= 0)) [[unlikely]] {
      refuseAmount(amount);
    }
    if (Cell* mine = myCopy(first_)) [[likely]] {
      ownerAddFloat(*mine, amount);
      return;
    }
    sharedAddFloat(sharedCopy(first_), amount);
  }

  [[nodiscard]] double value() const { return sumFloatCopies(first_); }

  // "<name> <value>\n", the value in float form, always, also at 0.
  void writeLines(std::string_view name, base::TextSink& out) const override;
  [[nodiscard]] std::string_view exposedType() const override { return "counter"; }
  [[nodiscard]] int sortRank() const override { return 1; }
  [[nodiscard]] std::string_view kindName() const override { return "metrics::FloatCounter"; }

 private:
  [[noreturn]] static void refuseAmount(double amount);

  const uint32_t cell_;
  Cell* const first_;
};

}  // namespace metrics
