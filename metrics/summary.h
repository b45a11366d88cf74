#pragma once
// A windowed summary: chosen quantiles of the values recorded within a sliding window, with the
// sum and count of every value recorded since creation. MetricRegistry::createSummary makes it and
// registers one QuantileEntry per quantile beside it; the registry owns both for its whole life.
//
// Writers: record() and recordSince(), from any thread. On a thread that holds a slot
// (base/thread_slot.h) a value goes into that thread's own ring of pending values for this
// summary: no lock, no read-modify-write, no memory another thread writes, and no allocation but
// on the thread's first record here, which makes its ring. Now and then the recording thread
// moves its ring in, under the summary's lock, waiting for it only when the ring is full. A
// thread without a slot records under the lock at once.
//
// Readers: refreshQuantiles(), writeLines() and rotate(), from any thread, first move every ring
// in, so each sees every value whose record() returned before it began, once; a value recorded
// meanwhile lands in this one or the next, never in both, never in neither. Values reach the
// stores, the sum and the count one thread's run after another, and the stores' rules and the
// sum's rounding apply in that order: the sum is bit for bit that of adding them one by one in it
// (metrics/run_totals.h), so one thread's values are summed exactly as recorded.
//
// The window: two SampleStores take every value and quantiles come from the current one; each
// rotation (RotationTable) makes the next store current and resets the old current one. Sum and
// count never rotate. Locks: the summary's own only, always for bounded work. Memory: two stores
// of at most 1000 samples, and a ring of kPendingValues for each slot that has recorded here.

#include <atomic>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "base/monotonic_clock.h"
#include "base/mutex.h"
#include "base/thread_slot.h"
#include "metrics/metric.h"
#include "metrics/rotation_table.h"
#include "metrics/run_totals.h"
#include "metrics/sample_store.h"

namespace metrics {

class Summary final : public Metric {
 public:
  // Throws DefinitionError "BUG: quantile must be in the range [0..1]; got <q>" for the first
  // quantile below 0 or above 1. Keeps its own copy of `quantiles`, in the order given; every
  // quantile value starts at 0.
  Summary(std::chrono::nanoseconds window, std::vector<double> quantiles);
  ~Summary() override;

  // Values a thread may hold back before it moves them into the summary itself: enough that a
  // loop takes the lock seldom even when it records back to back, and that what each move costs
  // beyond its values (the lock's and the stores' cache lines coming over from the last mover's
  // core) is spread over a thousand or more: 16 KiB per slot that records into the summary.
  static constexpr size_t kPendingValues = 2048;
  static constexpr size_t kTryEvery = 128;

  // Adds `v` to both stores, to the sum and one to the count: on a thread with a slot at the
  // latest when its ring fills or a reader moves it in, otherwise at once. The first record of a
  // slot into this summary allocates the slot's ring (about 16 KiB); no later one allocates.
  void record(double v) EXCLUDES(mu_) {
    std::atomic<PendingRing*>* entry = base::slotEntry(rings_);
    if (entry == nullptr) [[unlikely]] {
      recordShared(v);
      return;
    }
    // Relaxed: only this slot's owner stores its entry and `written` (a new owner of the slot
    // sees the last one's stores through the slot's claim).
    PendingRing* mine = entry->load(std::memory_order_relaxed);
    const uint64_t written = mine->written.load(std::memory_order_relaxed);
    // From half full on, every kTryEvery-th value tries to move the ring in without waiting; only
    // a full ring waits for the lock (see makeRoom). A slot without a ring of its own yet points
    // at noRing_, whose look is due at once.
    if (written == mine->nextLook) [[unlikely]] {
      mine = makeRoom(*entry, written);
    }
    mine->values[written & (kPendingValues - 1)] = v;
    mine->written.store(written + 1, std::memory_order_release);
  }

  // The monotonic clock that recordSince measures on: steady_clock's own (CLOCK_MONOTONIC), read
  // without the library's out-of-line call (base/monotonic_clock.h), since a timed request reads
  // it twice.
  [[nodiscard]] static std::chrono::steady_clock::time_point now() {
    return std::chrono::steady_clock::time_point(std::chrono::nanoseconds(base::monotonicNs()));
  }

