// A program that counts its jobs by queue, times them in a histogram and serves both, with the
// process statistics, on "/metrics" at the port its first argument names (8080 when none), until
// a signal ends it.

#include <chrono>
#include <cstdio>
#include <string>
#include <thread>

#include "metrics/collector.h"
#include "metrics/counter.h"
#include "metrics/exposition.h"
#include "metrics/family.h"
#include "metrics/histogram.h"
#include "metrics/registry.h"
#include "server/metrics_endpoint.h"

int main(int argc, char** argv) {
  metrics::MetricRegistry& registry = metrics::defaultRegistry();
  metrics::Counter& fastJobs =  // a series handle: taken once, kept
      registry.counterFamily("example_jobs_total", "Jobs done.", {"queue"}).withLabels({"fast"});
  metrics::Histogram& jobTime =
      registry.histogramFamily("example_job_seconds", "Time a job took.", {0.001, 0.01, 0.1, 1})
          .withLabels({});
  registry.addCollector(metrics::processCollector());

  server::MetricsEndpoint endpoint;
  const std::string port = argc > 1 ? argv[1] : "8080";
  if (std::string error = endpoint.start(":" + port); !error.empty()) {
    std::fprintf(stderr, "example: %s\n", error.c_str());
    return 1;
  }
  for (;;) {  // the program's own work
    const auto start = std::chrono::steady_clock::now();
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
    fastJobs.increment();
    jobTime.observe(
        std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count());
  }
}
