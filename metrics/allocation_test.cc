// The hot paths allocate nothing: counting and recording on every request, and a warm registry
// write on every scrape. Global operator new is replaced for this whole test binary with a
// counting wrapper around malloc (base/allocation_counter.h); every other test simply runs
// through it.

#include <gtest/gtest.h>

#include <chrono>

#include "base/allocation_counter.h"
#include "base/text_sink.h"
#include "metrics/counter.h"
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

}  // namespace
}  // namespace metrics
