#include "metrics/summary.h"

#include <algorithm>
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

constexpr int64_t kNanosecondsPerSecond = 1'000'000'000;

bool isWholeInt64(double v) {
  return v >= kInt64Low && v < kInt64End && std::trunc(v) == v;
}

}  // namespace

Summary::Summary(std::chrono::nanoseconds window, std::vector<double> quantiles)
    : window_(window),
      quantiles_(std::move(quantiles)),
      quantileValues_(quantiles_.size(), 0.0),
      pending_(new double[base::kMaxThreadSlots * kPendingValues]) {
  for (const double q : quantiles_) {
    if (q < 0 || q > 1) {
      std::string message = "BUG: quantile must be in the range [0..1]; got ";
      appendFloat(message, q);
      throw DefinitionError(message);
    }
  }
}

void Summary::recordShared(double v) {
  base::MutexLock lock(mu_);
  for (SampleStore& store : stores_) store.add(v);
  sum_ += v;
  ++count_;
  quantilesFresh_ = false;
}

void Summary::movePendingIn(int slot, uint64_t taken, uint64_t written, bool mayWait) {
  // Takes the extremes of what came since the last try outside the lock, so that the time under it
  // stays short whatever the run's length. A run that a reader moved in meanwhile starts afresh.
  OwnerRun& run = ownerRuns_[slot];
  if (run.from != taken || run.to < taken) run = OwnerRun{.from = taken, .to = taken, .totals = {}};
  const auto [head, tail] = ringValues(slot, run.to, written);
  run.totals.take(head, run.to - run.from);
  run.totals.take(tail, run.to - run.from + head.size());
  run.to = written;
  if (mayWait) {
    mu_.lock();
  } else if (!mu_.tryLock()) {
    return;  // busy: the ring still has room, and the next try comes kTryEvery values later
  }
  takeLocked(slot, &run);
  mu_.unlock();
}

void Summary::RunTotals::take(std::span<const double> values, uint64_t offset) {
  // Comparisons with NaN are false, so a NaN moves neither extreme.
  auto takeOne = [](double v, double& high, double& low) {
    high = v > high ? v : high;
    low = v < low ? v : low;
  };
  size_t i = 0;
  for (; i < values.size() && (offset + i) % 4 != 0; ++i) {
    const size_t k = (offset + i) % 4;
    takeOne(values[i], maximum[k], minimum[k]);
  }
  // Whole groups of four, lane k taking the group's k-th value, in registers.
  double hi0 = maximum[0], hi1 = maximum[1], hi2 = maximum[2], hi3 = maximum[3];
  double lo0 = minimum[0], lo1 = minimum[1], lo2 = minimum[2], lo3 = minimum[3];
  for (; i + 4 <= values.size(); i += 4) {
    takeOne(values[i], hi0, lo0);
    takeOne(values[i + 1], hi1, lo1);
    takeOne(values[i + 2], hi2, lo2);
    takeOne(values[i + 3], hi3, lo3);
  }
  maximum[0] = hi0, maximum[1] = hi1, maximum[2] = hi2, maximum[3] = hi3;
  minimum[0] = lo0, minimum[1] = lo1, minimum[2] = lo2, minimum[3] = lo3;
  for (; i < values.size(); ++i) {
    const size_t k = (offset + i) % 4;
    takeOne(values[i], maximum[k], minimum[k]);
  }
}

SampleStore::Extremes Summary::RunTotals::extremes() const {
  SampleStore::Extremes e{minimum[0], maximum[0]};
  for (int k = 1; k < 4; ++k) {
    e.maximum = maximum[k] > e.maximum ? maximum[k] : e.maximum;
    e.minimum = minimum[k] < e.minimum ? minimum[k] : e.minimum;
  }
  return e;
}

std::pair<std::span<const double>, std::span<const double>> Summary::ringValues(int slot,
                                                                                uint64_t from,
                                                                                uint64_t to) const {
  const double* ring = pendingOf(slot);
  const size_t at = from & (kPendingValues - 1);
  const size_t n = to - from;
  const size_t first = std::min(n, kPendingValues - at);
  return {std::span<const double>(ring + at, first), std::span<const double>(ring, n - first)};
}

void Summary::addRunLocked(int slot, uint64_t from, uint64_t to, const RunTotals& totals) const {
  const auto [head, tail] = ringValues(slot, from, to);
  const SampleStore::Extremes extremes = totals.extremes();
  for (SampleStore& store : stores_) {
    store.addAll(head, extremes);
    store.addAll(tail, extremes);
  }
  // One by one and in order, so that the rounding is that of adding each value as it was recorded.
  for (const double v : head) sum_ += v;
  for (const double v : tail) sum_ += v;
  count_ += to - from;
  quantilesFresh_ = false;
}

void Summary::takeLocked(int slot, const OwnerRun* ready) const {
  const Cursor& cursor = cursors_[slot];
  const uint64_t written = cursor.written.load(std::memory_order_acquire);
  const uint64_t taken = cursor.taken.load(std::memory_order_relaxed);  // stored under mu_ only
  if (taken == written) return;
  // The owner's totals serve when they cover exactly what is pending; a reader may have moved part
  // of it in between the owner's sums and its lock.
  if (ready != nullptr && ready->from == taken && ready->to == written) {
    addRunLocked(slot, taken, written, ready->totals);
  } else {
    RunTotals totals;
    const auto [head, tail] = ringValues(slot, taken, written);
    totals.take(head, 0);
    totals.take(tail, head.size());
    addRunLocked(slot, taken, written, totals);
  }
  cursor.taken.store(written, std::memory_order_release);
}

void Summary::gatherLocked() const {
  // Slots no thread ever claimed have nothing pending. Acquire: pairs with the claim's release.
  const int used = base::thread_slot_internal::slotsEverClaimed.load(std::memory_order_acquire);
  for (int slot = 0; slot < used; ++slot) takeLocked(slot, nullptr);
}

void Summary::recordSince(std::chrono::steady_clock::time_point start) {
  const int64_t d =
      std::chrono::duration_cast<std::chrono::nanoseconds>(std::chrono::steady_clock::now() - start)
          .count();
  // Whole seconds and the rest converted apart, so that long durations keep their nanoseconds.
  const int64_t q = d / kNanosecondsPerSecond;
  const int64_t r = d - q * kNanosecondsPerSecond;
  record(static_cast<double>(q) +
         static_cast<double>(r) / static_cast<double>(kNanosecondsPerSecond));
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
