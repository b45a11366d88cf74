#include "metrics/sample_store.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <limits>
#include <vector>

#include "metrics/sample_store_test_util.h"

namespace metrics {
namespace {

constexpr double kNaN = std::numeric_limits<double>::quiet_NaN();

std::vector<double> quantilesOf(SampleStore& store, const std::vector<double>& ps) {
  std::vector<double> values(ps.size());
  store.computeQuantiles(ps, values);
  return values;
}

// NaN-aware equality for expected quantile values.
void expectSame(const std::vector<double>& got, const std::vector<double>& want) {
  ASSERT_EQ(got.size(), want.size());
  for (size_t i = 0; i < got.size(); ++i) {
    SCOPED_TRACE(i);
    if (std::isnan(want[i])) {
      EXPECT_TRUE(std::isnan(got[i])) << got[i];
    } else {
      EXPECT_EQ(got[i], want[i]);
    }
  }
}

TEST(SampleStore, quantilesPickSortedSamplesWithoutInterpolation) {
  struct Row {
    const char* name;
    std::vector<double> values;
    std::vector<double> ps;
    std::vector<double> want;
  };
  const Row rows[] = {
      {"three samples",
       {0.0012, 0.0005, 0.002},
       {0.5, 0.9, 0.97, 0.99, 1},
       {0.0012, 0.002, 0.002, 0.002, 0.002}},
      {"four samples take the upper middle", {4, 1, 3, 2}, {0.5, 0.25, 0.01}, {3, 2, 1}},
      {"extremes come from minimum and maximum", {5, -2, 9}, {0, -1, 1, 2}, {-2, -2, 9, 9}},
      {"one sample", {7}, {0, 0.5, 1}, {7, 7, 7}},
      {"empty store is NaN for every quantile", {}, {0, 0.5, 1}, {kNaN, kNaN, kNaN}},
      {"NaN quantile", {1, 2}, {kNaN}, {kNaN}},
      {"NaN samples sort first and miss the extremes",
       {kNaN, 3, 1, 2},
       {0.01, 0.5, 0, 1},
       {kNaN, 2, 1, 3}},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    SampleStore store;
    for (const double v : row.values) store.add(v);
    expectSame(quantilesOf(store, row.ps), row.want);
    // Computing sorts a copy: the kept samples stay in the order they were placed.
    EXPECT_TRUE(std::equal(
        row.values.begin(), row.values.end(), store.samples().begin(), store.samples().end(),
        [](double a, double b) { return a == b || (std::isnan(a) && std::isnan(b)); }));
  }
}

// The ranks are selected, not sorted: every quantile, in any order and repeated, must still give
// the value a full ascending sort (NaN first) gives at that index.
TEST(SampleStore, selectedRanksMatchAFullSort) {
  uint64_t state = 12345;
  auto next = [&] {
    state = state * 6364136223846793005ULL + 1442695040888963407ULL;
    return static_cast<uint32_t>(state >> 33);
  };
  const std::vector<double> ps = {0.99, 0.5, 0.001, 0.5, 0.9, 0.97, 0.25, 0.75, 0.01, 0.999};
  for (const size_t n : {1u, 2u, 3u, 4u, 17u, 999u, 1000u, 5000u}) {
    for (const bool withNaN : {false, true}) {
      SCOPED_TRACE(testing::Message() << "n=" << n << " nan=" << withNaN);
      SampleStore store;
      for (size_t i = 0; i < n; ++i) {
        // Few distinct values, so ties are common.
        store.add(withNaN && next() % 7 == 0 ? kNaN : static_cast<double>(next() % 50));
      }
      std::vector<double> sorted(store.samples().begin(), store.samples().end());
      const auto numbers =
          std::partition(sorted.begin(), sorted.end(), [](double x) { return std::isnan(x); });
      std::sort(numbers, sorted.end());
      const std::vector<double> got = quantilesOf(store, ps);
      for (size_t k = 0; k < ps.size(); ++k) {
        auto i = static_cast<size_t>(ps[k] * static_cast<double>(sorted.size() - 1) + 0.5);
        if (i >= sorted.size()) i = sorted.size() - 1;
        if (std::isnan(sorted[i])) {
          EXPECT_TRUE(std::isnan(got[k])) << "p=" << ps[k];
        } else {
          EXPECT_EQ(got[k], sorted[i]) << "p=" << ps[k];
        }
      }
    }
  }
}

TEST(SampleStore, keepsExtremesAfterEviction) {
  SampleStore store;
  for (int i = 0; i < 5000; ++i) {
    double v = 100 + (i * 7919) % 5000;
    if (i == 1234) v = 1e9;
    if (i == 4321) v = -5;
    store.add(v);
  }
  EXPECT_EQ(store.offered(), 5000u);
  EXPECT_EQ(store.samples().size(), SampleStore::kMaxSamples);
  EXPECT_EQ(store.maximum(), 1e9);
  EXPECT_EQ(store.minimum(), -5);
  expectSame(quantilesOf(store, {0, 1}), {-5, 1e9});
}

// A fixed generator start makes the kept samples a function of the values alone.
TEST(SampleStore, resetRestartsTheSameSelection) {
  SampleStore a;
  SampleStore b;
  for (int i = 0; i < 3000; ++i) {
    a.add(i);
    b.add(-1);  // different history before the reset
  }
  const std::vector<double> first(a.samples().begin(), a.samples().end());
  a.reset();
  b.reset();
  EXPECT_TRUE(a.samples().empty());
  EXPECT_EQ(a.offered(), 0u);
  EXPECT_EQ(a.maximum(), -std::numeric_limits<double>::infinity());
  EXPECT_EQ(a.minimum(), std::numeric_limits<double>::infinity());
  for (int i = 0; i < 3000; ++i) {
    a.add(i);
    b.add(i);
  }
  EXPECT_EQ(std::vector<double>(a.samples().begin(), a.samples().end()), first);
  EXPECT_EQ(std::vector<double>(b.samples().begin(), b.samples().end()), first);
}

// Values 0..99999 in order: a uniform reservoir holds about 100 from each tenth of the range.
// A biased slot choice (only early values kept, or only late ones) fails this.
TEST(SampleStore, reservoirIsSpreadOverAllValuesOffered) {
  SampleStore store;
  constexpr int kValues = 100000;
  for (int i = 0; i < kValues; ++i) store.add(i);
  int perTenth[10] = {};
  for (const double v : store.samples()) ++perTenth[static_cast<int>(v) / (kValues / 10)];
  for (int t = 0; t < 10; ++t) {
    SCOPED_TRACE(t);
    EXPECT_GT(perTenth[t], 55);
    EXPECT_LT(perTenth[t], 145);
  }
  const std::vector<double> median = quantilesOf(store, {0.5});
  EXPECT_NEAR(median[0], kValues / 2.0, kValues * 0.05);
}

// Runs of every length (one value, a few, more than a whole reservoir), resets in between, and
// two stores at different distances from their reset, as a summary's two stores are.
TEST(SampleStore, runsKeepExactlyWhatValueByValueDrawingKeeps) {
  SampleStore stores[2];
  DirectReservoir direct[2];
  uint64_t state = 99;
  auto next = [&] {
    state = state * 6364136223846793005ULL + 1442695040888963407ULL;
    return static_cast<uint32_t>(state >> 33);
  };
  std::vector<double> run;
  int value = 0;
  for (int round = 0; round < 2000; ++round) {
    const size_t length = next() % 7 == 0 ? 1 + next() % 1500 : 1 + next() % 40;
    run.clear();
    for (size_t k = 0; k < length; ++k) run.push_back(next() % 97 == 0 ? kNaN : ++value);
    for (int s = 0; s < 2; ++s) {
      if (length == 1) {
        stores[s].add(run[0]);
      } else {
        stores[s].addAll(run);
      }
      for (const double v : run) direct[s].add(v);
    }
    if (round % 500 == 250) {  // one store restarts, as at a rotation
      stores[round % 1000 == 250 ? 0 : 1].reset();
      direct[round % 1000 == 250 ? 0 : 1].reset();
    }
  }
  for (int s = 0; s < 2; ++s) {
    SCOPED_TRACE(s);
    const std::vector<double> got(stores[s].samples().begin(), stores[s].samples().end());
    ASSERT_EQ(got.size(), direct[s].samples().size());
    for (size_t k = 0; k < got.size(); ++k) {
      const double want = direct[s].samples()[k];
      ASSERT_TRUE(got[k] == want || (std::isnan(got[k]) && std::isnan(want))) << "place " << k;
    }
  }
}

}  // namespace
}  // namespace metrics
