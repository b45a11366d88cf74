// The hot paths allocate nothing: counting and recording on every request, and a warm registry
// write on every scrape. Global operator new is replaced for this whole test binary with a
// counting wrapper around malloc (base/allocation_counter.h); every other test simply runs
// through it.

#include <gtest/gtest.h>

#include <chrono>
#include <cstdint>
#include <thread>

#include "base/allocation_counter.h"
#include "base/text_sink.h"
#include "metrics/counter.h"
#include "metrics/gauge.h"
#include "metrics/histogram.h"
#include "metrics/lines_test_util.h"
#include "metrics/registry.h"
#include "metrics/summary.h"

namespace metrics {
namespace {

TEST(Allocation, warmHotPathsAllocateNothing) {
  if (!base::kCountsAllocations) {
    GTEST_SKIP() << "operator new cannot be counted under ThreadSanitizer";
  }
  RotationTable table([](RotationTable&, std::chrono::nanoseconds) {});
  MetricRegistry registry(table);
  Counter& requests = registry.ensureCounter("requests_total");
  Summary& duration = registry.createSummary(R"(requests_duration_seconds{path="/foobar/baz"})");
  base::StringSink out;
  // A thread's first record into a summary makes the thread's ring there; the rest reuse it.
  duration.record(0);

  for (const bool metadata : {true, false}) {
    SCOPED_TRACE(metadata);
    testing::MetadataSwitchScope scope(metadata);
    base::beginAllocationCount();
    for (int i = 0; i < 3000; ++i) {  // fills the reservoir and goes on replacing samples
      requests.increment();
      duration.record(i * 1e-6);
      duration.recordSince(std::chrono::steady_clock::now());
    }
    base::endAllocationCount();
    EXPECT_EQ(base::allocationCount(), 0) << "counting or recording";

    // The first write sizes this thread's buffers and the output for this text; the same text
    // again must need no more memory.
    out.clear();
    registry.writeRegistry(out);
    out.clear();
    base::beginAllocationCount();
    registry.writeRegistry(out);
    base::endAllocationCount();
    EXPECT_EQ(base::allocationCount(), 0) << "warm registry write";
    EXPECT_FALSE(out.text().empty());
  }
}

// Every kind a library user records into, once the thread has recorded into it before; and a
// look-up of a label set that exists.
TEST(Allocation, warmLibraryRecordsAllocateNothing) {
  if (!base::kCountsAllocations) {
    GTEST_SKIP() << "operator new cannot be counted under ThreadSanitizer";
  }
  RotationTable table([](RotationTable&, std::chrono::nanoseconds) {});
  MetricRegistry registry(table);
  auto& jobs = registry.counterFamily("jobs_total", "", {"queue", "kind"});
  Counter& counter = jobs.withLabels({"fast", "batch"});
  FloatCounter& paid = registry.floatCounterFamily("paid_total", "").withLabels({});
  Gauge& depth = registry.gaugeFamily("depth", "").withLabels({});
  FloatGauge& heat = registry.floatGaugeFamily("heat", "").withLabels({});
  Histogram& few = registry.histogramFamily("few_seconds", "", {0.1, 1}).withLabels({});
  Histogram& many =
      registry.histogramFamily("many_seconds", "", exponentialBuckets(1e-6, 2, 30)).withLabels({});
  auto recordAll = [&](int i) {
    counter.add(2);
    paid.add(0.5);
    depth.set(i);
    depth.subtract(1);
    heat.set(i * 0.5);
    heat.add(1);
    few.observe(i * 0.01);
    many.observe(i * 1e-5);
  };
  recordAll(0);  // the thread's first record writes its row's page
  base::beginAllocationCount();
  for (int i = 0; i < 1000; ++i) recordAll(i);
  base::endAllocationCount();
  EXPECT_EQ(base::allocationCount(), 0) << "recording";

  base::beginAllocationCount();
  Counter& again = jobs.withLabels({"fast", "batch"});
  base::endAllocationCount();
  EXPECT_EQ(base::allocationCount(), 0) << "look-up of a label set that exists";
  EXPECT_EQ(&again, &counter);
}

// A summary's per-thread rings are made by the threads that record into it, one each on their
// first record, not for every slot when the summary is made: a family of many summaries costs
// what its recording threads use.
TEST(Allocation, summaryMakesARingOnlyForEachThreadThatRecords) {
  if (!base::kCountsAllocations) {
    GTEST_SKIP() << "operator new cannot be counted under ThreadSanitizer";
  }
  RotationTable table([](RotationTable&, std::chrono::nanoseconds) {});
  MetricRegistry registry(table);
  auto bytes = [] { return base::allocationTotals().bytes; };
  const uint64_t before = bytes();
  Summary& s = registry.createSummary("ring_seconds");
  EXPECT_LT(bytes() - before, uint64_t{64} * 1024) << "per-slot memory made with the summary";

  constexpr uint64_t kRing = Summary::kPendingValues * sizeof(double);
  auto firstRecords = [&] {
    const uint64_t start = bytes();
    s.record(1);
    s.record(2);
    return bytes() - start;
  };
  const uint64_t mine = firstRecords();
  EXPECT_GE(mine, kRing);
  EXPECT_LT(mine, 2 * kRing);
  EXPECT_EQ(firstRecords(), 0u) << "a second ring for the same thread";
  uint64_t other = 0;
  std::thread([&] { other = firstRecords(); }).join();
  EXPECT_EQ(other, mine);

  base::StringSink out;
  s.writeLines("ring_seconds", out);
  EXPECT_EQ(out.text(), "ring_seconds_sum 9\nring_seconds_count 6\n");
}

}  // namespace
}  // namespace metrics
