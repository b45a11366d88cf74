// The runtime block over the release tree's allocator (jemalloc): its snapshot follows a large
// allocation up and back down, and its figures add up. Built only where jemalloc is linked.

#include <gtest/gtest.h>

#include <chrono>
#include <cstdint>
#include <cstring>
#include <map>
#include <new>
#include <string>
#include <thread>

#include "base/allocator_stats.h"
#include "base/text_sink.h"
#include "metrics/lines_test_util.h"
#include "metrics/runtime_stats.h"

namespace metrics {
namespace {

static_assert(base::kHasAllocatorStats, "this test needs the allocator's statistics");

// The service's block, written without metadata, as name -> value.
std::map<std::string, uint64_t> scrape() {
  testing::MetadataSwitchScope metadata(false);
  base::StringSink out;
  writeRuntimeStatsBlock(out);
  std::map<std::string, uint64_t> values;
  const std::string& text = out.text();
  for (size_t start = 0; start < text.size();) {
    const size_t end = text.find('\n', start);
    const std::string line = text.substr(start, end - start);
    const size_t space = line.rfind(' ');
    if (line.find('{') == std::string::npos) {
      values[line.substr(0, space)] = std::stoull(line.substr(space + 1));
    }
    start = end + 1;
  }
  return values;
}

void expectSumsHold(std::map<std::string, uint64_t>& v) {
  EXPECT_EQ(v["cpp_memstats_heap_sys_bytes"], v["cpp_memstats_heap_inuse_bytes"] +
                                                  v["cpp_memstats_heap_idle_bytes"] +
                                                  v["cpp_memstats_heap_released_bytes"]);
  EXPECT_EQ(v["cpp_memstats_sys_bytes"],
            v["cpp_memstats_heap_sys_bytes"] + v["cpp_memstats_metadata_bytes"]);
  EXPECT_EQ(v["cpp_memstats_heap_objects"],
            v["cpp_memstats_mallocs_total"] - v["cpp_memstats_frees_total"]);
  EXPECT_EQ(v["cpp_memstats_heap_alloc_bytes"], v["cpp_memstats_alloc_bytes"]);
  EXPECT_LE(v["cpp_memstats_alloc_bytes"], v["cpp_memstats_heap_inuse_bytes"]);
}

TEST(RuntimeStatsAllocator, followsALargeAllocationUpAndDown) {
  initRuntimeStats();
  constexpr uint64_t kBig = uint64_t{64} << 20;
  std::map<std::string, uint64_t> before = scrape();
  ASSERT_TRUE(before.count("cpp_memstats_alloc_bytes")) << "no allocator families";
  expectSumsHold(before);

  void* volatile big = ::operator new(kBig);
  std::memset(big, 1, kBig);  // resident too, not only reserved
  std::map<std::string, uint64_t> held = scrape();
  expectSumsHold(held);
  EXPECT_GE(held["cpp_memstats_alloc_bytes"], before["cpp_memstats_alloc_bytes"] + kBig);
  EXPECT_GE(held["cpp_memstats_heap_inuse_bytes"], before["cpp_memstats_heap_inuse_bytes"] + kBig);
  EXPECT_GE(held["cpp_memstats_alloc_bytes_total"],
            before["cpp_memstats_alloc_bytes_total"] + kBig);

  ::operator delete(big);
  std::map<std::string, uint64_t> after = scrape();
  expectSumsHold(after);
  EXPECT_LT(after["cpp_memstats_alloc_bytes"], held["cpp_memstats_alloc_bytes"] - kBig / 2);
  EXPECT_LT(after["cpp_memstats_heap_inuse_bytes"],
            held["cpp_memstats_heap_inuse_bytes"] - kBig / 2);

  // The freed pages are idle until the allocator's background thread gives them back to the
  // system, within about a second of decay; the wait is bounded.
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
  while (scrape()["cpp_memstats_heap_idle_bytes"] >= kBig / 8 &&
         std::chrono::steady_clock::now() < deadline) {
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
  }
  std::map<std::string, uint64_t> returned = scrape();
  expectSumsHold(returned);
  EXPECT_LT(returned["cpp_memstats_heap_idle_bytes"], kBig / 8);
  EXPECT_GE(returned["cpp_memstats_heap_released_bytes"],
            held["cpp_memstats_heap_released_bytes"] + kBig / 2);
}

}  // namespace
}  // namespace metrics