  // Records the seconds elapsed on the monotonic clock since `start` (secondsOf).
  void recordSince(std::chrono::steady_clock::time_point start) EXCLUDES(mu_) {
    record(secondsOf(std::chrono::duration_cast<std::chrono::nanoseconds>(now() - start).count()));
  }

  // A duration in seconds: the whole seconds (rounded toward zero) plus the remaining
  // nanoseconds divided by 1e9, converted apart so that a long duration keeps its nanoseconds.
  [[nodiscard]] static double secondsOf(int64_t nanoseconds) {
    if (static_cast<uint64_t>(nanoseconds) < static_cast<uint64_t>(kNanosecondsPerSecond))
        [[likely]] {
      // No whole second: 0 + d / 1e9 is d / 1e9 exactly.
      return static_cast<double>(nanoseconds) / static_cast<double>(kNanosecondsPerSecond);
    }
    return secondsOfLong(nanoseconds);
  }

  // Moves in every pending value, then recomputes every quantile value from the current store.
  // The registry calls it, under its own lock, before each write.
  void refreshQuantiles() EXCLUDES(mu_);

  // Moves in every pending value, then swaps the current and next stores and resets the new next
  // store. The rotation task calls it under the RotationTable lock.
  void rotate() EXCLUDES(mu_);

  [[nodiscard]] std::chrono::nanoseconds window() const { return window_; }
  [[nodiscard]] const std::vector<double>& quantiles() const { return quantiles_; }
  // The value of quantiles()[index] as of the last refresh; NaN while the window is empty.
  [[nodiscard]] double quantileValue(size_t index) const EXCLUDES(mu_);

  // "<family>_sum<labels> <sum>\n<family>_count<labels> <count>\n", nothing while the count is 0,
  // after moving in every pending value. The sum is in integer form when it is a whole number in
  // [-2^63, 2^63), else in float form.
  void writeLines(std::string_view name, base::TextSink& out) const override EXCLUDES(mu_);
  [[nodiscard]] std::string_view exposedType() const override { return "summary"; }
  [[nodiscard]] int sortRank() const override { return 3; }
  [[nodiscard]] std::string_view kindName() const override { return "metrics::Summary"; }

 private:
  friend class MetricRegistry;  // names mu_ in its lock order

  const std::chrono::nanoseconds window_;
  const std::vector<double> quantiles_;

  // What the owner of a slot has taken the totals of so far, the run [from, to) of its ring,
  // kept between its tries so that each value is looked at once whether or not a try finds the
  // lock free. Written by the slot's owner only (and by its next owner, after the handoff).
  struct OwnerRun {
    uint64_t from = 0;
    uint64_t to = 0;
    RunTotals totals;
  };

  // One slot's values not yet moved in: a ring with one producer, the thread that holds the slot,
  // and one consumer at a time, whoever holds mu_. The producer writes a value and then publishes
  // it by storing `written` (release); the consumer reads the values below `written` (acquire)
  // and hands their places back by storing `taken` (release), which the producer loads (acquire)
  // before it writes over them. A ring is made by the slot's owner on its first record, published
  // in rings_ (release; readers load it with acquire under mu_), never reset and freed only with
  // the summary, so a slot's next owner goes on from the counts its last owner left.
  struct alignas(base::kCacheLineSize) PendingRing {
    std::atomic<uint64_t> written{0};  // values ever put in; stored by the slot's owner only
    // The `written` at which the owner next looks at the ring's room, so that record() compares
    // one count instead of working out the room on every call. Never beyond the point where the
    // ring would be full however little a reader takes: owner only.
    uint64_t nextLook = kPendingValues / 2;
    mutable std::atomic<uint64_t> taken{0};  // values ever moved in; stored under mu_ only
    alignas(base::kCacheLineSize) OwnerRun run;
    // Value i at [i % kPendingValues]; left uninitialised, each page touched when first written.
    alignas(base::kCacheLineSize) double values[kPendingValues];
  };
  static_assert((kPendingValues & (kPendingValues - 1)) == 0, "ring index by mask");
  static_assert(kPendingValues % kTryEvery == 0 && kTryEvery <= kPendingValues / 2);
  // Where every slot points before its first record: no values, its look due at once. Never
  // written.
  static PendingRing noRing_;

