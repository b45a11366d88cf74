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
  addRunLocked(Run::of(std::span<const double>(&v, 1), {}));
}

void Summary::movePendingIn(int slot, uint64_t taken, uint64_t written) {
  // The run's sum and extremes are worked out before the lock, so that the time under it does not
  // grow with the run.
  const Run run = runOf(slot, taken, written);
  base::MutexLock lock(mu_);
  takeLocked(slot, &run);
}

namespace {

// The sum and extremes of a span in four interleaved lanes, so that the additions and comparisons
// of neighbouring values do not wait on each other; the lanes are combined in a fixed order, so a
// span's total is the same wherever it is worked out.
struct Lanes {
  double sum[4] = {0, 0, 0, 0};
  double maximum[4];
  double minimum[4];

  Lanes() {
    for (int k = 0; k < 4; ++k) {
      maximum[k] = -std::numeric_limits<double>::infinity();
      minimum[k] = std::numeric_limits<double>::infinity();
    }
  }

  void take(std::span<const double> values) {
    size_t i = 0;
    for (; i + 4 <= values.size(); i += 4) {
      for (int k = 0; k < 4; ++k) takeOne(k, values[i + k]);
    }
    for (int k = 0; i < values.size(); ++i, ++k) takeOne(k, values[i]);
  }

  void takeOne(int k, double v) {
    sum[k] += v;
    // Comparisons with NaN are false, so a NaN moves neither extreme.
    maximum[k] = v > maximum[k] ? v : maximum[k];
    minimum[k] = v < minimum[k] ? v : minimum[k];
  }

  double total() const { return (sum[0] + sum[1]) + (sum[2] + sum[3]); }
  SampleStore::Extremes extremes() const {
    SampleStore::Extremes e{minimum[0], maximum[0]};
    for (int k = 1; k < 4; ++k) {
      e.maximum = maximum[k] > e.maximum ? maximum[k] : e.maximum;
      e.minimum = minimum[k] < e.minimum ? minimum[k] : e.minimum;
    }
    return e;
  }
};

}  // namespace

Summary::Run Summary::Run::of(std::span<const double> head, std::span<const double> tail) {
  Lanes lanes;
  lanes.take(head);
  lanes.take(tail);
  return Run{head, tail, lanes.total(), lanes.extremes()};
}

Summary::Run Summary::runOf(int slot, uint64_t taken, uint64_t written) const {
  const double* ring = pendingOf(slot);
  // The ring's values from `taken` on, in order: one span, or two where they wrap around its end.
  const size_t from = taken & (kPendingValues - 1);
  const size_t n = written - taken;
  const size_t first = std::min(n, kPendingValues - from);
  Run run = Run::of(std::span<const double>(ring + from, first),
                    std::span<const double>(ring, n - first));
  run.taken = taken;
  return run;
}

void Summary::addRunLocked(const Run& run) const {
  for (SampleStore& store : stores_) {
    store.addAll(run.head, run.extremes);
    store.addAll(run.tail, run.extremes);
  }
  // Each run's total is added: the same sum as value by value for whole and dyadic values, and
  // within rounding of it for others.
  sum_ += run.sum;
  count_ += run.head.size() + run.tail.size();
  quantilesFresh_ = false;
}

void Summary::takeLocked(int slot, const Run* ready) const {
  const Cursor& p = cursors_[slot];
  const uint64_t written = p.written.load(std::memory_order_acquire);
  const uint64_t taken = p.taken.load(std::memory_order_relaxed);  // stored under mu_ only
  if (taken == written) return;
  // A reader may have moved some of a ready run in meanwhile; then the rest is worked out here.
  if (ready != nullptr && ready->taken == taken) {
    addRunLocked(*ready);
  } else {
    addRunLocked(runOf(slot, taken, written));
  }
  p.taken.store(written, std::memory_order_release);
}

void Summary::gatherLocked() const {
  for (int slot = 0; slot < base::kMaxThreadSlots; ++slot) takeLocked(slot, nullptr);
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
