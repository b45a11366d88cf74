#include "metrics/runtime_block.h"

#include <algorithm>
#include <cmath>
#include <cstring>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "base/allocator_hooks.h"
#include "base/quote.h"
#include "base/scheduler_stats.h"
#include "base/text_sink.h"
#include "base/thread.h"
#include "metrics/lines.h"
#include "metrics/messages.h"
#include "metrics/number_form.h"
#include "metrics/sample_line.h"

namespace metrics {
namespace {

constexpr std::size_t kMaxBucketLines = 30;

// A scalar figure whose family ends in "_total" (and is more than that) counts up.
std::string_view scalarType(std::string_view name) {
  return name.size() > 6 && name.ends_with("_total") ? "counter" : "gauge";
}

// One bucket line: <name>_bucket{le="<le>"} <count>.
void appendBucketLine(LineText& text, std::string_view name, std::string_view le,
                      std::uint64_t count) {
  char label[kMaxNumberChars + 8] = "le=\"";
  char* end = label + 4;
  end = std::copy(le.begin(), le.end(), end);
  *end++ = '"';
  text.appendSample(
      {.family = name, .suffix = "_bucket", .label = std::string_view(label, end - label)},
      SampleValue::integer(count));
}

// The float form of every bound of the last histogram this thread wrote. A runtime histogram
// keeps its bounds from one scrape to the next, and their shortest round-trip text is most of a
// bucket line's cost. One per thread, so scrapes on several loops share nothing.
struct BoundTexts {
  std::vector<double> bounds;
  std::string text;               // the forms one after another
  std::vector<std::size_t> ends;  // where the form of bounds[j] ends in `text`

