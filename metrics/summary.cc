#include "metrics/summary.h"

// How values travel. record()'s fast path is a few loads and two stores to the thread's own ring.
// From half full on, every kTryEvery-th record tries the lock without waiting and, when it is
// free, moves the ring in; only a full ring waits. The recording thread takes the run's totals
// (its extremes and its share of the sum, RunTotals) before it locks, and grows the stores' shared
// table (SampleStore::prepareFor) before it locks too, so that under the lock a move costs only
// the few values the stores keep and one addition to the sum; a run whose sum cannot be added
// whole is added value by value. A reader moves every ring in the same way, taking the totals
// itself. Quantiles are selected among at most 1000 values, and only when something was recorded
// or rotated since the last refresh.

#include <algorithm>
#include <bit>
#include <cmath>
#include <limits>
#include <span>
#include <utility>

#include "metrics/definition_error.h"
#include "metrics/metric_name.h"
#include "metrics/number_form.h"
#include "metrics/sample_line.h"

namespace metrics {
namespace {

// Two's-complement range of int64_t as doubles; both are exact powers of two.
constexpr double kInt64Low = -9223372036854775808.0;
constexpr double kInt64End = 9223372036854775808.0;

bool isWholeInt64(double v) {
  return v >= kInt64Low && v < kInt64End && std::trunc(v) == v;
}

}  // namespace

constinit Summary::PendingRing Summary::noRing_{
    .written{0}, .nextLook = 0, .taken{0}, .run = {}, .values = {}};

Summary::Summary(std::chrono::nanoseconds window, std::vector<double> quantiles)
    : window_(window), quantiles_(std::move(quantiles)), quantileValues_(quantiles_.size(), 0.0) {
  for (const double q : quantiles_) {
    if (!(q >= 0 && q <= 1)) {  // NaN too
      std::string message = "BUG: quantile must be in the range [0..1]; got ";
      appendFloat(message, q);
      throw DefinitionError(message);
    }
  }
  for (std::atomic<PendingRing*>& entry : rings_) entry.store(&noRing_, std::memory_order_relaxed);
}

Summary::~Summary() {
  for (std::atomic<PendingRing*>& entry : rings_) {
    // Relaxed: whoever destroys the summary has seen every record into it finish.
    if (PendingRing* ring = entry.load(std::memory_order_relaxed); ring != &noRing_) delete ring;
  }
}

void Summary::recordShared(double v) {
  base::MutexLock lock(mu_);
  for (SampleStore& store : stores_) store.add(v);
  sum_ += v;
  ++count_;
  quantilesFresh_ = false;
}

Summary::PendingRing* Summary::makeRoom(std::atomic<PendingRing*>& entry, uint64_t written) {
  PendingRing* mine = entry.load(std::memory_order_relaxed);
  if (mine == &noRing_) {
    // The slot's first record into this summary. Release: a reader that finds the ring finds it
    // made.
    mine = new PendingRing;
    entry.store(mine, std::memory_order_release);
    return mine;
  }
  uint64_t taken = mine->taken.load(std::memory_order_acquire);
  if (const uint64_t held = written - taken; held >= kPendingValues / 2) {
    movePendingIn(*mine, taken, written, /*mayWait=*/held == kPendingValues);
    taken = mine->taken.load(std::memory_order_acquire);
  }
  // Readers only ever raise `taken`, so a look at the ring's room now holds until then. Below
  // half full the next look is where it would be half full; from there on every kTryEvery values
  // and at the latest where it would be full. A full ring is always moved in above (the wait), so
  // the next look is always ahead of `written`.
  const uint64_t held = written - taken;
  mine->nextLook = held < kPendingValues / 2
                       ? taken + kPendingValues / 2
                       : std::min(written + kTryEvery, taken + kPendingValues);
  return mine;
}

void Summary::movePendingIn(PendingRing& ring, uint64_t taken, uint64_t written, bool mayWait) {
  // Takes the totals of what came since the last try outside the lock, so that the time under it
  // stays short whatever the run's length. A run that a reader moved in meanwhile starts afresh.
  OwnerRun& run = ring.run;
  if (run.from != taken || run.to < taken) {
    run = OwnerRun{.from = taken,
                   .to = taken,
                   .totals = {.scale = hints_.gridScale.load(std::memory_order_relaxed)}};
  }
  const auto [head, tail] = ringValues(ring, run.to, written);
  run.totals.take(head, run.to - run.from);
  run.totals.take(tail, run.to - run.from + head.size());
  run.to = written;
  // The stores' shared table grows here, if it must, rather than under the lock.
  SampleStore::prepareFor(hints_.furthestOffered.load(std::memory_order_relaxed) +
                          (written - taken));
  if (mayWait) {
    mu_.lock();
  } else if (!mu_.tryLock()) {
    return;  // busy: the ring still has room, and the next try comes kTryEvery values later
  }
  takeLocked(ring, /*withOwnerRun=*/true);
  mu_.unlock();
}

std::pair<std::span<const double>, std::span<const double>> Summary::ringValues(
    const PendingRing& ring, uint64_t from, uint64_t to) {
  const size_t at = from & (kPendingValues - 1);
  const size_t n = to - from;
  const size_t first = std::min(n, kPendingValues - at);
  return {std::span<const double>(ring.values + at, first),
          std::span<const double>(ring.values, n - first)};
}

void Summary::addRunLocked(const PendingRing& ring, uint64_t from, uint64_t to,
                           const RunTotals& totals) const {
  const auto [head, tail] = ringValues(ring, from, to);
  const SampleStore::Extremes extremes = totals.extremes();
  for (SampleStore& store : stores_) {
    store.addAll(head, extremes);
    store.addAll(tail, extremes);
  }
  if (!totals.addOnGrid(sum_)) {
    // One by one and in order, so that the rounding is that of adding each value as recorded.
    for (const double v : head) sum_ += v;
    for (const double v : tail) sum_ += v;
  }
  if (const double scale = gridScaleOf(sum_);
      scale != hints_.gridScale.load(std::memory_order_relaxed)) {
    hints_.gridScale.store(scale, std::memory_order_relaxed);
  }
  const uint64_t offered = std::max(stores_[0].offered(), stores_[1].offered());
  if (const uint64_t hint = hints_.furthestOffered.load(std::memory_order_relaxed);
      offered < hint || offered >= hint + kOfferedStep) {
    hints_.furthestOffered.store(offered, std::memory_order_relaxed);
  }
  count_ += to - from;
  quantilesFresh_ = false;
}

void Summary::takeLocked(const PendingRing& ring, bool withOwnerRun) const {
  const uint64_t written = ring.written.load(std::memory_order_acquire);
  const uint64_t taken = ring.taken.load(std::memory_order_relaxed);  // stored under mu_ only
  if (taken == written) return;
  // The owner's totals serve when they cover exactly what is pending; a reader may have moved part
  // of it in between the owner's sums and its lock. Only the owner passes them: a reader must not
  // read what the owner may be writing.
  if (withOwnerRun && ring.run.from == taken && ring.run.to == written) {
    addRunLocked(ring, taken, written, ring.run.totals);
  } else {
    RunTotals totals{.scale = gridScaleOf(sum_)};
    const auto [head, tail] = ringValues(ring, taken, written);
    totals.take(head, 0);
    totals.take(tail, head.size());
    addRunLocked(ring, taken, written, totals);
  }
  ring.taken.store(written, std::memory_order_release);
}

void Summary::gatherLocked() const {
  // Slots no thread ever claimed have nothing pending. Acquire: pairs with the claim's release.
  const int used = base::thread_slot_internal::slotsEverClaimed.load(std::memory_order_acquire);
  for (int slot = 0; slot < used; ++slot) {
    // Acquire: pairs with the ring's publication by its owner.
    const PendingRing* ring = rings_[slot].load(std::memory_order_acquire);
    if (ring != &noRing_) takeLocked(*ring, /*withOwnerRun=*/false);
  }
}

double Summary::secondsOfLong(int64_t d) {
  const int64_t q = d / kNanosecondsPerSecond;
  const int64_t r = d - q * kNanosecondsPerSecond;
  return static_cast<double>(q) +
         static_cast<double>(r) / static_cast<double>(kNanosecondsPerSecond);
}

void Summary::refreshQuantiles() {
  base::MutexLock lock(mu_);
  gatherLocked();
  // The values depend only on the current store, so scrapes with no record or rotation in
  // between reuse the last ones instead of selecting ranks among the same samples again.
  if (quantilesFresh_) return;
  stores_[current_].computeQuantiles(quantiles_, quantileValues_);
  quantilesFresh_ = true;
}

void Summary::rotate() {
  base::MutexLock lock(mu_);
  gatherLocked();
  current_ ^= 1;
  stores_[current_ ^ 1].reset();
  quantilesFresh_ = false;
}

double Summary::quantileValue(size_t index) const {
  base::MutexLock lock(mu_);
  return quantileValues_[index];
}

void Summary::writeLines(std::string_view name, base::TextSink& out) const {
  double sum;
  uint64_t count;
  {
    base::MutexLock lock(mu_);
    gatherLocked();
    sum = sum_;
    count = count_;
  }
  if (count == 0) return;
  const NameParts parts = splitName(name);
  LineText lines;
  lines.appendSample({.family = parts.family, .suffix = "_sum", .labels = parts.labels},
                     isWholeInt64(sum) ? SampleValue::signedInteger(static_cast<int64_t>(sum))
                                       : SampleValue::floating(sum));
  lines.appendSample({.family = parts.family, .suffix = "_count", .labels = parts.labels},
                     SampleValue::integer(count));
  lines.flush(out);
}

void QuantileEntry::writeLines(std::string_view name, base::TextSink& out) const {
  const double v = summary_.quantileValue(index_);
  if (std::isnan(v)) return;
  writeSample(out, {.family = name}, SampleValue::floating(v));
}

}  // namespace metrics
