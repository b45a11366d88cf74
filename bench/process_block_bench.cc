// The cost of the process statistics block beside the kernel's share of it.
//
// BM_ProcessStatsBlockScrape writes the process-wide block into one reused sink, as a scrape does.
// BM_BareReadOfTheSameFiles only opens, reads to the end and closes the files that scrape reads
// (the pressure files only while this process's pressure section is on), with the same read
// pattern. After both ran, the medians' ratio is printed: parsing and formatting on top of the
// kernel's work. Target: at most 1.3. BM_ScrapeAndBareReadsInterleaved times both in one loop,
// which keeps the machine's drift out of the ratio; BM_BareSingleReadOfTheSameFiles is the floor
// of one read per file without looking for the end.
//
// `process_block_bench --scrapes=N` instead runs N scrapes and exits, for counting system calls:
//   strace -f -c ./process_block_bench --scrapes=10000   (then the same with --scrapes=0)

#include <benchmark/benchmark.h>
#include <fcntl.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/text_sink.h"
#include "metrics/process_block.h"

namespace {

// The files one scrape reads, in its order.
std::vector<std::string> scrapedFiles() {
  std::vector<std::string> files = {"/proc/self/stat", "/proc/self/status", "/proc/self/io"};
  const metrics::ReadResult<std::optional<metrics::PressureTotals>> pressure =
      metrics::readPressureTotals();
  if (pressure.ok() && pressure.value) {
    const std::string dir = metrics::findControlGroupDir();
    files.push_back("/proc/self/cgroup");
    for (const char* name : {"/cpu.pressure", "/io.pressure", "/memory.pressure"}) {
      files.push_back(dir + name);
    }
  }
  return files;
}

void BM_ProcessStatsBlockScrape(benchmark::State& state) {
  metrics::initProcessStats();
  base::StringSink sink;
  for (auto _ : state) {
    sink.clear();
    metrics::writeProcessStatsBlock(sink);
    benchmark::DoNotOptimize(sink.text().data());
  }
  state.counters["bytes"] = static_cast<double>(sink.text().size());
}
BENCHMARK(BM_ProcessStatsBlockScrape)->Repetitions(5);

void BM_BareReadOfTheSameFiles(benchmark::State& state) {
  const std::vector<std::string> files = scrapedFiles();
  static char buf[16 * 1024];
  size_t total = 0;
  for (auto _ : state) {
    for (const std::string& path : files) {
      const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
      if (fd < 0) continue;
      ssize_t n;
      while ((n = ::read(fd, buf, sizeof buf)) > 0) total += static_cast<size_t>(n);
      ::close(fd);
    }
    benchmark::DoNotOptimize(total);
  }
  state.counters["files"] = static_cast<double>(files.size());
}
BENCHMARK(BM_BareReadOfTheSameFiles)->Repetitions(5);

// One read per file and no look for the end: the floor under any reader, though it would take a
// short read for the whole file.
void BM_BareSingleReadOfTheSameFiles(benchmark::State& state) {
  const std::vector<std::string> files = scrapedFiles();
  static char buf[16 * 1024];
  size_t total = 0;
  for (auto _ : state) {
    for (const std::string& path : files) {
      const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
      if (fd < 0) continue;
      const ssize_t n = ::read(fd, buf, sizeof buf);
      if (n > 0) total += static_cast<size_t>(n);
      ::close(fd);
    }
    benchmark::DoNotOptimize(total);
  }
}
BENCHMARK(BM_BareSingleReadOfTheSameFiles)->Repetitions(5);

// Both sides in one loop, one after the other, so that drift in the kernel's cost (other load
// on the machine) falls on both alike. Reports the mean of each side and their ratio.
void BM_ScrapeAndBareReadsInterleaved(benchmark::State& state) {
  metrics::initProcessStats();
  const std::vector<std::string> files = scrapedFiles();
  base::StringSink sink;
  static char buf[16 * 1024];
  size_t total = 0;
  std::chrono::nanoseconds scrapeTime{0};
  std::chrono::nanoseconds bareTime{0};
  for (auto _ : state) {
    const auto t0 = std::chrono::steady_clock::now();
    sink.clear();
    metrics::writeProcessStatsBlock(sink);
    benchmark::DoNotOptimize(sink.text().data());
    const auto t1 = std::chrono::steady_clock::now();
    for (const std::string& path : files) {
      const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
      if (fd < 0) continue;
      ssize_t n;
      while ((n = ::read(fd, buf, sizeof buf)) > 0) total += static_cast<size_t>(n);
      ::close(fd);
    }
    benchmark::DoNotOptimize(total);
    const auto t2 = std::chrono::steady_clock::now();
    scrapeTime += t1 - t0;
    bareTime += t2 - t1;
  }
  const double n = static_cast<double>(state.iterations());
  state.counters["scrape_ns"] = static_cast<double>(scrapeTime.count()) / n;
  state.counters["bare_ns"] = static_cast<double>(bareTime.count()) / n;
  state.counters["ratio"] =
      static_cast<double>(scrapeTime.count()) / static_cast<double>(bareTime.count());
}
BENCHMARK(BM_ScrapeAndBareReadsInterleaved)->Repetitions(5);

// Keeps the median real time of each benchmark while the console shows everything.
class RatioReporter : public benchmark::ConsoleReporter {
 public:
  RatioReporter() : ConsoleReporter(::isatty(STDOUT_FILENO) ? OO_Defaults : OO_Tabular) {}
  void ReportRuns(const std::vector<Run>& runs) override {
    for (const Run& run : runs) {
      if (run.run_type == Run::RT_Aggregate && run.aggregate_name == "median") {
        medians_[run.run_name.function_name] = run.GetAdjustedRealTime();
        if (const auto it = run.counters.find("ratio"); it != run.counters.end()) {
          interleavedRatio_ = it->second.value;
        }
      }
    }
    ConsoleReporter::ReportRuns(runs);
  }
  [[nodiscard]] double interleavedRatio() const { return interleavedRatio_; }
  [[nodiscard]] double median(const std::string& name) const {
    const auto it = medians_.find(name);
    return it == medians_.end() ? 0 : it->second;
  }

