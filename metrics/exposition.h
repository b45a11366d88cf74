#pragma once
// The whole exposition: every registered registry, then (when asked for) the runtime and process
// statistics blocks; and the default registry that holds the service's own metrics.
//
// Safe from any thread; concurrent scrapes each write their own sink.

namespace base {
class TextSink;
}

namespace metrics {

class MetricRegistry;
class RuntimeStatsBlock;

// The process-wide registry of the service's metrics: created and registered on the first call,
// never destroyed.
MetricRegistry& defaultRegistry();

// Adds `registry` to the registries that writeExposition writes, after those already there.
// It must live for as long as expositions are written.
void registerRegistry(MetricRegistry& registry);

// Writes each registered registry, in registration order, to `out`; then, if withProcessBlocks,
// the runtime block and the process block, as the service's scrape does. Without them it is the
// registries alone, as a program with a MetricsEndpoint and the tests whose expected text must
// not depend on the machine write it. Never fails: the sink drops what it cannot deliver.
void writeExposition(base::TextSink& out, bool withProcessBlocks);

// A test seam, for the build with the routes that fail on purpose: the exposition with both
// blocks, `runtime` written in place of the service's runtime block. What `runtime` throws
// leaves in `out` what was written before it, and ends the call there.
namespace testing {
void writeExposition(base::TextSink& out, const RuntimeStatsBlock& runtime);
}  // namespace testing

}  // namespace metrics
