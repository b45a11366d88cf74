#include "metrics/summary.h"

#include <cmath>
#include <limits>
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
    : window_(window), quantiles_(std::move(quantiles)), quantileValues_(quantiles_.size(), 0.0) {
  for (const double q : quantiles_) {
    if (q < 0 || q > 1) {
      std::string message = "BUG: quantile must be in the range [0..1]; got ";
      appendFloat(message, q);
      throw DefinitionError(message);
    }
  }
}

void Summary::record(double v) {
  base::MutexLock lock(mu_);
  stores_[0].add(v);
  stores_[1].add(v);
  sum_ += v;
  ++count_;
  quantilesFresh_ = false;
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
  // The values depend only on the current store, so scrapes with no record or rotation in
  // between reuse the last ones instead of selecting ranks among the same samples again.
  if (quantilesFresh_) return;
  stores_[current_].computeQuantiles(quantiles_, quantileValues_);
  quantilesFresh_ = true;
}

void Summary::rotate() {
  base::MutexLock lock(mu_);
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