 private:
  std::map<std::string, double> medians_;
  double interleavedRatio_ = 0;
};

}  // namespace

int main(int argc, char** argv) {
  for (int i = 1; i < argc; ++i) {
    constexpr std::string_view kScrapes = "--scrapes=";
    if (std::string_view(argv[i]).starts_with(kScrapes)) {
      const long n = std::strtol(argv[i] + kScrapes.size(), nullptr, 10);
      metrics::initProcessStats();
      base::StringSink sink;
      for (long s = 0; s < n; ++s) {
        sink.clear();
        metrics::writeProcessStatsBlock(sink);
      }
      std::printf("%ld scrapes, %zu bytes each, files per scrape: %zu\n", n, sink.text().size(),
                  scrapedFiles().size());
      return 0;
    }
  }
  benchmark::Initialize(&argc, argv);
  RatioReporter reporter;
  benchmark::RunSpecifiedBenchmarks(&reporter);
  const double block = reporter.median("BM_ProcessStatsBlockScrape");
  const double bare = reporter.median("BM_BareReadOfTheSameFiles");
  const double single = reporter.median("BM_BareSingleReadOfTheSameFiles");
  if (block > 0 && bare > 0 && single > 0) {
    std::printf(
        "scrape / bare reads to the end (medians): %.0f ns / %.0f ns = %.3fx (target <= 1.3x)\n",
        block, bare, block / bare);
    std::printf("scrape / bare single reads (medians): %.0f ns / %.0f ns = %.3fx\n", block, single,
                block / single);
  }
  if (reporter.interleavedRatio() > 0) {
    std::printf("scrape / bare reads to the end, interleaved (median of repetitions): %.3fx\n",
                reporter.interleavedRatio());
  }
  benchmark::Shutdown();
  return 0;
}
