// Recording, counting, defining, scraping and rotating all at once, on a registry whose summary
// rotates through the real rotation task. Run under ThreadSanitizer; the final figures must be
// exact whatever the interleaving.

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdint>
#include <string>
#include <thread>
#include <vector>

#include "base/text_sink.h"
#include "metrics/counter.h"
#include "metrics/exposition.h"
#include "metrics/lines.h"
#include "metrics/registry.h"
#include "metrics/rotation_table.h"
#include "metrics/summary.h"

namespace metrics {
namespace {

// The value of the line that starts with `head` ("x_count " etc.), or -1 when there is none.
int64_t lineValue(const std::string& text, const std::string& head) {
  for (size_t start = 0; start < text.size();) {
    if (text.compare(start, head.size(), head) == 0) {
      return std::stoll(text.substr(start + head.size()));
    }
    const size_t end = text.find('\n', start);
    if (end == std::string::npos) break;
    start = end + 1;
  }
  return -1;
}

// Every line is whole, and every "# HELP" line is followed by its "# TYPE" line.
void expectWellFormed(const std::string& text) {
  ASSERT_TRUE(text.empty() || text.back() == '\n');
  size_t pos = 0;
  while (pos < text.size()) {
    const size_t end = text.find('\n', pos);
    const std::string line = text.substr(pos, end - pos);
    if (line.rfind("# HELP ", 0) == 0) {
      const std::string family = line.substr(7);
      const size_t next = text.find('\n', end + 1);
      ASSERT_EQ(text.compare(end + 1, 8 + family.size(), "# TYPE " + family + " "), 0) << text;
      pos = next + 1;
      continue;
    }
    ASSERT_NE(line.find(' '), std::string::npos) << line;
    pos = end + 1;
  }
}

TEST(RegistryConcurrency, figuresStayExactUnderScrapesAndRotations) {
  constexpr int kRecorders = 4;
  constexpr int kPerRecorder = 20000;
  constexpr auto kWindow = std::chrono::milliseconds(2);  // the real task rotates every 1 ms

  // Registered and rotating for the rest of the process, so never freed.
  auto* registry = new MetricRegistry;
  registerRegistry(*registry);
  Counter& requests = registry->ensureCounter("conc_requests_total");
  Summary& duration = registry->createSummary("conc_seconds{path=\"/x\"}", kWindow,
                                              MetricRegistry::defaultQuantiles());
  MetadataSwitch::set(true);

  std::atomic<int> recordersLeft{kRecorders};
  std::vector<std::thread> threads;
  for (int t = 0; t < kRecorders; ++t) {
    threads.emplace_back([&, t] {
      for (int i = 0; i < kPerRecorder; ++i) {
        requests.increment();
        duration.record((i + t) % 4);  // whole numbers: the sum stays exact
        // Two recorders race to define the same late counters.
        if (i % 2000 == 0) registry->ensureCounter("late_" + std::to_string(i) + "_total");
      }
      recordersLeft.fetch_sub(1);
    });
  }
  for (int s = 0; s < 2; ++s) {
    threads.emplace_back([&, s] {
      int64_t lastCount = 0;
      base::StringSink out;
      while (recordersLeft.load() > 0) {
        out.clear();
        if (s == 0) {
          writeExposition(out, /*withProcessBlocks=*/false);
        } else {
          registry->writeRegistry(out);
        }
        expectWellFormed(out.text());
        // The summary writes no count line before its first record: that reads as 0.
        const int64_t count =
            std::max<int64_t>(0, lineValue(out.text(), "conc_seconds_count{path=\"/x\"} "));
        EXPECT_GE(count, lastCount);
        if (count > 0) lastCount = count;
      }
    });
  }
  threads.emplace_back([&] {
    while (recordersLeft.load() > 0) RotationTable::processWide().rotateWindow(kWindow);
  });
  for (auto& th : threads) th.join();

  constexpr int kTotal = kRecorders * kPerRecorder;
  EXPECT_EQ(requests.value(), static_cast<uint64_t>(kTotal));
  base::StringSink out;
  registry->writeRegistry(out);
  expectWellFormed(out.text());
  EXPECT_EQ(lineValue(out.text(), "conc_requests_total "), kTotal);
  EXPECT_EQ(lineValue(out.text(), "conc_seconds_count{path=\"/x\"} "), kTotal);
  EXPECT_EQ(lineValue(out.text(), "conc_seconds_sum{path=\"/x\"} "), kTotal / 4 * (0 + 1 + 2 + 3));
  EXPECT_EQ(lineValue(out.text(), "late_18000_total "), 0);
  MetadataSwitch::set(false);
}

}  // namespace
}  // namespace metrics
