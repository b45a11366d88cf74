/*
 * Wraps the two statistics-block writers as Collector objects that keep no state, so one instance
 * of each serves concurrent writes.
 */
#include "metrics/collector.h"

#include "metrics/process_block.h"
#include "metrics/runtime_block.h"

namespace metrics {
namespace {

class RuntimeCollector final : public Collector {
 public:
  void collect(base::TextSink& out) const override { writeRuntimeStatsBlock(out); }
};

class ProcessCollector final : public Collector {
 public:
  void collect(base::TextSink& out) const override { writeProcessStatsBlock(out); }
};

}  // namespace

const Collector& runtimeCollector() {
  // Never deleted, so a registry written during static destruction can still call it.
  static const auto* collector = new RuntimeCollector;
  return *collector;
}

const Collector& processCollector() {
  static const auto* collector = new ProcessCollector;
  return *collector;
}

}  // namespace metrics
