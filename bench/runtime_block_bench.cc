// What the runtime's own figures cost, each beside its reference in the same binary and run.
//
// BM_CountedNewDelete is one ::operator new(64) and sized ::operator delete through the counting
// replacements (base/allocation_counter.h); BM_AllocatorNewDelete is the same pair through the
// allocator's own operator new and delete, found behind ours with dlsym(RTLD_NEXT) (jemalloc's
// in the release tree, whose library is named in the label). Target: counted within 1.1x.
//
// BM_RuntimeBlockScrape writes the runtime statistics block (one interface reading with its
// allocator refresh) into a reused sink; BM_ProcessBlockScrape writes the process block the
// same way. Target: the runtime block costs no more than the process block.
//
// Run the pairs interleaved, repeated, and compare medians:
//   build/release/bench/runtime_block_bench --benchmark_repetitions=9
//     --benchmark_enable_random_interleaving=true --benchmark_report_aggregates_only=true
// (one command line)

#include <benchmark/benchmark.h>
#include <dlfcn.h>

#include <cstddef>
#include <new>
#include <string>

#include "base/text_sink.h"
#include "metrics/lines.h"
#include "metrics/process_block.h"
#include "metrics/runtime_block.h"

namespace {

constexpr std::size_t kSize = 64;

using NewFn = void* (*)(std::size_t);
using DeleteFn = void (*)(void*, std::size_t);

void BM_CountedNewDelete(benchmark::State& state) {
  for (auto _ : state) {
    void* p = ::operator new(kSize);
    benchmark::DoNotOptimize(p);
    ::operator delete(p, kSize);
  }
}
BENCHMARK(BM_CountedNewDelete);

void BM_AllocatorNewDelete(benchmark::State& state) {
  // The definitions that ours hide: the next ones in the lookup order after this binary.
  const auto next = reinterpret_cast<NewFn>(::dlsym(RTLD_NEXT, "_Znwm"));
  const auto drop = reinterpret_cast<DeleteFn>(::dlsym(RTLD_NEXT, "_ZdlPvm"));
  if (next == nullptr || drop == nullptr) {
    state.SkipWithError("no operator new behind this binary's");
    return;
  }
  Dl_info info{};
  if (::dladdr(reinterpret_cast<void*>(next), &info) != 0 && info.dli_fname != nullptr) {
    state.SetLabel(info.dli_fname);
  }
  for (auto _ : state) {
    void* p = next(kSize);
    benchmark::DoNotOptimize(p);
    drop(p, kSize);
  }
}
BENCHMARK(BM_AllocatorNewDelete);

void BM_RuntimeBlockScrape(benchmark::State& state) {
  metrics::initRuntimeStats();
  metrics::MetadataSwitch::set(true);
  base::StringSink sink;
  for (auto _ : state) {
    sink.clear();
    metrics::writeRuntimeStatsBlock(sink);
    benchmark::DoNotOptimize(sink.text().data());
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * sink.text().size()));
}
BENCHMARK(BM_RuntimeBlockScrape);

void BM_ProcessBlockScrape(benchmark::State& state) {
  metrics::initProcessStats();
  metrics::MetadataSwitch::set(true);
  base::StringSink sink;
  for (auto _ : state) {
    sink.clear();
    metrics::writeProcessStatsBlock(sink);
    benchmark::DoNotOptimize(sink.text().data());
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * sink.text().size()));
}
BENCHMARK(BM_ProcessBlockScrape);

}  // namespace

BENCHMARK_MAIN();
