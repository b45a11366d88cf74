// The same work on this project's metrics library ("Ours") and on Debian's prometheus-cpp-dev
// ("Theirs"), in one binary and one run, so that every figure has its reference beside it:
//   Counter*        one increment, on 1 thread and on 4 threads sharing one counter
//   Histogram*      one observation into 11 fixed buckets, on 1 and on 4 threads sharing one
//   Summary*        one observation with the service's quantiles (0.5, 0.9, 0.97, 0.99, 1; on
//                   their side with error targets 0.05, 0.01, 0.005, 0.001, 0.001) and a
//                   5-minute window, 100,000 values held before timing, on 1 and on 4 threads
//   Exposition*     100 counters and 10 summaries of 10,000 values each, written into a string:
//                   idle, and with one value recorded into each summary before each write
//   SummaryMemory*  allocated and resident bytes per summary series after 100,000 values
//   CounterFamilyMemory*  resident bytes per counter series in a labelled family (counterFamily
//                   and withLabels on our side), 10,000 series, 4 recording threads
//   CounterNamedMemory*   the same with our series made by ensureCounter, the label inside the
//                   name (the service's kind); their side is their family again
// The memory cases run once each and report their figures as counters (the allocator's
// allocated bytes and the process's resident bytes before and after making and filling the
// series, divided by the series); run them in an invocation of their own, as bench/side_by_side
// does, since what earlier cases left behind moves both.
//
// With threads:4 and real time, the time shown is the wall time divided by the iterations of all
// four threads. bench/side_by_side runs the cases pinned (one core, or four), in interleaved
// repetitions, and prints the ratios.

#include <benchmark/benchmark.h>
#include <malloc.h>
#include <prometheus/counter.h>
#include <prometheus/family.h>
#include <prometheus/histogram.h>
#include <prometheus/registry.h>
#include <prometheus/summary.h>
#include <prometheus/text_serializer.h>
#include <unistd.h>

#include <array>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <memory>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include "base/allocator_stats.h"
#include "base/text_sink.h"
#include "metrics/counter.h"
#include "metrics/family.h"
#include "metrics/histogram.h"
#include "metrics/lines.h"
#include "metrics/registry.h"
#include "metrics/summary.h"

