#pragma once

// The service's two metrics. Both handles are set once at start-up, before the listener task
// starts, and only read afterwards; the default registry owns the objects.

namespace metrics {
class Counter;
class Summary;
}  // namespace metrics

namespace cmd {

// requests_total: every request to "/" and "/hello".
extern metrics::Counter* requestsTotal;
// requests_duration_seconds{path="/foobar/baz"}: how long their handlers took.
extern metrics::Summary* requestDuration;

// Defines both in the default registry; throws metrics::DefinitionError if it refuses a name.
void defineServiceMetrics();

}  // namespace cmd
