// The scrape endpoint as a scraper meets it, on an ephemeral loopback port: the exposition of the
// registered registries on "/metrics", nothing on other paths, and the failures its owner sees.

#include "server/metrics_endpoint.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <stdexcept>
#include <string>

#include "base/log_test_util.h"
#include "base/text_sink.h"
#include "metrics/collector.h"
#include "metrics/counter.h"
#include "metrics/exposition.h"
#include "metrics/family.h"
#include "metrics/registry.h"
#include "server/wire_test_util.h"

namespace server {
namespace {

using testing::Client;

TEST(MetricsEndpoint, answersTheExpositionOfTheRegistries) {
  metrics::Counter& scrapes = metrics::defaultRegistry().ensureCounter("endpoint_scrapes_total");
  MetricsEndpoint endpoint;
  ASSERT_EQ(endpoint.start("127.0.0.1:0"), "");
  ASSERT_GT(endpoint.port(), 0);

  Client client(endpoint.port());
  ASSERT_TRUE(client.isConnected());
  for (int round = 1; round <= 2; ++round) {  // a fresh text each time, on one connection
    SCOPED_TRACE(round);
    scrapes.increment();
    base::StringSink expected;
    metrics::writeExposition(expected, /*withProcessBlocks=*/false);
    ASSERT_NE(expected.text().find("endpoint_scrapes_total " + std::to_string(round) + "\n"),
              std::string::npos);

    ASSERT_TRUE(client.send("GET /metrics HTTP/1.1\r\nHost: x\r\n\r\n"));
    const auto response = client.read();
    ASSERT_TRUE(response.has_value());
    EXPECT_EQ(response->statusLine, "HTTP/1.1 200 OK");
    EXPECT_EQ(response->body, expected.text());
  }
}

// The switch is off at process start and nothing here turns it on: the endpoint must, or a
// scraper takes the program's families as untyped.
TEST(MetricsEndpoint, writesMetadataLinesWithoutTheProgramAskingForThem) {
  auto* registry = new metrics::MetricRegistry;  // registered last: its text ends the answer
  metrics::registerRegistry(*registry);
  registry->counterFamily("endpoint_jobs_total", "Jobs done.", {"queue"})
      .withLabels({"fast"})
      .increment();
  MetricsEndpoint endpoint;
  ASSERT_EQ(endpoint.start("127.0.0.1:0"), "");

  Client client(endpoint.port());
  ASSERT_TRUE(client.send("GET /metrics HTTP/1.1\r\nHost: x\r\n\r\n"));
  const auto response = client.read();
  ASSERT_TRUE(response.has_value());
  const std::string expected =
      "# HELP endpoint_jobs_total Jobs done.\n"
      "# TYPE endpoint_jobs_total counter\n"
      "endpoint_jobs_total{queue=\"fast\"} 1\n";
  const std::string& body = response->body;
  EXPECT_EQ(body.substr(body.size() - std::min(body.size(), expected.size())), expected)
      << "the whole answer:\n"
      << body;
}

TEST(MetricsEndpoint, answersOtherPathsNotFound) {
  MetricsEndpoint endpoint;
  ASSERT_EQ(endpoint.start("127.0.0.1:0"), "");
  for (const char* path : {"/", "/hello", "/metrics/x"}) {
    SCOPED_TRACE(path);
    Client client(endpoint.port());
    ASSERT_TRUE(client.send(std::string("GET ") + path + " HTTP/1.1\r\nHost: x\r\n\r\n"));
    const auto response = client.read();
    ASSERT_TRUE(response.has_value());
    EXPECT_EQ(response->statusLine, "HTTP/1.1 404 Not Found");
  }
}

TEST(MetricsEndpoint, reportsWhatKeepsItFromStarting) {
  MetricsEndpoint first;
  ASSERT_EQ(first.start("127.0.0.1:0"), "");
  EXPECT_EQ(first.start("127.0.0.1:0"), "metrics endpoint: already started");

  MetricsEndpoint second;
  const std::string taken = "127.0.0.1:" + std::to_string(first.port());
  EXPECT_EQ(second.start(taken), "listen tcp " + taken + ": bind: address already in use");
  EXPECT_EQ(second.port(), 0);
  second.stop();  // never started: nothing to stop, and no failure
}

// Writes nothing, or throws while `failing` is set.
class FailingCollector final : public metrics::Collector {
 public:
  void collect(base::TextSink&) const override {
    if (failing.load()) throw std::runtime_error("collector broke");
  }
  std::atomic<bool> failing{false};
};

TEST(MetricsEndpoint, failsTheScrapeVisiblyWhenTheExpositionFails) {
  auto* collector = new FailingCollector;  // the registry keeps it for the process's life
  metrics::defaultRegistry().addCollector(*collector);
  MetricsEndpoint endpoint;
  ASSERT_EQ(endpoint.start("127.0.0.1:0"), "");
  base::testing::LogCapture log;

  collector->failing = true;
  Client broken(endpoint.port());
  ASSERT_TRUE(broken.send("GET /metrics HTTP/1.1\r\nHost: x\r\n\r\n"));
  EXPECT_FALSE(broken.read().has_value()) << "a failed exposition must not read as a whole answer";
  const std::string line = log.nextLine(std::chrono::seconds(5));
  EXPECT_EQ(line.substr(std::min(line.size(), base::testing::LogCapture::kPrefixSize)),
            "metrics endpoint: the exposition failed: collector broke");

  collector->failing = false;  // the endpoint serves on
  Client client(endpoint.port());
  ASSERT_TRUE(client.send("GET /metrics HTTP/1.1\r\nHost: x\r\n\r\n"));
  const auto response = client.read();
  ASSERT_TRUE(response.has_value());
  EXPECT_EQ(response->statusLine, "HTTP/1.1 200 OK");
}

TEST(MetricsEndpoint, stopsServingWhenStopped) {
  MetricsEndpoint endpoint;
  ASSERT_EQ(endpoint.start("127.0.0.1:0"), "");
  const int port = endpoint.port();
  Client open(port);
  ASSERT_TRUE(open.isConnected());
  endpoint.stop();
  EXPECT_TRUE(open.closedByServer());
  EXPECT_FALSE(Client(port).isConnected());  // the listening socket is gone
  endpoint.stop();
}

}  // namespace
}  // namespace server