namespace {

constexpr int kHeldValues = 100'000;
constexpr int kExpositionCounters = 100;
constexpr int kExpositionSummaries = 10;
constexpr int kExpositionValues = 10'000;
constexpr int kMemorySeries = 10;
constexpr int kCounterSeries = 10'000;
constexpr int kCounterThreads = 4;

// Durations-like values, the same for both libraries, cycled through.
const std::array<double, 4096>& durations() {
  static const auto* values = [] {
    auto* v = new std::array<double, 4096>;
    std::mt19937_64 rng(1);
    std::uniform_real_distribution<double> seconds(0.0001, 0.01);
    for (double& x : *v) x = seconds(rng);
    return v;
  }();
  return *values;
}
double duration(uint64_t i) {
  return durations()[i & 4095];
}

const prometheus::Summary::Quantiles& theirQuantiles() {
  static const auto* quantiles = new prometheus::Summary::Quantiles{
      {0.5, 0.05}, {0.9, 0.01}, {0.97, 0.005}, {0.99, 0.001}, {1, 0.001}};
  return *quantiles;
}
constexpr std::chrono::minutes kTheirWindow{5};

prometheus::Summary& addTheirSummary(prometheus::Registry& registry, const std::string& name) {
  return prometheus::BuildSummary().Name(name).Help("").Register(registry).Add({}, theirQuantiles(),
                                                                               kTheirWindow);
}

// --- Counter increment ---

void BM_CounterIncrement_Ours(benchmark::State& state) {
  static auto* registry = new metrics::MetricRegistry;
  static metrics::Counter& counter = registry->ensureCounter("increments_total");
  for (auto _ : state) {
    counter.increment();
    benchmark::ClobberMemory();
  }
}
BENCHMARK(BM_CounterIncrement_Ours);
BENCHMARK(BM_CounterIncrement_Ours)->Threads(4)->UseRealTime();

void BM_CounterIncrement_Theirs(benchmark::State& state) {
  static auto* registry = new prometheus::Registry;
  static prometheus::Counter& counter =
      prometheus::BuildCounter().Name("increments_total").Help("").Register(*registry).Add({});
  for (auto _ : state) {
    counter.Increment();
    benchmark::ClobberMemory();
  }
}
BENCHMARK(BM_CounterIncrement_Theirs);
BENCHMARK(BM_CounterIncrement_Theirs)->Threads(4)->UseRealTime();

// --- Histogram observation ---

const std::vector<double>& bucketBounds() {
  static const auto* bounds =
      new std::vector<double>{0.005, 0.01, 0.025, 0.05, 0.1, 0.25, 0.5, 1, 2.5, 5, 10};
  return *bounds;
}

void BM_HistogramObserve_Ours(benchmark::State& state) {
  static auto* registry = new metrics::MetricRegistry;
  static metrics::Histogram& histogram =
      registry->histogramFamily("observed_seconds", "", bucketBounds()).withLabels({});
  uint64_t i = static_cast<uint64_t>(state.thread_index()) * 1024;
  for (auto _ : state) histogram.observe(duration(++i));
}
BENCHMARK(BM_HistogramObserve_Ours);
BENCHMARK(BM_HistogramObserve_Ours)->Threads(4)->UseRealTime();

void BM_HistogramObserve_Theirs(benchmark::State& state) {
  static auto* registry = new prometheus::Registry;
  static prometheus::Histogram& histogram = prometheus::BuildHistogram()
                                                .Name("observed_seconds")
                                                .Help("")
                                                .Register(*registry)
                                                .Add({}, bucketBounds());
  uint64_t i = static_cast<uint64_t>(state.thread_index()) * 1024;
  for (auto _ : state) histogram.Observe(duration(++i));
}
BENCHMARK(BM_HistogramObserve_Theirs);
BENCHMARK(BM_HistogramObserve_Theirs)->Threads(4)->UseRealTime();

// --- Summary observation, 100,000 values held first ---

metrics::Summary& ourObservedSummary() {
  static metrics::Summary* summary = [] {
    auto* registry = new metrics::MetricRegistry;
    metrics::Summary* s = &registry->createSummary(R"(observed_seconds{path="/foobar/baz"})");
    for (int i = 0; i < kHeldValues; ++i) s->record(duration(i));
    return s;
  }();
  return *summary;
}

void BM_SummaryObserve_Ours(benchmark::State& state) {
  metrics::Summary& summary = ourObservedSummary();
  uint64_t i = static_cast<uint64_t>(state.thread_index()) * 1024;
  for (auto _ : state) summary.record(duration(++i));
}
BENCHMARK(BM_SummaryObserve_Ours);
BENCHMARK(BM_SummaryObserve_Ours)->Threads(4)->UseRealTime();

prometheus::Summary& theirObservedSummary() {
  static prometheus::Summary* summary = [] {
    auto* registry = new prometheus::Registry;
    prometheus::Summary* s = &addTheirSummary(*registry, "observed_seconds");
    for (int i = 0; i < kHeldValues; ++i) s->Observe(duration(i));
    return s;
  }();
  return *summary;
}

void BM_SummaryObserve_Theirs(benchmark::State& state) {
  prometheus::Summary& summary = theirObservedSummary();
  uint64_t i = static_cast<uint64_t>(state.thread_index()) * 1024;
  for (auto _ : state) summary.Observe(duration(++i));
}
BENCHMARK(BM_SummaryObserve_Theirs);
BENCHMARK(BM_SummaryObserve_Theirs)->Threads(4)->UseRealTime();

// --- Exposition of 100 counters and 10 summaries of 10,000 values ---

struct OurExposition {
  metrics::MetricRegistry registry;
  std::vector<metrics::Summary*> summaries;
  OurExposition() {
    for (int c = 0; c < kExpositionCounters; ++c) {
      registry.ensureCounter("bench_counter_" + std::to_string(c) + "_total").increment();
    }
    for (int s = 0; s < kExpositionSummaries; ++s) {
      metrics::Summary& summary =
          registry.createSummary("bench_summary_" + std::to_string(s) + "_seconds");
      for (int i = 0; i < kExpositionValues; ++i) summary.record(duration(i + s));
      summaries.push_back(&summary);
    }
  }
};

void writeOurs(benchmark::State& state, bool recordFirst) {
  static auto* exposition = new OurExposition;
  metrics::MetadataSwitch::set(true);
  base::StringSink out;
  uint64_t i = 0;
  for (auto _ : state) {
    if (recordFirst) {
      for (metrics::Summary* s : exposition->summaries) s->record(duration(++i));
    }
    out.clear();
    exposition->registry.writeRegistry(out);
    benchmark::DoNotOptimize(out.text().data());
  }
  state.counters["bytes"] = static_cast<double>(out.text().size());
}
void BM_ExpositionIdle_Ours(benchmark::State& state) {
  writeOurs(state, false);
}
void BM_ExpositionAfterRecord_Ours(benchmark::State& state) {
  writeOurs(state, true);
}
BENCHMARK(BM_ExpositionIdle_Ours);
BENCHMARK(BM_ExpositionAfterRecord_Ours);

struct TheirExposition {
  prometheus::Registry registry;
  std::vector<prometheus::Summary*> summaries;
  TheirExposition() {
    for (int c = 0; c < kExpositionCounters; ++c) {
      prometheus::BuildCounter()
          .Name("bench_counter_" + std::to_string(c) + "_total")
          .Help("")
          .Register(registry)
          .Add({})
          .Increment();
    }
    for (int s = 0; s < kExpositionSummaries; ++s) {
      prometheus::Summary& summary =
          addTheirSummary(registry, "bench_summary_" + std::to_string(s) + "_seconds");
      for (int i = 0; i < kExpositionValues; ++i) summary.Observe(duration(i + s));
      summaries.push_back(&summary);
    }
  }
};

void writeTheirs(benchmark::State& state, bool recordFirst) {
  static auto* exposition = new TheirExposition;
  const prometheus::TextSerializer serializer;
  std::string out;
  uint64_t i = 0;
  for (auto _ : state) {
    if (recordFirst) {
      for (prometheus::Summary* s : exposition->summaries) s->Observe(duration(++i));
    }
    out = serializer.Serialize(exposition->registry.Collect());
    benchmark::DoNotOptimize(out.data());
  }
  state.counters["bytes"] = static_cast<double>(out.size());
}
void BM_ExpositionIdle_Theirs(benchmark::State& state) {
  writeTheirs(state, false);
}
void BM_ExpositionAfterRecord_Theirs(benchmark::State& state) {
  writeTheirs(state, true);
}
BENCHMARK(BM_ExpositionIdle_Theirs);
BENCHMARK(BM_ExpositionAfterRecord_Theirs);

// --- Memory per series ---

// The allocator's allocated bytes: jemalloc's own count where the binary has it, else glibc's.
double allocatedBytes() {
  if (base::AllocatorSnapshot snapshot; base::refreshAllocatorStats(snapshot)) {
    return static_cast<double>(snapshot.allocated);
  }
  const struct mallinfo2 info = mallinfo2();
  return static_cast<double>(info.uordblks + info.hblkhd);
}

double residentBytes() {
  long pages = 0;
  if (FILE* f = std::fopen("/proc/self/statm", "r")) {
    long size = 0;
    if (std::fscanf(f, "%ld %ld", &size, &pages) != 2) pages = 0;
    std::fclose(f);
  }
  return static_cast<double>(pages) * static_cast<double>(sysconf(_SC_PAGESIZE));
}

// Runs `make` once (it makes `series` series and fills them), reporting its bytes per series.
template <typename Make>
void measurePerSeries(benchmark::State& state, int series, Make&& make) {
  for (auto _ : state) {
    const double allocated = allocatedBytes();
    const double resident = residentBytes();
    make();
    state.counters["allocated_per_series"] = (allocatedBytes() - allocated) / series;
    state.counters["resident_per_series"] = (residentBytes() - resident) / series;
  }
}

void BM_SummaryMemory_Ours(benchmark::State& state) {
  measurePerSeries(state, kMemorySeries, [] {
    auto* registry = new metrics::MetricRegistry;  // kept: the series live on, as in a program
    for (int s = 0; s < kMemorySeries; ++s) {
      metrics::Summary& summary =
          registry->createSummary(R"(memory_seconds{series=")" + std::to_string(s) + R"("})");
      for (int i = 0; i < kHeldValues; ++i) summary.record(duration(i + s));
    }
  });
}
BENCHMARK(BM_SummaryMemory_Ours)->Iterations(1);

void BM_SummaryMemory_Theirs(benchmark::State& state) {
  measurePerSeries(state, kMemorySeries, [] {
    auto* registry = new prometheus::Registry;
    auto& family = prometheus::BuildSummary().Name("memory_seconds").Help("").Register(*registry);
    for (int s = 0; s < kMemorySeries; ++s) {
      prometheus::Summary& summary =
          family.Add({{"series", std::to_string(s)}}, theirQuantiles(), kTheirWindow);
      for (int i = 0; i < kHeldValues; ++i) summary.Observe(duration(i + s));
    }
  });
}
BENCHMARK(BM_SummaryMemory_Theirs)->Iterations(1);

// Every thread adds to every series, so that each series has been written by all four.
template <typename Add>
void fromFourThreads(Add&& add) {
  std::vector<std::thread> threads;
  for (int t = 0; t < kCounterThreads; ++t) {
    threads.emplace_back([&add] {
      for (int s = 0; s < kCounterSeries; ++s) add(s);
    });
  }
  for (std::thread& t : threads) t.join();
}

void BM_CounterFamilyMemory_Ours(benchmark::State& state) {
  measurePerSeries(state, kCounterSeries, [] {
    auto* registry = new metrics::MetricRegistry;
    metrics::Family<metrics::Counter>& family =
        registry->counterFamily("family_total", "", {"series"});
    std::vector<metrics::Counter*> series;
    for (int s = 0; s < kCounterSeries; ++s) {
      series.push_back(&family.withLabels({std::to_string(s)}));
    }
    fromFourThreads([&series](int s) { series[s]->increment(); });
  });
}
BENCHMARK(BM_CounterFamilyMemory_Ours)->Iterations(1);

void BM_CounterFamilyMemory_Theirs(benchmark::State& state) {
  measurePerSeries(state, kCounterSeries, [] {
    auto* registry = new prometheus::Registry;
    auto& family = prometheus::BuildCounter().Name("family_total").Help("").Register(*registry);
    std::vector<prometheus::Counter*> series;
    for (int s = 0; s < kCounterSeries; ++s) {
      series.push_back(&family.Add({{"series", std::to_string(s)}}));
    }
    fromFourThreads([&series](int s) { series[s]->Increment(); });
  });
}
BENCHMARK(BM_CounterFamilyMemory_Theirs)->Iterations(1);

// The service's own kind beside the same family of theirs: each series a counter of its own,
// defined with ensureCounter and its label inside the name, which a library user does not write.
void BM_CounterNamedMemory_Ours(benchmark::State& state) {
  measurePerSeries(state, kCounterSeries, [] {
    auto* registry = new metrics::MetricRegistry;
    std::vector<metrics::Counter*> series;
    for (int s = 0; s < kCounterSeries; ++s) {
      series.push_back(
          &registry->ensureCounter(R"(family_total{series=")" + std::to_string(s) + R"("})"));
    }
    fromFourThreads([&series](int s) { series[s]->increment(); });
  });
}
BENCHMARK(BM_CounterNamedMemory_Ours)->Iterations(1);

void BM_CounterNamedMemory_Theirs(benchmark::State& state) {
  BM_CounterFamilyMemory_Theirs(state);
}
BENCHMARK(BM_CounterNamedMemory_Theirs)->Iterations(1);

}  // namespace

BENCHMARK_MAIN();
