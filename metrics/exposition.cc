#include "metrics/exposition.h"

#include <vector>

#include "base/mutex.h"
#include "metrics/process_block.h"
#include "metrics/registry.h"
#include "metrics/runtime_block.h"

namespace metrics {
namespace {

// The registered registries. No other lock is ever taken while this one is held.
struct Registered {
  base::Mutex mu;
  std::vector<MetricRegistry*> list GUARDED_BY(mu);
};

Registered& registered() {
  static auto* r = new Registered;
  return *r;
}

void writeRegistries(base::TextSink& out) {
  // This thread's copy of the list, reused so that a warm scrape does not allocate for it.
  static thread_local std::vector<MetricRegistry*> registries;
  {
    Registered& r = registered();
    base::MutexLock lock(r.mu);
    registries.assign(r.list.begin(), r.list.end());
  }
  for (MetricRegistry* registry : registries) registry->writeRegistry(out);
}

}  // namespace

MetricRegistry& defaultRegistry() {
  static MetricRegistry* registry = [] {
    auto* r = new MetricRegistry;
    registerRegistry(*r);
    return r;
  }();
  return *registry;
}

void registerRegistry(MetricRegistry& registry) {
  Registered& r = registered();
  base::MutexLock lock(r.mu);
  r.list.push_back(&registry);
}

void writeExposition(base::TextSink& out, bool withProcessBlocks) {
  writeRegistries(out);
  if (!withProcessBlocks) return;

  writeRuntimeStatsBlock(out);
  writeProcessStatsBlock(out);
}

namespace testing {

void writeExposition(base::TextSink& out, const RuntimeStatsBlock& runtime) {
  writeRegistries(out);
  runtime.write(out);
  writeProcessStatsBlock(out);
}

}  // namespace testing

}  // namespace metrics
