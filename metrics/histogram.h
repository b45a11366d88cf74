#pragma once
// Histogram: counts of observed values in fixed buckets, with their sum. The buckets' upper bounds
// are fixed when the histogram is made (HistogramBuckets); a value v falls into the first bucket
// whose bound b has v <= b, or into +Inf, which every histogram has last (NaN goes there too).
//
// Kept per thread like a counter (metrics/cell_arena.h): a histogram of n bounds owns n + 2 cells,
// one count per bucket and the sum. observe() finds the bucket (a binary search without branches on
// the value), then adds 1 to the thread's own copy of that bucket's count and the
// value to its copy of the sum, each a relaxed load and store: no lock, no read-modify-write, no
// allocation once the thread has written that page of its row. A series takes 8 * (n + 2) bytes
// per thread that observed into it, on top of the object.
//
// What a reader sees: writeLines reads every copy with relaxed loads, so it holds every
// observation that happened before the call. Observations running meanwhile may be in one line
// and not yet in another (a count without its value in the sum), but the count line always equals
// the +Inf bucket of the same write, and each bucket only grows. Safe from any thread; never
// blocks.

#include <cstddef>
#include <cstdint>
#include <memory>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "metrics/cell_arena.h"
#include "metrics/metric.h"

namespace metrics {

// The upper bounds of a histogram's buckets, without +Inf, with their "le" label texts. Shared by
// every series of a family; immutable once made.
class HistogramBuckets {
 public:
  // At most this many bounds.
  static constexpr std::size_t kMaxBounds = 256;

  // Throws DefinitionError "BUG: histogram buckets %s: %s" when the bounds are not finite and
  // strictly increasing or number more than kMaxBounds; a last bound of +Inf is dropped, as every
  // histogram has that bucket.
  explicit HistogramBuckets(std::vector<double> upperBounds);

  [[nodiscard]] std::span<const double> bounds() const { return bounds_; }
  // le="<bound in float form>" for each bound, then le="+Inf".
  [[nodiscard]] std::span<const std::string> leLabels() const { return leLabels_; }

  // The bucket of `v`: an index into bounds(), or bounds().size() for +Inf.
  [[nodiscard]] std::size_t bucketOf(double v) const;

 private:
  std::vector<double> bounds_;
  std::vector<std::string> leLabels_;
};

// `count` bounds start, start + width, ...; throws DefinitionError unless count is 1 to
// HistogramBuckets::kMaxBounds and width > 0.
[[nodiscard]] std::vector<double> linearBuckets(double start, double width, std::size_t count);
// `count` bounds start, start * factor, ...; throws DefinitionError unless count is 1 to
// HistogramBuckets::kMaxBounds, start > 0 and factor > 1.
[[nodiscard]] std::vector<double> exponentialBuckets(double start, double factor,
                                                     std::size_t count);

class Histogram final : public Metric {
 public:
  // Throws std::length_error when the process has no cells left (metrics/cell_arena.h).
  explicit Histogram(std::shared_ptr<const HistogramBuckets> buckets);
  ~Histogram() override;

  void observe(double v) {
    const std::size_t bucket = buckets_->bucketOf(v);
    if (Cell* mine = myCopy(first_)) [[likely]] {
      base::ownerAdd(mine[bucket], 1);
      ownerAddFloat(mine[sumCell_], v);
      return;
    }
    Cell& shared = sharedCopy(first_);
    // Relaxed: a scrape needs the counts themselves, not ordering against other memory.
    (&shared)[bucket].fetch_add(1, std::memory_order_relaxed);
    sharedAddFloat((&shared)[sumCell_], v);
  }

  // The count of observations (all buckets) and their sum, read together.
  struct Totals {
    uint64_t count;
    double sum;
  };
  [[nodiscard]] Totals totals() const;

  // "<family>_bucket{<labels>,le="<b>"} <cumulative count>" for each bound and +Inf, then
  // "<family>_sum{<labels>} <sum>" (float form) and "<family>_count{<labels>} <count>", where
  // `name` is the family with its label part.
  void writeLines(std::string_view name, base::TextSink& out) const override;
  [[nodiscard]] std::string_view exposedType() const override { return "histogram"; }
  [[nodiscard]] int sortRank() const override { return 1; }
  [[nodiscard]] std::string_view kindName() const override { return "metrics::Histogram"; }

 private:
  // Sums every thread's copy into `counts` (one per bucket, +Inf last) and returns the sum.
  double sumCopies(std::span<uint64_t> counts) const;

  const std::shared_ptr<const HistogramBuckets> buckets_;
  const std::size_t sumCell_;  // after the buckets' counts
  const uint32_t cell_;
  Cell* const first_;
};

}  // namespace metrics