  [[nodiscard]] std::string_view of(std::size_t j) const {
    const std::size_t start = j == 0 ? 0 : ends[j - 1];
    return std::string_view(text).substr(start, ends[j] - start);
  }
};

const BoundTexts& boundTexts(std::span<const double> bounds) {
  thread_local BoundTexts cache;
  // Compared bit for bit: 0 and -0 print differently.
  if (cache.bounds.size() == bounds.size() &&
      std::memcmp(cache.bounds.data(), bounds.data(), bounds.size_bytes()) == 0) {
    return cache;
  }
  // The bounds last: should an allocation fail half-way, the next call formats again.
  cache.bounds.clear();
  cache.text.clear();
  cache.ends.clear();
  for (const double b : bounds) {
    appendFloat(cache.text, b);
    cache.ends.push_back(cache.text.size());
  }
  cache.bounds.assign(bounds.begin(), bounds.end());
  return cache;
}

void writeFigure(base::TextSink& out, const RuntimeFigure& figure, const base::StatValue& v) {
  const std::string_view name = figure.expositionName;
  switch (v.kind) {
    case base::StatKind::kUint64:
      writeIntegerLine(out, name, scalarType(name), v.uint64);
      return;
    case base::StatKind::kFloat64:
      writeFloatLine(out, name, scalarType(name), v.float64);
      return;
    case base::StatKind::kHistogram:
      writeRuntimeHistogramLines(out, name, v.bounds, v.counts);
      return;
    case base::StatKind::kNone:
      throw RuntimeStatsError("BUG: unexpected metric without a value kind: " +
                              base::quoted(figure.runtimeName));
  }
  std::string message = "unexpected metric kind=";
  appendSigned(message, static_cast<int>(v.kind));
  throw RuntimeStatsError(message);
}

// One line of a build family: the family, its labels and the value 1. The pairs are parted by
// ", ", as these two lines have always been written.
void writeBuildLine(base::TextSink& out, std::string_view family,
                    std::initializer_list<std::pair<std::string_view, std::string_view>> labels) {
  writeMetadataIfOn(out, family, "gauge");
  std::string part = "{";
  for (const auto& [label, value] : labels) {
    if (part.size() > 1) part += ", ";
    part += label;
    part += '=';
    base::appendQuoted(part, value);
  }
  part += '}';
  writeSample(out, {.family = family, .labels = part}, SampleValue::integer(1));
}

}  // namespace

void writeRuntimeHistogramLines(base::TextSink& out, std::string_view name,
                                std::span<const double> bounds,
                                std::span<const std::uint64_t> counts) {
  if (bounds.size() != counts.size() + 1) {
    std::string message =
        "the number of buckets must be bigger than the number of counts by 1 "
        "in histogram ";
    message += name;
    message += "; got buckets=";
    appendUnsigned(message, bounds.size());
    message += ", counts=";
    appendUnsigned(message, counts.size());
    throw RuntimeStatsError(message);
  }
  // Seconds above 1 say nothing a scraper can act on that the +Inf line does not: fold them.
  std::uint64_t tail = 0;
  if (name.ends_with("_seconds")) {
    while (!counts.empty() && bounds.back() > 1) {
      tail += counts.back();
      bounds = bounds.first(bounds.size() - 1);
      counts = counts.first(counts.size() - 1);
    }
  }
  writeMetadataIfOn(out, name, "histogram");

  // Thinned to at most 30 lines, evenly; the counts are cumulative, so a line also counts the
  // buckets skipped before it.
  LineText text;
  const BoundTexts& les = boundTexts(bounds);
  const double step = static_cast<double>(bounds.size()) / kMaxBucketLines;
  double next = 0;
  std::uint64_t running = 0;
  for (std::size_t i = 0; i < counts.size(); ++i) {
    running += counts[i];
    if (static_cast<double>(i) < next) continue;
    next += step;
    const double le = bounds[i + 1];
    if (std::isinf(le) && le > 0) continue;
    appendBucketLine(text, name, les.of(i + 1), running);
  }
  appendBucketLine(text, name, "+Inf", running + tail);
  text.flush(out);
}

RuntimeStatsBlock::RuntimeStatsBlock(base::RuntimeStats& stats,
                                     std::span<const RuntimeFigure> table, Options options)
    : stats_(stats), options_(options), cpusAtStart_(base::usableCpus()) {
  const std::vector<std::string> published = stats.names();
  for (const RuntimeFigure& figure : table) {
    bool found = false;
    for (const std::string& name : published) found = found || name == figure.runtimeName;
    if (found) {
      supported_.push_back(figure);
      continue;
    }
    std::string message = "do not expose ";
    message += figure.expositionName;
    message += " metric, since the corresponding metric ";
    message += figure.runtimeName;
    message += " isn't supported in the current C++ runtime";
    logInfo(message);
  }
}

void RuntimeStatsBlock::write(base::TextSink& out) const {
  // Group 1, and the allocator snapshot of group 2: one reading of the interface.
  std::vector<base::RuntimeStats::Sample> samples;
  samples.reserve(supported_.size());
  for (const RuntimeFigure& figure : supported_) samples.push_back({figure.runtimeName, {}});
  base::AllocatorSnapshot heap;
  const bool haveHeap =
      stats_.read(samples, options_.allocatorStats ? &heap : nullptr) && options_.allocatorStats;
  for (std::size_t i = 0; i < samples.size(); ++i)
    writeFigure(out, supported_[i], samples[i].value);

  // Group 2: the allocator, and what operator new counted.
  // One population: with the counts, every object figure is what operator new counted, taken
  // with the snapshot, so the live bytes never pass the pages in use and never pass the bytes
  // ever allocated, and the live objects are exactly the news less the frees. Without them, the
  // allocator's own live bytes stand alone.
  const base::AllocatorHooks& hooks = base::allocatorHooks();
  const bool haveCounts = options_.countedAllocations && hooks.allocationTotals != nullptr;
  const bool countsInSnapshot = haveCounts && haveHeap && heap.hasCounted;
  const base::AllocationTotals counted = countsInSnapshot ? heap.counted
                                         : haveCounts     ? hooks.allocationTotals()
                                                          : base::AllocationTotals{};
  const std::uint64_t liveBytes = countsInSnapshot ? heap.countedLiveBytes : heap.allocated;
  const std::uint64_t heapSys = heap.active + heap.idle + heap.retained;
  if (haveHeap) writeIntegerLine(out, "cpp_memstats_alloc_bytes", "gauge", liveBytes);
  if (haveCounts) {
    writeIntegerLine(out, "cpp_memstats_alloc_bytes_total", "counter", counted.bytes);
    writeIntegerLine(out, "cpp_memstats_frees_total", "counter", counted.frees);
  }
  if (haveHeap) {
    writeIntegerLine(out, "cpp_memstats_metadata_bytes", "gauge", heap.metadata);
    writeIntegerLine(out, "cpp_memstats_heap_alloc_bytes", "gauge", liveBytes);
    writeIntegerLine(out, "cpp_memstats_heap_idle_bytes", "gauge", heap.idle);
    writeIntegerLine(out, "cpp_memstats_heap_inuse_bytes", "gauge", heap.active);
  }
  if (haveCounts) {
    // allocationTotals() reads the frees first: never more than the news.
    writeIntegerLine(out, "cpp_memstats_heap_objects", "gauge", counted.news - counted.frees);
  }
  if (haveHeap) {
    writeIntegerLine(out, "cpp_memstats_heap_released_bytes", "gauge", heap.retained);
    writeIntegerLine(out, "cpp_memstats_heap_sys_bytes", "gauge", heapSys);
  }
  if (haveCounts) writeIntegerLine(out, "cpp_memstats_mallocs_total", "counter", counted.news);
  if (haveHeap) writeIntegerLine(out, "cpp_memstats_sys_bytes", "gauge", heapSys + heap.metadata);

  // Group 3. Group 4, the collector's pauses, has no counterpart here.
  writeIntegerLine(out, "cpp_cpu_count", "gauge", static_cast<std::uint64_t>(cpusAtStart_));

  // Group 5, read as each line is written.
  writeIntegerLine(out, "cpp_loop_threads", "gauge",
                   static_cast<std::uint64_t>(base::loopThreads()));
  writeIntegerLine(out, "cpp_tasks", "gauge", base::liveTasks());
  writeIntegerLine(
      out, "cpp_threads", "gauge",
      static_cast<std::uint64_t>(base::runningThreads()) + (haveHeap ? heap.backgroundThreads : 0));

  // Group 6.
  const base::BuildInfo& build = base::buildInfo();
  writeBuildLine(out, "cpp_info", {{"version", build.version}});
  writeBuildLine(out, "cpp_info_ext",
                 {{"compiler", build.compiler},
                  {"arch", build.arch},
                  {"os", build.os},
                  {"prefix", build.prefix}});
}

namespace {

RuntimeStatsBlock& serviceBlock() {
  static RuntimeStatsBlock* block = [] {
    // Started before the service's own threads, so that it exists before they allocate; if
    // the allocator has none, freed memory is still given back, on the allocating threads.
    if (auto start = base::allocatorHooks().startAllocatorBackgroundThread) (void)start();
    return new RuntimeStatsBlock(base::runtimeStats(), kRuntimeFigures, {});
  }();
  return *block;
}

}  // namespace

void initRuntimeStats() {
  (void)serviceBlock();
}

void writeRuntimeStatsBlock(base::TextSink& out) {
  serviceBlock().write(out);
}

}  // namespace metrics
