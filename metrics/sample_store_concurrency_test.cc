#include <gtest/gtest.h>

#include <atomic>
#include <cmath>
#include <cstdint>
#include <thread>
#include <vector>

#include "metrics/sample_store.h"
#include "metrics/sample_store_test_util.h"

namespace metrics {
namespace {

// Stores on several threads go further than any store went before at the same moment, so that
// they draw the shared table of kept places side by side, some of them getting ahead through
// prepareFor() as a summary does; one store restarts halfway, as at a rotation, and follows the
// others' places. Each store must keep exactly what drawing value by value keeps.
TEST(SampleStoreConcurrency, storesDrawingTheTableTogetherKeepWhatDirectDrawingKeeps) {
  constexpr int kThreads = 4;
  constexpr uint64_t kValuesPerThread = 1'500'000;
  std::atomic<int> ready{0};
  std::vector<std::vector<double>> got(kThreads), want(kThreads);
  std::vector<uint64_t> offered(kThreads);
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t) {
    threads.emplace_back([&, t] {
      SampleStore store;
      DirectReservoir direct;
      uint64_t state = 7 + static_cast<uint64_t>(t);
      auto next = [&state] {
        state = state * 6364136223846793005ULL + 1442695040888963407ULL;
        return static_cast<uint32_t>(state >> 33);
      };
      std::vector<double> run;
      ready.fetch_add(1);
      while (ready.load() < kThreads) std::this_thread::yield();
      for (uint64_t value = 0; value < kValuesPerThread;) {
        const size_t length = next() % 5 == 0 ? 1 + next() % 3000 : 1 + next() % 60;
        run.clear();
        for (size_t k = 0; k < length; ++k) run.push_back(static_cast<double>(t) * 1e9 + ++value);
        if (t % 2 == 1) SampleStore::prepareFor(store.offered() + run.size() + 20000);
        store.addAll(run);
        for (const double v : run) direct.add(v);
        if (t == 0 && value >= kValuesPerThread / 2 && value - length < kValuesPerThread / 2) {
          store.reset();
          direct.reset();
        }
      }
      got[t].assign(store.samples().begin(), store.samples().end());
      want[t] = direct.samples();
      offered[t] = store.offered();
    });
  }
  for (std::thread& th : threads) th.join();
  for (int t = 0; t < kThreads; ++t) {
    SCOPED_TRACE(t);
    EXPECT_GT(offered[t], t == 0 ? kValuesPerThread / 3 : kValuesPerThread - 1);
    ASSERT_EQ(got[t].size(), want[t].size());
    for (size_t k = 0; k < got[t].size(); ++k) ASSERT_EQ(got[t][k], want[t][k]) << "place " << k;
  }
}

}  // namespace
}  // namespace metrics
