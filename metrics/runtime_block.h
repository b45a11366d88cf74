#pragma once

// The runtime statistics block: what the C++ runtime inside the service reports of itself,
// written between the registries and the process block. Every family starts with "cpp_". In
// order: the figures of the runtime's statistics interface (base/runtime_stats.h) that
// initRuntimeStats found supported; the allocator's figures (jemalloc, from one refresh per
// scrape) and the counts of the counting operator new; the CPUs usable at start-up; the loop
// threads, tasks and system threads; and the two build lines.
//
// The allocator's families come from the program's allocator hooks (base/allocator_hooks.h): a
// program without jemalloc's statistics (the sanitizer trees, or any program that links only the
// libraries) leaves out the families jemalloc feeds, and one without the counting operator new
// (ThreadSanitizer, or again any program of its own) the counted ones; the others keep their
// order. The runtime has no garbage collector, foreign-call counter or pause record, so
// the families that would report those are never written.
//
// Scrapes may write the block at the same time on any threads: the block takes no lock; the
// statistics interface serialises its readings. A runtime histogram that breaks its own shape,
// or a figure of an unknown value kind, throws RuntimeStatsError out of the write, which ends the
// scrape's handler where Recovery catches it; what was written so far stays written.

#include <cstdint>
#include <span>
#include <stdexcept>
#include <string_view>
#include <vector>

#include "base/allocator_hooks.h"
#include "base/runtime_stats.h"

namespace base {
class TextSink;
}

namespace metrics {

// A figure of the runtime's statistics interface: its own name there and the family the block
// writes it under. The family's ending decides its type: "_total" a counter, else a gauge;
// "_seconds" on a histogram folds its buckets above 1 second.
struct RuntimeFigure {
  std::string_view runtimeName;
  std::string_view expositionName;
};

// The figure table, in the order the block writes it.
inline constexpr RuntimeFigure kRuntimeFigures[] = {
    {base::kSchedulingLatencyFigure, "cpp_sched_latencies_seconds"},
    {base::kLockWaitFigure, "cpp_sync_mutex_wait_seconds_total"},
    {base::kMemoryLimitFigure, "cpp_memory_limit_bytes"},
};

// A failure while writing the block; Recovery catches it.
class RuntimeStatsError : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

// Writes the lines of the histogram figure `name` (bounds.size() == counts.size() + 1): at most
// 30 cumulative "_bucket" lines, thinned evenly, then the "+Inf" line with the total of all
// counts. For a name ending in "_seconds" buckets above 1 second are folded into the "+Inf"
// line. No "_sum" or "_count" line. Throws RuntimeStatsError, before writing anything, when the
// bounds do not number one more than the counts.
void writeRuntimeHistogramLines(base::TextSink& out, std::string_view name,
                                std::span<const double> bounds,
                                std::span<const std::uint64_t> counts);

class RuntimeStatsBlock {
 public:
  struct Options {
    // The counted families (allocation calls, bytes, frees, live objects), when the program
    // counts them.
    bool countedAllocations = base::allocatorHooks().allocationTotals != nullptr;
    // The families from the allocator's statistics, when the program's allocator has any.
    bool allocatorStats = base::allocatorHooks().refreshAllocatorStats != nullptr;
  };

  // Asks `stats` for its names and keeps, in table order, the entries of `table` it publishes;
  // logs one line for every other entry, which is then never written. Takes the usable CPUs.
  // `stats` and `table` must outlive the block.
  RuntimeStatsBlock(base::RuntimeStats& stats, std::span<const RuntimeFigure> table,
                    Options options);
  RuntimeStatsBlock(const RuntimeStatsBlock&) = delete;
  RuntimeStatsBlock& operator=(const RuntimeStatsBlock&) = delete;

  // Writes the block into `out`. Safe from any thread; throws only RuntimeStatsError.
  void write(base::TextSink& out) const;

  [[nodiscard]] const std::vector<RuntimeFigure>& supported() const { return supported_; }

 private:
  base::RuntimeStats& stats_;
  const Options options_;
  std::vector<RuntimeFigure> supported_;
  const int cpusAtStart_;
};

// The service's block over the process's statistics interface and kRuntimeFigures; also starts
// the allocator's background thread. Call once, first in the metrics start-up; later calls do
// nothing. If it was never called, the first writeRuntimeStatsBlock does it.
void initRuntimeStats();

// Writes the service's block into `out`.
void writeRuntimeStatsBlock(base::TextSink& out);

}  // namespace metrics
