// The metrics hot paths beside the primitives they are built on:
//   Counter::increment        vs a thread-local non-atomic add and a bare relaxed fetch_add,
//                             alone and with 4 threads (a per-call time near the 1-thread one
//                             means no cache line is shared)
//   Summary::record           vs a bare std::mutex lock + unlock, alone and with 4 threads, with
//                             and without the window rotating
//   writeRegistry (service's), idle and with a record between writes (so the quantiles are
//                             selected afresh), vs sorting a copy of 1000 doubles
//   the library's kinds       Counter::add, FloatCounter::add, Gauge::add, Histogram::observe on a
//                             kept series, alone and with 4 threads on one series; and
//                             Family::withLabels of a set that exists among 10,000 (two labels)
//   memory per series         allocated and resident bytes per counter series of a family of
//                             10,000 into which 4 threads record (one iteration; read the counters)
//
// With threads:4 and real time, the reported time is the wall time divided by the iterations of
// all four threads: one thread's time per call is four times the figure shown. The machine is
// shared, so compare within one run, cases interleaved, over the medians of several repetitions,
// e.g.
//   taskset -c 10-13 build/release/bench/metrics_bench --benchmark_repetitions=5
//       --benchmark_enable_random_interleaving=true --benchmark_report_aggregates_only=true
//       --benchmark_filter='ThreadLocalAdd|CounterIncrement|MutexLockUnlock|SummaryRecord'
// (one command line).

#include <benchmark/benchmark.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <mutex>
#include <random>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "base/allocator_stats.h"
#include "base/text_sink.h"
#include "metrics/counter.h"
#include "metrics/family.h"
#include "metrics/gauge.h"
#include "metrics/histogram.h"
#include "metrics/lines.h"
#include "metrics/registry.h"
#include "metrics/rotation_table.h"
#include "metrics/summary.h"

