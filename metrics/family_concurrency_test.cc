// Recording into labelled series on several threads while others look series up and scrape: each
// thread takes its series by label values, some on every record and some once, and the sums must
// come out exact. Threads end and new ones take their slots, so the sums also cross slot hand-offs.

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <latch>
#include <string>
#include <thread>
#include <vector>

#include "base/text_sink.h"
#include "metrics/counter.h"
#include "metrics/family.h"
#include "metrics/gauge.h"
#include "metrics/histogram.h"
#include "metrics/lines_test_util.h"
#include "metrics/registry.h"
#include "metrics/summary.h"

namespace metrics {
namespace {

TEST(FamilyConcurrency, sumsStayExactWhileScrapesAndLookUpsRun) {
  constexpr int kRounds = 3;  // threads of each round end before the next round's start
  constexpr int kRecorders = 4;
  constexpr int kPerRecorder = 20000;
  const std::string queues[] = {"a", "b", "c"};

  testing::MetadataSwitchScope metadata(true);
  RotationTable table([](RotationTable&, std::chrono::nanoseconds) {});
  MetricRegistry registry(table);
  auto& jobs = registry.counterFamily("jobs_total", "", {"queue"});
  auto& paid = registry.floatCounterFamily("paid_total", "", {"queue"});
  auto& depth = registry.gaugeFamily("depth", "", {"queue"});
  auto& timed = registry.summaryFamily("timed_seconds", "", {"queue"});
  auto& latency = registry.histogramFamily("latency_seconds", "", {0.25, 0.5, 0.75}, {"queue"});

  // The value of the line that starts with `prefix`, or -1 when there is none.
  auto valueOf = [](const std::string& text, const std::string& prefix) -> long long {
    const size_t at = text.find("\n" + prefix);
    return at == std::string::npos ? -1 : std::stoll(text.substr(at + 1 + prefix.size()));
  };
  std::atomic<bool> recording{true};
  std::thread scraper([&] {
    base::StringSink out;
    long long lastJobs = -1;
    for (int i = 0; i < 2000 && recording.load(std::memory_order_relaxed); ++i) {
      out.clear();
      registry.writeRegistry(out);
      // A count never goes down, and a histogram's count is its +Inf bucket of the same write.
      const long long jobsA = valueOf(out.text(), "jobs_total{queue=\"a\"} ");
      EXPECT_GE(jobsA, lastJobs);
      lastJobs = jobsA;
      EXPECT_EQ(valueOf(out.text(), "latency_seconds_count{queue=\"b\"} "),
                valueOf(out.text(), "latency_seconds_bucket{queue=\"b\",le=\"+Inf\"} "));
    }
  });

  for (int round = 0; round < kRounds; ++round) {
    std::latch start(kRecorders);
    std::vector<std::thread> recorders;
    for (int t = 0; t < kRecorders; ++t) {
      recorders.emplace_back([&, t] {
        start.arrive_and_wait();
        // Kept once, as a program keeps its handles.
        Histogram& kept = latency.withLabels({queues[t % 3]});
        for (int i = 0; i < kPerRecorder; ++i) {
          const std::string& q = queues[i % 3];
          jobs.withLabels({q}).increment();  // a look-up on every record
          paid.withLabels({q}).add(0.5);
          depth.withLabels({q}).add(t % 2 == 0 ? 1 : -1);
          kept.observe(static_cast<double>(i % 4) / 4);  // 0, 0.25, 0.5, 0.75
          if (i % 16 == 0) timed.withLabels({q}).record(0.001 * (i % 7));
        }
      });
    }
    for (std::thread& r : recorders) r.join();
  }
  recording.store(false, std::memory_order_relaxed);
  scraper.join();

  constexpr uint64_t kAll = uint64_t{kRounds} * kRecorders * kPerRecorder;
  uint64_t jobsTotal = 0;
  double paidTotal = 0;
  for (const std::string& q : queues) {
    jobsTotal += jobs.withLabels({q}).value();
    paidTotal += paid.withLabels({q}).value();
    EXPECT_EQ(depth.withLabels({q}).value(), 0) << q;
  }
  EXPECT_EQ(jobsTotal, kAll);
  EXPECT_EQ(paidTotal, 0.5 * kAll);
  uint64_t timedCount = 0;
  for (const std::string& q : queues) {
    base::StringSink lines;
    timed.withLabels({q}).writeLines("timed_seconds", lines);
    const size_t at = lines.text().find("timed_seconds_count ");
    ASSERT_NE(at, std::string::npos) << lines.text();
    timedCount += std::stoull(lines.text().substr(at + 20));
  }
  EXPECT_EQ(timedCount, kAll / 16);
  uint64_t observed = 0;
  double sum = 0;
  for (const std::string& q : queues) {
    const Histogram::Totals t = latency.withLabels({q}).totals();
    observed += t.count;
    sum += t.sum;
  }
  EXPECT_EQ(observed, kAll);
  EXPECT_EQ(sum, kAll * (0 + 0.25 + 0.5 + 0.75) / 4);
  // The queue-a histogram (recorders 0 and 3) has each quarter of its values in its own bucket.
  base::StringSink out;
  latency.writeLines("latency_seconds", out);
  constexpr uint64_t kA = uint64_t{kRounds} * 2 * kPerRecorder;
  const std::string a =
      "latency_seconds_bucket{queue=\"a\",le=\"0.25\"} " + std::to_string(kA / 2) +
      "\nlatency_seconds_bucket{queue=\"a\",le=\"0.5\"} " + std::to_string(kA * 3 / 4) + "\n";
  EXPECT_NE(out.text().find(a), std::string::npos) << out.text();
}

}  // namespace
}  // namespace metrics
