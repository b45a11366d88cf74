#include "cmd/service.h"

#include <unistd.h>

#include <string>

#include "base/log.h"
#include "base/thread.h"
#include "cmd/handlers.h"
#include "cmd/service_metrics.h"
#include "cmd/signal_watch.h"
#include "metrics/definition_error.h"
#include "metrics/exposition.h"
#include "metrics/lines.h"
#include "metrics/process_block.h"
#include "metrics/runtime_block.h"

namespace cmd {

void runService(void (*addRoutes)(server::Router&)) {
  try {
    metrics::initRuntimeStats();
    metrics::initProcessStats();
    metrics::defaultRegistry();
    defineServiceMetrics();
  } catch (const metrics::DefinitionError& e) {
    const std::string line = std::string(e.what()) + "\n";
    (void)!::write(STDERR_FILENO, line.data(), line.size());
    ::_exit(2);
  }

  metrics::MetadataSwitch::set(true);
  registerRoutes(server::defaultRouter());
  if (addRoutes != nullptr) addRoutes(server::defaultRouter());

  // Held before the listener starts: the main thread is the only one that can take either
  // signal, and one that arrived after the first answers but before the watch would otherwise
  // end the process by its default action.
  holdTerminationSignals();
  base::startThread([] { base::logFatal(server::listenAndServe(":8080")); });

  waitForTerminationSignal();
  // Nothing is drained, closed or logged: in-flight requests end with the process.
  ::_exit(0);
}

}  // namespace cmd
