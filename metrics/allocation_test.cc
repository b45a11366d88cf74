// The hot paths allocate nothing: counting and recording on every request, and a warm registry
// write on every scrape. Global operator new is replaced for this whole test binary with a
// counting wrapper around malloc; every other test simply runs through it.

#include <gtest/gtest.h>

#include <chrono>
#include <cstdlib>
#include <new>

#include "base/text_sink.h"
#include "metrics/counter.h"
#include "metrics/lines.h"
#include "metrics/registry.h"
#include "metrics/summary.h"

// ThreadSanitizer links its own operator new and delete, which cannot be replaced beside it; that
// build runs the concurrency tests, and this one is left to the others.
#if defined(__has_feature)
#if __has_feature(thread_sanitizer)
#define METRICS_NO_COUNTED_NEW 1
#endif
#endif
#if defined(__SANITIZE_THREAD__)
#define METRICS_NO_COUNTED_NEW 1
#endif

namespace {

thread_local long allocations = 0;

}  // namespace

#ifndef METRICS_NO_COUNTED_NEW
namespace {

void* countedAlloc(std::size_t n) {
  ++allocations;
  if (void* p = std::malloc(n == 0 ? 1 : n)) return p;
  throw std::bad_alloc();
}

}  // namespace

void* operator new(std::size_t n) {
  return countedAlloc(n);
}
void* operator new[](std::size_t n) {
  return countedAlloc(n);
}
void* operator new(std::size_t n, const std::nothrow_t&) noexcept {
  ++allocations;
  return std::malloc(n == 0 ? 1 : n);
}
void* operator new[](std::size_t n, const std::nothrow_t&) noexcept {
  ++allocations;
  return std::malloc(n == 0 ? 1 : n);
}
void operator delete(void* p) noexcept {
  std::free(p);
}
void operator delete[](void* p) noexcept {
  std::free(p);
}
void operator delete(void* p, std::size_t) noexcept {
  std::free(p);
}
void operator delete[](void* p, std::size_t) noexcept {
  std::free(p);
}
void operator delete(void* p, const std::nothrow_t&) noexcept {
  std::free(p);
}
void operator delete[](void* p, const std::nothrow_t&) noexcept {
  std::free(p);
}

#endif  // METRICS_NO_COUNTED_NEW

namespace metrics {
namespace {

TEST(Allocation, warmHotPathsAllocateNothing) {
#ifdef METRICS_NO_COUNTED_NEW
  GTEST_SKIP() << "operator new cannot be counted under ThreadSanitizer";
#endif
  RotationTable table([](RotationTable&, std::chrono::nanoseconds) {});
  MetricRegistry registry(table);
  Counter& requests = registry.ensureCounter("requests_total");
  Summary& duration = registry.createSummary(R"(requests_duration_seconds{path="/foobar/baz"})");
  base::StringSink out;

  for (const bool metadata : {true, false}) {
    SCOPED_TRACE(metadata);
    MetadataSwitch::set(metadata);
    allocations = 0;
    for (int i = 0; i < 3000; ++i) {  // fills the reservoir and goes on replacing samples
      requests.increment();
      duration.record(i * 1e-6);
      duration.recordSince(std::chrono::steady_clock::now());
    }
    EXPECT_EQ(allocations, 0) << "counting or recording";

    // The first write sizes this thread's buffers and the output for this text; the same text
    // again must need no more memory.
    out.clear();
    registry.writeRegistry(out);
    out.clear();
    allocations = 0;
    registry.writeRegistry(out);
    EXPECT_EQ(allocations, 0) << "warm registry write";
    EXPECT_FALSE(out.text().empty());
  }
  MetadataSwitch::set(false);
}

}  // namespace
}  // namespace metrics
