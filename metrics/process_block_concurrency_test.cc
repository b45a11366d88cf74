#include <gtest/gtest.h>
#include <stdio.h>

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

// Scrapes on several threads while the totals grow: each scrape's counters are at least those of
// the thread's previous scrape, and no scrape takes the growth for a reset. A reading applied
// after a later one would look like totals going back.
TEST(ProcessStatsConcurrency, concurrentScrapesOfGrowingTotalsSeeNoReset) {
  MetadataSwitchScope metadataOff(false);
  FixtureTree tree;
  tree.write("proc/stat", testing::kTypicalStat);
  tree.write("proc/status", testing::kTypicalStatus);
  tree.write("proc/io", testing::kTypicalIo);
  tree.write("proc/cgroup", "0::/\n");
  // Replaced whole by a rename, so that a reader sees the old file or the new one.
  auto writeTotals = [&](uint64_t step) {
    for (const char* name :
         {"cgroup/cpu.pressure", "cgroup/io.pressure", "cgroup/memory.pressure"}) {
      const std::string next = std::string(name) + ".next";
      tree.write(next, "some total=" + std::to_string(step * 1000) +
                           "\nfull total=" + std::to_string(step * 500) + "\n");
      ASSERT_EQ(::rename(tree.path(next).c_str(), tree.path(name).c_str()), 0);
    }
  };
  writeTotals(0);
  LogCapture log;
  ProcessStatsBlock block(tree.sources(), testing::kPageSize, testing::kStartSeconds);
  ASSERT_TRUE(block.hasPressureBaseline());

  constexpr int kThreads = 4;
  constexpr uint64_t kSteps = 200;
  std::atomic<bool> grown{false};
  std::atomic<int> wrong{0};
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t) {
    threads.emplace_back([&] {
      std::vector<double> previous(6, 0.0);
      // At most a few thousand scrapes; the writer's steps end it sooner.
      for (int i = 0; i < 5000 && !grown.load(std::memory_order_acquire); ++i) {
        base::StringSink sink;
        block.write(sink);
        std::vector<double> now;
        for (size_t at = sink.text().find("process_pressure_"); at != std::string::npos;
             at = sink.text().find("process_pressure_", at + 1)) {
          now.push_back(std::stod(sink.text().substr(sink.text().find(' ', at) + 1)));
        }
        if (now.size() != previous.size()) {
          wrong.fetch_add(1, std::memory_order_relaxed);
          continue;
        }
        for (size_t k = 0; k < now.size(); ++k) {
          if (now[k] < previous[k]) wrong.fetch_add(1, std::memory_order_relaxed);
        }
        previous = now;
      }
    });
  }
  for (uint64_t step = 1; step <= kSteps; ++step) writeTotals(step);
  grown.store(true, std::memory_order_release);
  for (std::thread& t : threads) t.join();
  EXPECT_EQ(wrong.load(), 0);
  EXPECT_EQ(log.take(), std::vector<std::string>{});
}

}  // namespace
}  // namespace metrics
