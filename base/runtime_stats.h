#pragma once

// The runtime's statistics interface: a process-wide table of published figures, each with the
// runtime's own name for it, its value kind and a reader. The scheduler and the lock type
// publish into it; the runtime statistics block of the exposition asks it for its names once at
// start-up and for one reading per scrape.
//
// A reading takes the interface's lock, refreshes the allocator's statistics once, runs the
// readers of the asked figures and copies the allocator snapshot, all under that lock: two
// scrapes at once each get one consistent snapshot, and the caller needs no lock of its own.
//
// Besides the table: the build's description.

#include <cstdint>
#include <functional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "base/allocator_hooks.h"
#include "base/mutex.h"

namespace base {

// How a figure's value is delivered. kNone marks a figure published without a value; any other
// number than these is equally a fault of whoever published it.
enum class StatKind : int { kNone = 0, kUint64 = 1, kFloat64 = 2, kHistogram = 3 };

struct StatValue {
  StatKind kind = StatKind::kNone;
  std::uint64_t uint64 = 0;
  double float64 = 0;
  // kHistogram: bounds.size() == counts.size() + 1, ascending; count i is between bounds i and
  // i + 1. The lowest bound may be -Inf and the highest +Inf.
  std::vector<double> bounds;
  std::vector<std::uint64_t> counts;
};

class RuntimeStats {
 public:
  // Fills the value fields of the figure's kind. `allocator` is this reading's allocator
  // snapshot, or nullptr when there is none. Runs under the interface's lock.
  using Reader = std::function<void(const AllocatorSnapshot* allocator, StatValue& out)>;

  struct Sample {
    std::string_view name;  // in: the runtime name asked for
    StatValue value;        // out; kind kNone for a name that is not published
  };

  RuntimeStats() = default;
  RuntimeStats(const RuntimeStats&) = delete;
  RuntimeStats& operator=(const RuntimeStats&) = delete;

  // Adds a figure. At start-up, before readings; a name is published once.
  void publish(std::string name, StatKind kind, Reader read) EXCLUDES(mu_);

  // Every published name, in publishing order.
  [[nodiscard]] std::vector<std::string> names() const EXCLUDES(mu_);

  // One reading: each sample in turn, and the allocator snapshot into *allocator when asked
  // for. Returns whether *allocator was filled (false without allocator statistics). Safe from
  // any thread; readings are serialised.
  bool read(std::span<Sample> samples, AllocatorSnapshot* allocator) EXCLUDES(mu_);

 private:
  struct Figure {
    std::string name;
    StatKind kind;
    Reader read;
  };
  mutable Mutex mu_;
  std::vector<Figure> figures_ GUARDED_BY(mu_);
};

// The process's table, made on first use with the scheduler's latency histogram, the time spent
// waiting on locks (the service's own and the allocator's) and the memory limit. Never destroyed.
RuntimeStats& runtimeStats();

// The runtime names of the figures runtimeStats() publishes.
inline constexpr std::string_view kSchedulingLatencyFigure = "scheduler.latency.seconds";
inline constexpr std::string_view kLockWaitFigure = "locks.wait.seconds";
inline constexpr std::string_view kMemoryLimitFigure = "memory.limit.bytes";

// What the binary was built with, fixed at build time except the C library's version (read at
// run time) and the allocator's (as it reports itself).
struct BuildInfo {
  std::string version;   // "libstdc++ 12 (20220819), glibc 2.36, jemalloc 5.3.0-0-g..."
  std::string compiler;  // "g++ 12.2.0"
  std::string arch;      // "amd64"
  std::string os;        // "linux"
  std::string prefix;    // where the compiler was installed, "/usr"
};
[[nodiscard]] const BuildInfo& buildInfo();

}  // namespace base