  // The ring's values in [from, to), in order: one span, or two where it wraps around the end.
  static std::pair<std::span<const double>, std::span<const double>> ringValues(
      const PendingRing& ring, uint64_t from, uint64_t to);

  static constexpr int64_t kNanosecondsPerSecond = 1'000'000'000;
  // secondsOf for a duration of a second or more, or below 0.
  static double secondsOfLong(int64_t nanoseconds);

  // The paths of record() off its fast one: a thread without a slot, and a look at the ring's
  // room, which makes the slot's ring on its first record, moves it in when it is half full or
  // more (waiting for the lock only when full), sets the next look and returns the ring.
  void recordShared(double v) EXCLUDES(mu_);
  PendingRing* makeRoom(std::atomic<PendingRing*>& entry, uint64_t written) EXCLUDES(mu_);
  void movePendingIn(PendingRing& ring, uint64_t taken, uint64_t written, bool mayWait)
      EXCLUDES(mu_);

  // Adds the ring's values [from, to), whose totals are given, to both stores, the sum (as one by
  // one, in order) and the count.
  void addRunLocked(const PendingRing& ring, uint64_t from, uint64_t to,
                    const RunTotals& totals) const REQUIRES(mu_);
  // Moves in the pending values of one ring (with its owner's totals when they cover exactly what
  // is pending), or of every ring.
  void takeLocked(const PendingRing& ring, bool withOwnerRun) const REQUIRES(mu_);
  void gatherLocked() const REQUIRES(mu_);

  mutable base::Mutex mu_ ACQUIRED_AFTER(RotationTable::mu_);
  // Mutable: moving pending values in changes where they are kept, not what the summary holds,
  // and every reader, const ones included, does it first.
  mutable SampleStore stores_[2] GUARDED_BY(mu_);
  size_t current_ GUARDED_BY(mu_) = 0;  // index of the current store in stores_
  std::vector<double> quantileValues_ GUARDED_BY(mu_);
  mutable bool quantilesFresh_ GUARDED_BY(mu_) = false;  // quantileValues_ match the current store
  mutable double sum_ GUARDED_BY(mu_) = 0;
  mutable uint64_t count_ GUARDED_BY(mu_) = 0;
  // Read by recording threads without the lock, stored under it, seldom, on a line of their own
  // (relaxed: hints, which the lock's holder checks again): gridScaleOf(sum_), and about the most
  // values either store holds since its reset (stored when it falls, or grows by kOfferedStep),
  // which tells how far the stores' shared table must reach for the next run.
  struct alignas(base::kCacheLineSize) Hints {
    std::atomic<double> gridScale{0};
    std::atomic<uint64_t> furthestOffered{0};
  };
  static constexpr uint64_t kOfferedStep = 4096;
  mutable Hints hints_;
  // Each slot's ring, or &noRing_ before the slot's first record here.
  std::atomic<PendingRing*> rings_[base::kMaxThreadSlots];
};

// One quantile of a Summary, registered under the summary's name with a quantile label added.
// Writes "<name> <value>\n" from the value of the last refresh, nothing while it is NaN.
class QuantileEntry final : public Metric {
 public:
  QuantileEntry(const Summary& summary, size_t index) : summary_(summary), index_(index) {}

  void writeLines(std::string_view name, base::TextSink& out) const override;
  [[nodiscard]] std::string_view exposedType() const override { return "summary"; }
  [[nodiscard]] int sortRank() const override { return 2; }
  [[nodiscard]] std::string_view kindName() const override { return "metrics::QuantileEntry"; }

 private:
  const Summary& summary_;
  const size_t index_;
};

}  // namespace metrics