namespace {

metrics::RotationTable& quietTable() {
  static auto* table =
      new metrics::RotationTable([](metrics::RotationTable&, std::chrono::nanoseconds) {});
  return *table;
}

metrics::Summary* serviceSummary = nullptr;

// The service's registry: requests_total and the request-duration summary with a full reservoir.
metrics::MetricRegistry& serviceRegistry() {
  static metrics::MetricRegistry* registry = [] {
    auto* r = new metrics::MetricRegistry(quietTable());
    r->ensureCounter("requests_total");
    metrics::Summary& s = r->createSummary(R"(requests_duration_seconds{path="/foobar/baz"})");
    serviceSummary = &s;
    std::mt19937_64 rng(1);
    std::uniform_real_distribution<double> seconds(0.0001, 0.01);
    for (int i = 0; i < 5000; ++i) {
      r->ensureCounter("requests_total").increment();
      s.record(seconds(rng));
    }
    return r;
  }();
  return *registry;
}

// The floor for counting: each call loads, adds and stores the thread's own count (the compiler
// barrier keeps it from folding the loop into one add).
thread_local uint64_t threadLocalCount = 0;
void BM_ThreadLocalAdd(benchmark::State& state) {
  for (auto _ : state) {
    ++threadLocalCount;
    benchmark::ClobberMemory();
  }
  benchmark::DoNotOptimize(threadLocalCount);
}
BENCHMARK(BM_ThreadLocalAdd);
BENCHMARK(BM_ThreadLocalAdd)->Threads(4)->UseRealTime();

void BM_AtomicFetchAddRelaxed(benchmark::State& state) {
  static std::atomic<uint64_t> value{0};
  for (auto _ : state) value.fetch_add(1, std::memory_order_relaxed);
  benchmark::DoNotOptimize(value.load(std::memory_order_relaxed));
}
BENCHMARK(BM_AtomicFetchAddRelaxed);
BENCHMARK(BM_AtomicFetchAddRelaxed)->Threads(4)->UseRealTime();

void BM_CounterIncrement(benchmark::State& state) {
  metrics::Counter& counter = serviceRegistry().ensureCounter("requests_total");
  for (auto _ : state) {
    counter.increment();
    benchmark::ClobberMemory();
  }
  benchmark::DoNotOptimize(counter.value());
}
BENCHMARK(BM_CounterIncrement);
BENCHMARK(BM_CounterIncrement)->Threads(4)->UseRealTime();

void BM_MutexLockUnlock(benchmark::State& state) {
  static std::mutex mu;
  static uint64_t guarded = 0;
  for (auto _ : state) {
    mu.lock();
    benchmark::DoNotOptimize(++guarded);
    mu.unlock();
  }
}
BENCHMARK(BM_MutexLockUnlock);
BENCHMARK(BM_MutexLockUnlock)->Threads(4)->UseRealTime();

// Its own summary, shared by all threads of the contended run.
metrics::Summary& recordSummary() {
  static metrics::Summary* summary = [] {
    auto* r = new metrics::MetricRegistry(quietTable());
    return &r->createSummary(R"(record_seconds{path="/foobar/baz"})");
  }();
  return *summary;
}

void BM_SummaryRecord(benchmark::State& state) {
  metrics::Summary& summary = recordSummary();
  double v = 0.0001 * (state.thread_index() + 1);
  for (auto _ : state) {
    summary.record(v);
    v += 1e-7;
  }
}
BENCHMARK(BM_SummaryRecord);
BENCHMARK(BM_SummaryRecord)->Threads(4)->UseRealTime();

// As the service records: its window rotates, every 150 s there, here every 2^20 values of the
// first thread, so that a store's count of values since its reset stays within a range, as in a
// window. (Without rotation, as above, every value goes further than any store went before and
// the shared table of kept places grows by one draw per value.)
metrics::Summary& rotatingSummary() {
  static metrics::Summary* summary = [] {
    auto* r = new metrics::MetricRegistry(quietTable());
    return &r->createSummary(R"(rotating_seconds{path="/foobar/baz"})");
  }();
  return *summary;
}

void BM_SummaryRecordRotating(benchmark::State& state) {
  metrics::Summary& summary = rotatingSummary();
  const bool rotates = state.thread_index() == 0;
  double v = 0.0001 * (state.thread_index() + 1);
  uint64_t n = 0;
  for (auto _ : state) {
    summary.record(v);
    v += 1e-7;
    if (rotates && (++n & ((uint64_t{1} << 20) - 1)) == 0) {
      quietTable().rotateWindow(summary.window());
    }
  }
}
BENCHMARK(BM_SummaryRecordRotating);
BENCHMARK(BM_SummaryRecordRotating)->Threads(4)->UseRealTime();

void BM_SortCopyOf1000Doubles(benchmark::State& state) {
  std::mt19937_64 rng(2);
  std::uniform_real_distribution<double> seconds(0.0001, 0.01);
  std::vector<double> samples(1000);
  for (double& x : samples) x = seconds(rng);
  std::vector<double> scratch;
  scratch.reserve(samples.size());
  for (auto _ : state) {
    scratch.assign(samples.begin(), samples.end());
    std::sort(scratch.begin(), scratch.end());
    benchmark::DoNotOptimize(scratch.data());
  }
}
BENCHMARK(BM_SortCopyOf1000Doubles);

void BM_WriteServiceRegistry(benchmark::State& state) {
  metrics::MetricRegistry& registry = serviceRegistry();
  metrics::MetadataSwitch::set(true);
  base::StringSink out;
  for (auto _ : state) {
    out.clear();
    registry.writeRegistry(out);
    benchmark::DoNotOptimize(out.text().data());
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * out.text().size()));
}
BENCHMARK(BM_WriteServiceRegistry);

// As under load: a value recorded between writes, so every write selects its quantiles afresh.
void BM_WriteServiceRegistryAfterRecord(benchmark::State& state) {
  metrics::MetricRegistry& registry = serviceRegistry();
  metrics::MetadataSwitch::set(true);
  base::StringSink out;
  for (auto _ : state) {
    serviceSummary->record(0.001);
    out.clear();
    registry.writeRegistry(out);
    benchmark::DoNotOptimize(out.text().data());
  }
}
BENCHMARK(BM_WriteServiceRegistryAfterRecord);

// A library user's registry: one series of each kind, and a family of 10,000 label sets.
struct LibrarySeries {
  metrics::Counter* counter;
  metrics::FloatCounter* floatCounter;
  metrics::Gauge* gauge;
  metrics::Histogram* histogram;
  metrics::Family<metrics::Counter>* wide;
  std::vector<std::string> tenants;
};

LibrarySeries& library() {
  static LibrarySeries* series = [] {
    auto* r = new metrics::MetricRegistry(quietTable());
    auto* s = new LibrarySeries;
    s->counter = &r->counterFamily("lib_jobs_total", "", {"queue"}).withLabels({"a"});
    s->floatCounter = &r->floatCounterFamily("lib_paid_total", "").withLabels({});
    s->gauge = &r->gaugeFamily("lib_depth", "").withLabels({});
    s->histogram =
        &r->histogramFamily("lib_latency_seconds", "", metrics::exponentialBuckets(0.0001, 2, 14))
             .withLabels({});
    s->wide = &r->counterFamily("lib_tenant_requests_total", "", {"tenant", "method"});
    for (int i = 0; i < 5000; ++i) {
      s->tenants.push_back("tenant-" + std::to_string(i));
      s->wide->withLabels({s->tenants.back(), "GET"});
      s->wide->withLabels({s->tenants.back(), "POST"});
    }
    return s;
  }();
  return *series;
}

