#include <gtest/gtest.h>

#include <atomic>
#include <latch>
#include <string>
#include <thread>
#include <vector>

#include "base/text_sink.h"
#include "metrics/lines_test_util.h"
#include "metrics/process_block.h"
#include "metrics/process_block_test_util.h"

namespace metrics {
namespace {

using testing::FixtureTree;
using testing::LogCapture;
using testing::MetadataSwitchScope;

const std::string kWant = std::string(testing::kTypicalStatAndStatusLines) +
                          "process_io_read_bytes_total 0\n"
                          "process_io_written_bytes_total 0\n"
                          "process_io_read_syscalls_total 0\n"
                          "process_io_write_syscalls_total 0\n"
                          "process_io_storage_read_bytes_total 0\n"
                          "process_io_storage_written_bytes_total 0\n"
                          "process_pressure_cpu_waiting_seconds_total 0\n"
                          "process_pressure_cpu_stalled_seconds_total 0\n"
                          "process_pressure_io_waiting_seconds_total 0\n"
                          "process_pressure_io_stalled_seconds_total 0\n"
                          "process_pressure_memory_waiting_seconds_total 0\n"
                          "process_pressure_memory_stalled_seconds_total 0\n";

// Scrapes that fail to read the I/O file together log its message once, and every scrape still
// gets its own complete block: each thread reads into its own buffer.
TEST(ProcessStatsConcurrency, concurrentScrapesLogTheIoFailureOnce) {
  MetadataSwitchScope metadataOff(false);
  FixtureTree tree;
  tree.write("proc/stat", testing::kTypicalStat);
  tree.write("proc/status", testing::kTypicalStatus);
  tree.write("proc/cgroup", "0::/\n");
  for (const char* name : {"cgroup/cpu.pressure", "cgroup/io.pressure", "cgroup/memory.pressure"}) {
    tree.write(name, "some total=1000000\nfull total=2000000\n");
  }
  LogCapture log;
  ProcessStatsBlock block(tree.sources(), testing::kPageSize, testing::kStartSeconds);
  ASSERT_TRUE(block.hasPressureBaseline());

  constexpr int kThreads = 8;
  constexpr int kScrapes = 25;
  std::latch start(kThreads);  // lines the threads up so their first scrapes fail together
  std::atomic<int> wrong{0};
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t) {
    threads.emplace_back([&] {
      start.arrive_and_wait();
      for (int i = 0; i < kScrapes; ++i) {
        base::StringSink sink;
        block.write(sink);
        if (sink.text() != kWant) wrong.fetch_add(1, std::memory_order_relaxed);
      }
    });
  }
  for (std::thread& t : threads) t.join();
  EXPECT_EQ(wrong.load(), 0);
  const std::vector<std::string> messages = log.take();
  ASSERT_EQ(messages.size(), 1u);
  EXPECT_TRUE(messages[0].starts_with("ERROR: metrics: cannot read process_io_* metrics from "))
      << messages[0];
}

}  // namespace
}  // namespace metrics
