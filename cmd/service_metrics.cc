/*
 * Binds two global handles to metrics in the default registry; both are null until
 * defineServiceMetrics runs, so it must precede any recording.
 */
#include "cmd/service_metrics.h"

#include "metrics/exposition.h"
#include "metrics/registry.h"

namespace cmd {

metrics::Counter* requestsTotal = nullptr;
metrics::Summary* requestDuration = nullptr;

void defineServiceMetrics() {
  metrics::MetricRegistry& registry = metrics::defaultRegistry();
  requestsTotal = &registry.ensureCounter("requests_total");
  // If this throws, requestsTotal is already set but requestDuration keeps its old value.
  requestDuration = &registry.createSummary("requests_duration_seconds{path=\"/foobar/baz\"}");
}

}  // namespace cmd
