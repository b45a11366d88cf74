// Recording, counting, defining, scraping and rotating all at once, on a registry whose summary
// rotates through the real rotation task. Run under ThreadSanitizer; the final figures must be
// exact whatever the interleaving.

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cmath>
#include <cstdint>
#include <cstdlib>
#include <latch>
#include <string>
#include <thread>
#include <vector>

#include "base/text_sink.h"
#include "base/thread_slot.h"
#include "metrics/counter.h"
#include "metrics/exposition.h"
#include "metrics/lines_test_util.h"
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
  testing::MetadataSwitchScope metadata(true);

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
        lastCount = count;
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
}

// The value (float form) of the line that starts with `head`; NaN when there is none.
double floatLineValue(const std::string& text, const std::string& head) {
  const size_t at = text.find("\n" + head);
  if (at == std::string::npos) return std::nan("");
  return std::strtod(text.c_str() + at + 1 + head.size(), nullptr);
}

// The values of every line whose name starts with `prefix`.
std::vector<double> valuesOfLinesStartingWith(const std::string& text, const std::string& prefix) {
  std::vector<double> values;
  for (size_t start = 0; start < text.size();) {
    const size_t end = text.find('\n', start);
    if (text.compare(start, prefix.size(), prefix) == 0) {
      values.push_back(std::strtod(text.c_str() + text.find(' ', start) + 1, nullptr));
    }
    start = end + 1;
  }
  return values;
}

// Threads with a slot and threads without one (every slot held by idle threads when they start)
// count and record at once, while scrapes and rotations run. Values are dyadic, so every sum is
// exact in any order; a summary that never rotates, with one quantile per rank, shows each of its
// values, so a value moved in twice or never shows as a wrong list.
TEST(RegistryConcurrency, perThreadCountsAndPendingValuesArriveOnce) {
  constexpr int kWithSlot = 4;
  constexpr int kWithoutSlot = 2;
  constexpr int kRecorders = kWithSlot + kWithoutSlot;
  constexpr int kPerRecorder = 20000;
  constexpr int kDistinctPerRecorder = 100;  // less than a ring: moved in by the scrapes
  constexpr int kDistinct = kRecorders * kDistinctPerRecorder;
  static_assert(kDistinct <= 1000, "the never-rotating store keeps every value");
  constexpr auto kWindow = std::chrono::seconds(1);

  RotationTable table([](RotationTable&, std::chrono::nanoseconds) {});
  MetricRegistry registry(table);
  Counter& requests = registry.ensureCounter("pt_requests_total");
  Summary& windowed = registry.createSummary("pt_seconds", kWindow, {0.5, 1});
  std::vector<double> ranks;  // quantile k / (n - 1) selects the sample of rank k
  for (int k = 0; k < kDistinct; ++k) ranks.push_back(static_cast<double>(k) / (kDistinct - 1));
  Summary& everything =
      registry.createSummary("pt_all_seconds", std::chrono::nanoseconds(0), ranks);
  // Value i of recorder t, all distinct: (t * kDistinctPerRecorder + i + 1) / 1024.
  auto distinctValue = [](int t, int i) {
    return static_cast<double>(t * kDistinctPerRecorder + i + 1) / 1024;
  };

  std::latch slotted(kWithSlot);
  std::latch slotlessAsked(kWithoutSlot);
  std::latch start(1);
  std::atomic<int> recordersLeft{kRecorders};
  std::atomic<int> slotlessSeen{0};
  std::vector<std::thread> threads;
  auto recorder = [&](int t, bool wantsSlot) {
    const int slot = base::threadSlot();
    if (wantsSlot) {
      EXPECT_GE(slot, 0);
      slotted.count_down();
    } else {
      if (slot < 0) slotlessSeen.fetch_add(1);
      slotlessAsked.count_down();
    }
    start.wait();
    for (int i = 0; i < kPerRecorder; ++i) {
      requests.increment();
      windowed.record(static_cast<double>((i + t) % 64) / 64);
      if (i < kDistinctPerRecorder) everything.record(distinctValue(t, i));
    }
    recordersLeft.fetch_sub(1);
  };
  for (int t = 0; t < kWithSlot; ++t) threads.emplace_back(recorder, t, true);
  slotted.wait();

  // Idle threads take every slot left, so that the next recorders get none.
  std::latch held(base::kMaxThreadSlots);
  std::latch release(1);
  std::vector<std::thread> hogs;
  for (int h = 0; h < base::kMaxThreadSlots; ++h) {
    hogs.emplace_back([&] {
      (void)base::threadSlot();
      held.count_down();
      release.wait();
    });
  }
  held.wait();
  for (int t = kWithSlot; t < kRecorders; ++t) threads.emplace_back(recorder, t, false);
  // A thread that found no slot keeps none for its life, so the idle threads may go now.
  slotlessAsked.wait();
  release.count_down();

  for (int s = 0; s < 2; ++s) {
    threads.emplace_back([&] {
      start.wait();
      int64_t lastCount = 0;
      base::StringSink out;
      while (recordersLeft.load() > 0) {
        out.clear();
        registry.writeRegistry(out);
        expectWellFormed(out.text());
        const int64_t count = std::max<int64_t>(lineValue(out.text(), "pt_seconds_count "), 0);
        EXPECT_GE(count, lastCount);
        lastCount = count;
      }
    });
  }
  threads.emplace_back([&] {
    start.wait();
    while (recordersLeft.load() > 0) table.rotateWindow(kWindow);
  });
  start.count_down();
  for (auto& hog : hogs) hog.join();
  for (auto& th : threads) th.join();
  EXPECT_EQ(slotlessSeen.load(), kWithoutSlot) << "the shared paths did not run";

  constexpr int64_t kTotal = int64_t{kRecorders} * kPerRecorder;
  EXPECT_EQ(requests.value(), static_cast<uint64_t>(kTotal));
  base::StringSink out;
  registry.writeRegistry(out);
  const std::string& text = out.text();
  EXPECT_EQ(lineValue(text, "pt_requests_total "), kTotal);
  EXPECT_EQ(lineValue(text, "pt_seconds_count "), kTotal);
  double windowedSum = 0;
  for (int t = 0; t < kRecorders; ++t) {
    for (int i = 0; i < kPerRecorder; ++i) windowedSum += static_cast<double>((i + t) % 64) / 64;
  }
  EXPECT_EQ(floatLineValue(text, "pt_seconds_sum "), windowedSum);

  EXPECT_EQ(lineValue(text, "pt_all_seconds_count "), kDistinct);
  std::vector<double> want;
  double distinctSum = 0;
  for (int t = 0; t < kRecorders; ++t) {
    for (int i = 0; i < kDistinctPerRecorder; ++i) {
      want.push_back(distinctValue(t, i));
      distinctSum += want.back();
    }
  }
  EXPECT_EQ(floatLineValue(text, "pt_all_seconds_sum "), distinctSum);
  std::sort(want.begin(), want.end());
  std::vector<double> got = valuesOfLinesStartingWith(text, "pt_all_seconds{quantile=");
  std::sort(got.begin(), got.end());
  EXPECT_EQ(got, want);
}

}  // namespace
}  // namespace metrics
