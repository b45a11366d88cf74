/*
 * Checks bucket bounds, finds the bucket of a value, and turns the per-thread cells of a histogram
 * into totals and text lines. HistogramBuckets does its checks and label texts once, at
 * construction, so that recording and writing can rely on sorted, finite bounds. Both totals() and
 * writeLines() go through sumCopies(), which adds up the threads' copies; counts stay separate per
 * bucket until writeLines() accumulates them.
 */
#include "metrics/histogram.h"

#include <algorithm>
#include <cmath>
#include <utility>

#include "base/text_sink.h"
#include "metrics/definition_error.h"
#include "metrics/metric_name.h"
#include "metrics/number_form.h"
#include "metrics/sample_line.h"

namespace metrics {
namespace {

[[noreturn]] void refuseBuckets(std::span<const double> bounds, std::string_view why) {
  std::string m = "BUG: histogram buckets [";
  for (std::size_t i = 0; i < bounds.size(); ++i) {
    if (i > 0) m.append(", ");
    appendFloat(m, bounds[i]);
  }
  m.append("]: ");
  m.append(why);
  throw DefinitionError(m);
}

}  // namespace

HistogramBuckets::HistogramBuckets(std::vector<double> upperBounds)
    : bounds_(std::move(upperBounds)) {
  // Only one trailing +Inf is dropped: {1, +Inf} becomes {1}, while {1, +Inf, +Inf} still fails
  // the finite check below. An empty list passes and leaves just the +Inf bucket.
  if (!bounds_.empty() && bounds_.back() == INFINITY) bounds_.pop_back();
  if (bounds_.size() > kMaxBounds) refuseBuckets(bounds_, "more than 256 bounds");
  for (std::size_t i = 0; i < bounds_.size(); ++i) {
    if (!std::isfinite(bounds_[i])) refuseBuckets(bounds_, "a bound is not finite");
    if (i > 0 && !(bounds_[i - 1] < bounds_[i])) {
      refuseBuckets(bounds_, "bounds are not strictly increasing");
    }
  }
  leLabels_.reserve(bounds_.size() + 1);
  for (const double b : bounds_) leLabels_.push_back(floatLabel("le", b));
  leLabels_.push_back(floatLabel("le", INFINITY));
}

std::size_t HistogramBuckets::bucketOf(double v) const {
  const std::size_t n = bounds_.size();
  // NaN and values above the last bound fail this and land in +Inf.
  if (!(n > 0 && v <= bounds_[n - 1])) return n;
  // The first bound >= v, by halving without branches on the data, so that values spread over
  // the buckets cost no mispredicted jumps.
  const double* first = bounds_.data();
  // The answer stays within the `len` bounds starting at `first`. For bounds {1, 2, 5} and v = 3,
  // 1 < 3 moves `first` to 2, then 2 < 3 moves it to 5, giving index 2.
  std::size_t len = n;
  while (len > 1) {
    const std::size_t half = len / 2;
    first = first[half - 1] < v ? first + half : first;
    len -= half;
  }
  return static_cast<std::size_t>(first - bounds_.data()) + (*first < v ? 1 : 0);
}

std::vector<double> linearBuckets(double start, double width, std::size_t count) {
  // Written as !(width > 0) so that a NaN width is refused too.
  if (count == 0 || count > HistogramBuckets::kMaxBounds || !(width > 0)) {
    throw DefinitionError("BUG: linear buckets need a count of 1 to 256 and a width above 0");
  }
  std::vector<double> bounds(count);
  // Multiplying afresh for each bound keeps rounding errors from piling up, as repeated adding
  // would.
  for (std::size_t i = 0; i < count; ++i) bounds[i] = start + width * static_cast<double>(i);
  return bounds;
}

std::vector<double> exponentialBuckets(double start, double factor, std::size_t count) {
  if (count == 0 || count > HistogramBuckets::kMaxBounds || !(start > 0) || !(factor > 1)) {
    throw DefinitionError(
        "BUG: exponential buckets need a count of 1 to 256, a start above 0 and a factor above 1");
  }
  std::vector<double> bounds(count);
  double b = start;
  // Start 1, factor 2 and count 4 give 1, 2, 4, 8. A product that overflows becomes +Inf, which
  // HistogramBuckets drops if it is the last bound and refuses if there are more.
  for (std::size_t i = 0; i < count; ++i, b *= factor) bounds[i] = b;
  return bounds;
}

// The initializers build on each other, so the members must stay declared in this order. With 3
// bounds, cells 0 to 3 hold the counts, cell 4 the sum, and 5 cells are allocated.
Histogram::Histogram(std::shared_ptr<const HistogramBuckets> buckets)
    : buckets_(std::move(buckets)),
      sumCell_(buckets_->bounds().size() + 1),
      cell_(allocateCells(static_cast<uint32_t>(sumCell_ + 1))),
      first_(firstCopy(cell_)) {}

Histogram::~Histogram() {
  // Must be the same cell count as the constructor allocated.
  releaseCells(cell_, static_cast<uint32_t>(sumCell_ + 1));
}

double Histogram::sumCopies(std::span<uint64_t> counts) const {
  // Callers pass uninitialized arrays, and the loop below only adds.
  std::fill(counts.begin(), counts.end(), 0);
  double sum = 0;
  forEachCopy(first_, [&](const Cell* cells) {
    for (std::size_t i = 0; i < counts.size(); ++i) {
      counts[i] += cells[i].load(std::memory_order_relaxed);
    }
    sum += std::bit_cast<double>(cells[sumCell_].load(std::memory_order_relaxed));
  });
  return sum;
}

Histogram::Totals Histogram::totals() const {
  uint64_t counts[HistogramBuckets::kMaxBounds + 1];
  const double sum = sumCopies(std::span(counts, sumCell_));
  uint64_t count = 0;
  for (std::size_t i = 0; i < sumCell_; ++i) count += counts[i];
  return {count, sum};
}

void Histogram::writeLines(std::string_view name, base::TextSink& out) const {
  // Sized for the largest permitted histogram, so the counts need no heap allocation; the bound
  // limit checked in HistogramBuckets keeps sumCell_ within it.
  uint64_t counts[HistogramBuckets::kMaxBounds + 1];
  const std::span<uint64_t> buckets(counts, sumCell_);
  const double sum = sumCopies(buckets);
  // The suffix belongs between family and labels, so the name has to be taken apart first.
  const NameParts parts = splitName(name);
  const std::span<const std::string> le = buckets_->leLabels();
  LineText lines;
  uint64_t cumulative = 0;
  for (std::size_t i = 0; i < buckets.size(); ++i) {
    // Bucket counts 2, 0, 3 are written as 2, 2, 5.
    cumulative += buckets[i];
    lines.appendSample(
        {.family = parts.family, .suffix = "_bucket", .labels = parts.labels, .label = le[i]},
        SampleValue::integer(cumulative));
  }
  lines.appendSample({.family = parts.family, .suffix = "_sum", .labels = parts.labels},
                     SampleValue::floating(sum));
  lines.appendSample({.family = parts.family, .suffix = "_count", .labels = parts.labels},
                     SampleValue::integer(cumulative));
  lines.flush(out);
}

}  // namespace metrics
