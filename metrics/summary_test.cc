#include "metrics/summary.h"

#include <gtest/gtest.h>

#include <bit>
#include <cerrno>
#include <chrono>
#include <cmath>
#include <cstdint>
#include <cstdlib>
#include <limits>
#include <string>
#include <system_error>
#include <thread>
#include <vector>

#include "base/text_sink.h"
#include "metrics/counter.h"
#include "metrics/definition_error.h"
#include "metrics/lines_test_util.h"
#include "metrics/number_form.h"
#include "metrics/registry.h"

namespace metrics {
namespace {

using std::chrono::nanoseconds;
using std::chrono::seconds;

constexpr nanoseconds kWindow = seconds(10);

// A private registry over a rotation table that starts no task; the tests rotate by hand.
class SummaryTest : public ::testing::Test {
 protected:
  std::string write() {
    base::StringSink sink;
    registry_.writeRegistry(sink);
    return sink.text();
  }

  testing::MetadataSwitchScope metadata_{false};
  std::vector<nanoseconds> started_;
  RotationTable table_{[this](RotationTable&, nanoseconds w) { started_.push_back(w); }};
  MetricRegistry registry_{table_};
};

TEST_F(SummaryTest, oneValueShowsInEveryQuantile) {
  registry_.createSummary("one_seconds").record(0.25);
  EXPECT_EQ(write(),
            "one_seconds{quantile=\"0.5\"} 0.25\n"
            "one_seconds{quantile=\"0.9\"} 0.25\n"
            "one_seconds{quantile=\"0.97\"} 0.25\n"
            "one_seconds{quantile=\"0.99\"} 0.25\n"
            "one_seconds{quantile=\"1\"} 0.25\n"
            "one_seconds_sum 0.25\n"
            "one_seconds_count 1\n");
}

TEST_F(SummaryTest, quantileOneKeepsTheTrueMaximumBeyondTheReservoir) {
  Summary& s = registry_.createSummary("big", kWindow, {0, 0.5, 1});
  double sum = 0;
  for (int i = 0; i < 5000; ++i) {
    const double v = i == 2345 ? 1e6 : 1 + (i * 7919) % 4000;
    s.record(v);
    sum += v;
  }
  s.refreshQuantiles();
  EXPECT_EQ(s.quantileValue(0), 1);
  EXPECT_EQ(s.quantileValue(2), 1e6);
  // The median comes from the 1000 kept samples, so it is near 2000 but not necessarily on it.
  EXPECT_NEAR(s.quantileValue(1), 2000, 200);
  EXPECT_EQ(std::floor(s.quantileValue(1)), s.quantileValue(1));
  // Sum and count cover every value, kept or not.
  const std::string text = write();
  EXPECT_NE(text.find("big_sum " + std::to_string(static_cast<int64_t>(sum)) + "\n"),
            std::string::npos)
      << text;
  EXPECT_NE(text.find("big_count 5000\n"), std::string::npos) << text;
}

TEST_F(SummaryTest, rotationsSlideTheWindowButKeepSumAndCount) {
  metadata_.set(true);
  Summary& s = registry_.createSummary("rot_seconds", kWindow, {0.5, 1});
  Summary& other = registry_.createSummary("other_seconds", seconds(20), {1});
  other.record(9);
  s.record(1);
  table_.rotateWindow(kWindow);  // first pass: the next store, which saw 1 too, becomes current
  s.record(2);
  EXPECT_EQ(write(),
            "# HELP other_seconds\n# TYPE other_seconds summary\n"
            "other_seconds{quantile=\"1\"} 9\n"
            "other_seconds_sum 9\nother_seconds_count 1\n"
            "# HELP rot_seconds\n# TYPE rot_seconds summary\n"
            "rot_seconds{quantile=\"0.5\"} 2\n"
            "rot_seconds{quantile=\"1\"} 2\n"
            "rot_seconds_sum 3\nrot_seconds_count 2\n");

  table_.rotateWindow(kWindow);  // now only what came after the first pass: 2
  s.refreshQuantiles();
  EXPECT_EQ(s.quantileValue(0), 2);
  EXPECT_EQ(s.quantileValue(1), 2);

  table_.rotateWindow(kWindow);  // two passes without records: the window is empty
  EXPECT_EQ(write(),
            "# HELP other_seconds\n# TYPE other_seconds summary\n"
            "other_seconds{quantile=\"1\"} 9\n"
            "other_seconds_sum 9\nother_seconds_count 1\n"
            "# HELP rot_seconds\n# TYPE rot_seconds summary\n"
            "rot_seconds_sum 3\nrot_seconds_count 2\n");
}

TEST_F(SummaryTest, sumIsIntegerFormForWholeNumbersInInt64Range) {
  struct Row {
    const char* name;
    std::vector<double> values;
    const char* wantSum;
  };
  const double two63 = 9223372036854775808.0;
  const Row rows[] = {
      {"whole", {1.5, 0.5}, "2"},
      {"million stays plain", {1e6}, "1000000"},
      {"negative whole", {-3}, "-3"},
      {"fraction", {0.0012, 0.0005, 0.002}, "0.0037"},
      {"lowest int64", {-two63}, "-9223372036854775808"},
      {"largest double below 2^63", {two63 - 1024}, "9223372036854774784"},
      {"2^63 is float form", {two63}, "9.223372036854776e+18"},
      {"below -2^63 is float form", {-two63 * 2}, "-1.8446744073709552e+19"},
      {"infinite", {std::numeric_limits<double>::infinity()}, "+Inf"},
      {"NaN", {std::numeric_limits<double>::quiet_NaN()}, "NaN"},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    Summary s(kWindow, {});
    for (const double v : row.values) s.record(v);
    base::StringSink sink;
    s.writeLines("t{a=\"b\"}", sink);
    EXPECT_EQ(sink.text(), std::string("t_sum{a=\"b\"} ") + row.wantSum + "\nt_count{a=\"b\"} " +
                               std::to_string(row.values.size()) + "\n");
  }
}

TEST_F(SummaryTest, sumRoundsAsValueByValueAdditionInRecordingOrder) {
  // Values whose sum depends on the order of addition, enough of them that the thread's ring is
  // moved in by its owner several times, and a scrape moves in the rest.
  Summary s(kWindow, {});
  double want = 0;
  for (int i = 0; i < 5000; ++i) {
    const double v = 0.1 * (i % 7) + 1e-9 * i;
    s.record(v);
    want += v;
  }
  base::StringSink sink;
  s.writeLines("t", sink);
  std::string wantText = "t_sum ";
  appendFloat(wantText, want);
  EXPECT_EQ(sink.text(), wantText + "\nt_count 5000\n");
}

// Runs are summed through whole multiples of the sum's last unit where that is exact, which must
// come out bit for bit as adding value by value: also for values half-way between two multiples
// (where the sum's last bit decides), runs that carry the sum into the next binade, negative, tiny,
// subnormal and signed-zero values, infinities and NaN; for runs moved in by their own thread
// (past half a ring) and by scrapes.
TEST_F(SummaryTest, sumOfWholeRunsIsThatOfValueByValueAddition) {
  Summary s(kWindow, {});
  double want = 0;
  uint64_t state = 7;
  auto next = [&state] {
    state = state * 6364136223846793005ULL + 1442695040888963407ULL;
    return static_cast<uint32_t>(state >> 33);
  };
  auto add = [&](double v) {
    s.record(v);
    want += v;
  };
  // Bit for bit: the exposed value read back (integer and float forms both read back exactly).
  auto expectSum = [&](int round) {
    base::StringSink sink;
    s.writeLines("t", sink);
    const std::string text = sink.text();
    ASSERT_EQ(text.rfind("t_sum ", 0), 0u) << text;
    const double got = std::strtod(text.c_str() + 6, nullptr);
    EXPECT_TRUE(std::bit_cast<uint64_t>(got) == std::bit_cast<uint64_t>(want) ||
                (std::isnan(got) && std::isnan(want)))
        << "round " << round << ": " << text << " wanted " << want;
  };
  const double inf = std::numeric_limits<double>::infinity();
  for (int round = 0; round < 400; ++round) {
    const size_t length =
        next() % 4 == 0 ? Summary::kPendingValues / 2 + next() % 3000 : 1 + next() % 200;
    // Each run durations-like values, most with one kind of special value among them or first.
    const int flavour = round % 8;
    if (flavour == 3) add(std::ldexp(1.0, std::ilogb(want) + 1) - want + 1e-3);  // next binade
    if (flavour == 6) add(-want / 2);                                            // the binade below
    if (round % 50 == 7) add(std::ldexp(1.0, std::ilogb(want) + 3));  // beyond the binade
    const size_t special = next() % length;
    for (size_t k = 0; k < length; ++k) {
      const double unit = want > 0 ? std::ldexp(1.0, std::ilogb(want) - 52) : 0x1p-60;
      if (flavour == 1 && k == special) {
        add((next() % 1000 + 0.5) * unit);  // half-way between two multiples of the unit
      } else if (flavour == 2 && k % 7 == 0) {
        add(k % 2 == 0 ? -0.0 : next() % 3 * 4.9e-324);
      } else if (flavour == 4 && k % 3 == 0) {
        add(next() % 1024 * unit);
      } else {
        add(1e-4 + 1e-9 * next());
      }
    }
    expectSum(round);
  }
  add(inf);
  for (int k = 0; k < 100; ++k) add(1e-3);
  expectSum(-1);
  add(-inf);
  expectSum(-2);
}

TEST_F(SummaryTest, recordSinceRecordsElapsedSeconds) {
  Summary& s = registry_.createSummary("since_seconds", kWindow, {1});
  const auto start =
      std::chrono::steady_clock::now() - std::chrono::seconds(3) - std::chrono::microseconds(1500);
  s.recordSince(start);
  s.refreshQuantiles();
  const double v = s.quantileValue(0);
  EXPECT_GE(v, 3.0015);
  EXPECT_LT(v, 3.0015 + 60);  // only a stalled test machine takes longer
}

TEST(SummarySeconds, wholeSecondsAndTheRestAreConvertedApart) {
  struct Row {
    const char* name;
    int64_t nanoseconds;
    double want;
  };
  const Row rows[] = {
      {"zero", 0, 0.0},
      {"one nanosecond", 1, 1e-9},
      {"just below a second", 999'999'999, 999'999'999 / 1e9},
      {"one second", 1'000'000'000, 1.0},
      {"a second and a nanosecond", 1'000'000'001, 1.0 + 1e-9},
      {"three and a half milliseconds past 3 s", 3'003'500'000, 3.0 + 0.0035},
      // As one quotient of the nanoseconds, already rounded to a double, this comes to
      // 123456789.01234569.
      {"a long duration keeps its nanoseconds", 123'456'789'012'345'678, 123456789.01234567},
      {"below zero, toward zero", -1'500'000'000, -1.0 + -0.5},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    EXPECT_EQ(Summary::secondsOf(row.nanoseconds), row.want);
  }
}

TEST_F(SummaryTest, quantileRangeIsChecked) {
  struct Row {
    std::vector<double> quantiles;
    const char* want;
  };
  const Row rows[] = {
      {{1.5}, "BUG: quantile must be in the range [0..1]; got 1.5"},
      {{-0.1}, "BUG: quantile must be in the range [0..1]; got -0.1"},
      {{0.5, 1.5, -0.1}, "BUG: quantile must be in the range [0..1]; got 1.5"},
      {{1e-7, 1.0000001}, "BUG: quantile must be in the range [0..1]; got 1.0000001"},
      {{0.5, std::nan("")}, "BUG: quantile must be in the range [0..1]; got NaN"},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.want);
    try {
      registry_.createSummary("range", kWindow, row.quantiles);
      ADD_FAILURE() << "no DefinitionError";
    } catch (const DefinitionError& e) {
      EXPECT_STREQ(e.what(), row.want);
    }
  }
  // Nothing of a refused summary was registered; 0 and 1 are accepted under the same name.
  Summary& s = registry_.createSummary("range", kWindow, {0, 1});
  s.record(4);
  s.record(-2);
  EXPECT_EQ(write(),
            "range{quantile=\"0\"} -2\n"
            "range{quantile=\"1\"} 4\n"
            "range_sum 2\n"
            "range_count 2\n");
}

// Threads keep values pending; one that ends leaves them for the next reader, and the next owner
// of its slot goes on from there. Each thread here records part of a buffer and then more than
// one, and the rotation in between must carry what was pending into both stores first.
TEST_F(SummaryTest, valuesOfEndedThreadsAreKeptAndShownOnce) {
  Summary& s = registry_.createSummary("ended", kWindow, {0, 1});
  Counter& c = registry_.ensureCounter("ended_total");
  const int counts[] = {3, static_cast<int>(Summary::kPendingValues) * 2 + 5, 1};
  int recorded = 0;
  for (const int n : counts) {
    std::thread([&] {
      for (int i = 0; i < n; ++i) {
        s.record(++recorded);
        c.increment();
      }
    }).join();
    if (n == 3) table_.rotateWindow(kWindow);  // the next store must have the first three too
  }
  table_.rotateWindow(kWindow);  // the current store now holds all but the first three
  const int64_t sum = int64_t{recorded} * (recorded + 1) / 2;
  EXPECT_EQ(write(),
            "ended{quantile=\"0\"} 4\n"
            "ended{quantile=\"1\"} " +
                std::to_string(recorded) +
                "\n"
                "ended_sum " +
                std::to_string(sum) +
                "\n"
                "ended_count " +
                std::to_string(recorded) +
                "\n"
                "ended_total " +
                std::to_string(recorded) + "\n");
}

TEST_F(SummaryTest, oneRotationTaskPerDistinctWindow) {
  registry_.createSummary("a", seconds(10), {});
  registry_.createSummary("b", seconds(20), {});
  registry_.createSummary("c", seconds(10), {});
  registry_.createSummary("zero", nanoseconds(0), {});
  registry_.createSummary("negative", nanoseconds(-4), {});
  EXPECT_EQ(started_, (std::vector<nanoseconds>{seconds(10), seconds(20)}));
}

// A registry leaves the table when it goes, so later rotations do not touch freed summaries
// (ASan reports it if they do).
TEST_F(SummaryTest, destroyedRegistryLeavesTheTable) {
  {
    MetricRegistry gone(table_);
    gone.createSummary("gone", kWindow, {0.5}).record(1);
  }
  Summary& kept = registry_.createSummary("kept", kWindow, {0.5});
  kept.record(7);
  table_.rotateWindow(kWindow);
  table_.rotateWindow(kWindow);
  kept.refreshQuantiles();
  EXPECT_TRUE(std::isnan(kept.quantileValue(0)));
}

// Starting a window's rotation task can fail (no thread to be had). The summary that asked is then
// not kept, and the next summary of that window starts the task: no summary is left in a window
// that never rotates.
TEST(SummaryRotationStart, aTaskThatCannotStartIsTriedAgain) {
  testing::MetadataSwitchScope metadata{false};
  int attempts = 0;
  std::vector<nanoseconds> started;
  RotationTable table([&](RotationTable&, nanoseconds w) {
    if (attempts++ % 2 == 0) throw std::system_error(EAGAIN, std::generic_category(), "no thread");
    started.push_back(w);
  });
  MetricRegistry registry(table);

  // A summary of its own: refused, and its name is free again.
  EXPECT_THROW(registry.createSummary("own_seconds", kWindow, {0.5}), std::system_error);
  base::StringSink none;
  registry.writeRegistry(none);
  EXPECT_EQ(none.text(), "");
  Summary& own = registry.createSummary("own_seconds", kWindow, {0.5});
  EXPECT_EQ(started, (std::vector<nanoseconds>{kWindow}));

  // A series of a summary family: not made, and the family is as it was.
  auto& family = registry.summaryFamily("job_seconds", "", {"queue"}, seconds(30), {0.5});
  EXPECT_THROW(family.withLabels({"fast"}), std::system_error);
  EXPECT_EQ(family.seriesCount(), 0U);
  Summary& fast = family.withLabels({"fast"});
  EXPECT_EQ(family.seriesCount(), 1U);
  EXPECT_EQ(started, (std::vector<nanoseconds>{kWindow, seconds(30)}));

  // Both rotate: two passes without records empty their windows.
  own.record(1);
  fast.record(1);
  for (const nanoseconds w : {kWindow, nanoseconds(seconds(30))}) {
    table.rotateWindow(w);
    table.rotateWindow(w);
  }
  for (Summary* s : {&own, &fast}) {
    s->refreshQuantiles();
    EXPECT_TRUE(std::isnan(s->quantileValue(0)));
  }
}

}  // namespace
}  // namespace metrics
