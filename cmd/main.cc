// The service: counts and times requests to "/" and "/hello", and exposes its metrics with
// runtime and process statistics on "/metrics", on port 8080 until SIGINT or SIGTERM.

#include <unistd.h>

#include <cstdio>
#include <stdexcept>
#include <string>

#include "base/log.h"
#include "base/thread.h"
#include "cmd/handlers.h"
#include "cmd/middleware.h"
#include "cmd/service_metrics.h"
#include "cmd/signal_watch.h"
#include "metrics/definition_error.h"
#include "metrics/exposition.h"
#include "metrics/lines.h"
#include "metrics/process_stats.h"
#include "metrics/runtime_stats.h"
#include "server/http.h"

#ifdef SERVICE_TEST_ROUTES
namespace {

// Routes that fail on purpose, for the end-to-end tests of Recovery; never in the service itself.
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
}

}  // namespace
#endif

int main() {
  try {
    metrics::initRuntimeStats();
    metrics::initProcessStats();
    metrics::defaultRegistry();
    cmd::defineServiceMetrics();
  } catch (const metrics::DefinitionError& e) {
    const std::string line = std::string(e.what()) + "\n";
    (void)!::write(STDERR_FILENO, line.data(), line.size());
    ::_exit(2);
  }

  metrics::MetadataSwitch::set(true);
  cmd::registerRoutes(server::defaultRouter());
#ifdef SERVICE_TEST_ROUTES
  registerFailingRoutes(server::defaultRouter());
#endif

  base::startThread([] { base::logFatal(server::listenAndServe(":8080")); });

  cmd::waitForTerminationSignal();
  // Nothing is drained, closed or logged: in-flight requests end with the process.
  ::_exit(0);
}
