// The scrape endpoint while the program records: scrapers on their own connections and threads
// that count and add series all run at once. Runs under TSan.

#include <gtest/gtest.h>

#include <atomic>
#include <string>
#include <thread>
#include <vector>

#include "metrics/counter.h"
#include "metrics/exposition.h"
#include "metrics/family.h"
#include "metrics/registry.h"
#include "server/metrics_endpoint.h"
#include "server/wire_test_util.h"

namespace server {
namespace {

TEST(MetricsEndpointConcurrency, scrapesWhileThreadsRecordAndAddSeries) {
  auto& jobs = metrics::defaultRegistry().counterFamily("endpoint_jobs_total", "Jobs.", {"worker"});
  MetricsEndpoint endpoint;
  ASSERT_EQ(endpoint.start("127.0.0.1:0"), "");

  constexpr int kRecorders = 3;
  constexpr long kMostCounts = 50'000'000;  // a bound, far beyond what the scrapes take
  constexpr int kScrapers = 2;
  constexpr int kScrapes = 15;
  std::atomic<int> failures{0};
  std::atomic<bool> scraped{false};
  long counted[kRecorders] = {};
  std::vector<std::thread> recorders;
  for (int r = 0; r < kRecorders; ++r) {
    // Each records until the scrapes are over, so that every scrape meets recording threads.
    recorders.emplace_back([&jobs, &scraped, &counted, r] {
      metrics::Counter& mine = jobs.withLabels({std::to_string(r)});
      long n = 0;
      while (n < kMostCounts && !scraped.load(std::memory_order_relaxed)) {
        mine.increment();
        ++n;
      }
      counted[r] = n;
    });
  }
  std::vector<std::thread> threads;
  for (int s = 0; s < kScrapers; ++s) {
    threads.emplace_back([&endpoint, &failures] {
      testing::Client client(endpoint.port());
      for (int i = 0; i < kScrapes; ++i) {
        if (!client.send("GET /metrics HTTP/1.1\r\nHost: x\r\n\r\n")) return failures.fetch_add(1);
        const auto response = client.read();
        if (!response.has_value() || response->statusLine != "HTTP/1.1 200 OK") {
          return failures.fetch_add(1);
        }
      }
      return 0;
    });
  }
  for (std::thread& t : threads) t.join();
  scraped.store(true, std::memory_order_relaxed);
  for (std::thread& t : recorders) t.join();
  EXPECT_EQ(failures.load(), 0);

  // Once the recorders are done, a scrape holds every count.
  testing::Client client(endpoint.port());
  ASSERT_TRUE(client.send("GET /metrics HTTP/1.1\r\nHost: x\r\n\r\n"));
  const auto response = client.read();
  ASSERT_TRUE(response.has_value());
  for (int r = 0; r < kRecorders; ++r) {
    const std::string line = "endpoint_jobs_total{worker=\"" + std::to_string(r) + "\"} " +
                             std::to_string(counted[r]) + "\n";
    EXPECT_NE(response->body.find(line), std::string::npos) << line << response->body;
  }
}

}  // namespace
}  // namespace server