void BM_LibraryCounterAdd(benchmark::State& state) {
  metrics::Counter& counter = *library().counter;
  for (auto _ : state) {
    counter.add(3);
    benchmark::ClobberMemory();
  }
}
BENCHMARK(BM_LibraryCounterAdd);
BENCHMARK(BM_LibraryCounterAdd)->Threads(4)->UseRealTime();

void BM_LibraryFloatCounterAdd(benchmark::State& state) {
  metrics::FloatCounter& counter = *library().floatCounter;
  for (auto _ : state) {
    counter.add(0.5);
    benchmark::ClobberMemory();
  }
}
BENCHMARK(BM_LibraryFloatCounterAdd);
BENCHMARK(BM_LibraryFloatCounterAdd)->Threads(4)->UseRealTime();

// One atomic shared by every thread that writes the gauge: the contended case costs what a
// contended read-modify-write costs.
void BM_LibraryGaugeAdd(benchmark::State& state) {
  metrics::Gauge& gauge = *library().gauge;
  for (auto _ : state) gauge.add(1);
}
BENCHMARK(BM_LibraryGaugeAdd);
BENCHMARK(BM_LibraryGaugeAdd)->Threads(4)->UseRealTime();

void BM_LibraryHistogramObserve(benchmark::State& state) {
  metrics::Histogram& histogram = *library().histogram;
  double v = 0.0001 * (state.thread_index() + 1);
  for (auto _ : state) {
    histogram.observe(v);
    v = v < 1 ? v * 1.01 : 0.0001;
  }
}
BENCHMARK(BM_LibraryHistogramObserve);
BENCHMARK(BM_LibraryHistogramObserve)->Threads(4)->UseRealTime();

// A look-up by label values of a set that exists, as a program that does not keep its handles
// pays on every record: cycles through 1,000 of the 10,000 sets.
void BM_FamilyLookUpExisting(benchmark::State& state) {
  LibrarySeries& s = library();
  std::vector<std::string_view> tenants(s.tenants.begin(), s.tenants.begin() + 1000);
  size_t i = 0;
  for (auto _ : state) {
    benchmark::DoNotOptimize(&s.wide->withLabels({tenants[i], "POST"}));
    i = i + 1 == tenants.size() ? 0 : i + 1;
  }
}
BENCHMARK(BM_FamilyLookUpExisting);

// Resident bytes of the process, from /proc/self/statm; 0 when it cannot be read.
uint64_t residentBytes() {
  FILE* f = std::fopen("/proc/self/statm", "r");
  if (f == nullptr) return 0;
  unsigned long long size = 0;
  unsigned long long resident = 0;
  const bool read = std::fscanf(f, "%llu %llu", &size, &resident) == 2;
  std::fclose(f);
  return read ? resident * static_cast<uint64_t>(sysconf(_SC_PAGESIZE)) : 0;
}

uint64_t allocatedBytes() {
  base::AllocatorSnapshot snapshot;
  return base::refreshAllocatorStats(snapshot) ? snapshot.allocated : 0;
}

void BM_CounterFamilyMemory(benchmark::State& state) {
  constexpr int kSeries = 10000;
  constexpr int kThreads = 4;
  for (auto _ : state) {
    std::vector<std::string> names;
    for (int i = 0; i < kSeries; ++i) names.push_back("worker-" + std::to_string(i));
    const uint64_t allocatedBefore = allocatedBytes();
    const uint64_t residentBefore = residentBytes();
    auto* registry = new metrics::MetricRegistry(quietTable());
    auto& family = registry->counterFamily("mem_requests_total", "", {"worker"});
    std::vector<metrics::Counter*> series;
    series.reserve(kSeries);
    for (const std::string& name : names) series.push_back(&family.withLabels({name}));
    std::vector<std::thread> threads;
    for (int t = 0; t < kThreads; ++t) {
      threads.emplace_back([&series] {
        for (metrics::Counter* c : series) c->increment();
      });
    }
    for (std::thread& t : threads) t.join();
    const uint64_t allocated = allocatedBytes() - allocatedBefore;
    const uint64_t resident = residentBytes() - residentBefore;
    state.counters["allocated_bytes_per_series"] = static_cast<double>(allocated) / kSeries;
    state.counters["resident_bytes_per_series"] = static_cast<double>(resident) / kSeries;
    benchmark::DoNotOptimize(registry);  // kept: its cells stay in use, as a program's would
  }
}
BENCHMARK(BM_CounterFamilyMemory)->Iterations(1);

}  // namespace

BENCHMARK_MAIN();
