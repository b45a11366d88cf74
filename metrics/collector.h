#pragma once
// Collector: lines a registry writes after its own metrics, made afresh on every write: the
// runtime statistics block and the process statistics block, for a program that adds them to its
// own registry (MetricRegistry::addCollector). The service does not: writeExposition writes its
// blocks itself, after every registry.
//
// A collector writes whole families, metadata lines included (while the MetadataSwitch is on),
// and is called from any thread that writes its registry, also by several at once.

namespace base {
class TextSink;
}

namespace metrics {

class Collector {
 public:
  Collector() = default;
  Collector(const Collector&) = delete;
  Collector& operator=(const Collector&) = delete;
  virtual ~Collector() = default;

  // Writes the collector's lines to `out`. Safe from any thread. May throw; the registry's write
  // then ends with it, and nothing of that registry reaches its sink.
  virtual void collect(base::TextSink& out) const = 0;
};

// The runtime statistics block (metrics/runtime_block.h): the cpp_* families this program's
// runtime can report. Process-wide, never destroyed. Throws RuntimeStatsError as the block does.
[[nodiscard]] const Collector& runtimeCollector();

// The process statistics block (metrics/process_block.h): the process_* families read from
// /proc/self and the control group's pressure files. Process-wide, never destroyed.
[[nodiscard]] const Collector& processCollector();

}  // namespace metrics
