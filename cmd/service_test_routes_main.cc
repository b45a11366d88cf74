// The service with extra routes that fail on purpose, for the end-to-end tests of Recovery; the
// service itself never has them.

#include <stdexcept>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "base/runtime_stats.h"
#include "cmd/middleware.h"
#include "cmd/service.h"
#include "metrics/exposition.h"
#include "metrics/runtime_block.h"
#include "server/http.h"

namespace {

// The figure `name` as the process's own statistics interface reads it.
void readFromTheProcess(std::string_view name, base::StatValue& out) {
  base::RuntimeStats::Sample sample{name, {}};
  (void)base::runtimeStats().read({&sample, 1}, nullptr);
  out = std::move(sample.value);
}

// A runtime block over an interface that publishes every figure of the service's table: the
// lock-wait figure as `kind` with `bounds` and no counts, the others as the process reads them.
// Made at start-up, never destroyed.
const metrics::RuntimeStatsBlock& blockWithLockWaitAs(base::StatKind kind,
                                                      std::vector<double> bounds) {
  auto* stats = new base::RuntimeStats;
  for (const std::string_view name : {base::kSchedulingLatencyFigure, base::kMemoryLimitFigure}) {
    stats->publish(std::string(name),
                   name == base::kSchedulingLatencyFigure ? base::StatKind::kHistogram
                                                          : base::StatKind::kUint64,
                   [name](const base::AllocatorSnapshot*, base::StatValue& out) {
                     readFromTheProcess(name, out);
                   });
  }
  stats->publish(std::string(base::kLockWaitFigure), kind,
                 [bounds = std::move(bounds)](const base::AllocatorSnapshot*,
                                              base::StatValue& out) { out.bounds = bounds; });
  return *new metrics::RuntimeStatsBlock(*stats, metrics::kRuntimeFigures, {});
}

// The "/metrics" chain, Recovery around the whole exposition, with `runtime` as its runtime block.
server::RequestHandler exposition(const metrics::RuntimeStatsBlock& runtime) {
  return cmd::Recovery([&runtime](server::ResponseWriter& w, const server::Request&) {
    metrics::testing::writeExposition(w, runtime);
  });
}

void registerFailingRoutes(server::Router& router) {
  router.handle("/fail",
                cmd::Recovery(cmd::Metrics([](server::ResponseWriter&, const server::Request&) {
                  throw std::runtime_error("sample failure");
                })));
  router.handle("/fail-after-write",
                cmd::Recovery(cmd::Metrics([](server::ResponseWriter& w, const server::Request&) {
                  w.write("partial");
                  throw std::runtime_error("failed after writing");
                })));
  router.handle("/fail-empty",
                cmd::Recovery(cmd::Metrics([](server::ResponseWriter&, const server::Request&) {
                  throw std::runtime_error("");
                })));
  // Scrapes whose runtime block fails at its lock-wait figure, after the registries and the
  // scheduling histogram are written.
  router.handle("/metrics-kindless", exposition(blockWithLockWaitAs(base::StatKind::kNone, {})));
  router.handle("/metrics-misshapen",
                exposition(blockWithLockWaitAs(base::StatKind::kHistogram, {0, 1})));
}

}  // namespace

int main() {
  cmd::runService(registerFailingRoutes);
}
