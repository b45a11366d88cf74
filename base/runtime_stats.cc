/*
 * Answers batches of named figures from a mutex-guarded list of readers, and describes the build.
 * A reading refreshes one allocator snapshot through the allocator hooks and passes it to the
 * reader of each sample it can match, so readers that use it draw on the same numbers. Where a
 * hook is absent, its part drops out: readers get a null snapshot, or the version string ends
 * early. The table and the build description are each built once, on first use.
 */
#include "base/runtime_stats.h"

#include <gnu/libc-version.h>
#include <sys/resource.h>

#include <cstdint>
#include <limits>
#include <string>
#include <utility>

#include "base/allocation_counter.h"
#include "base/allocator_hooks.h"
#include "base/scheduler_stats.h"

#ifndef BASE_COMPILER_PREFIX
// A build that defines this must supply a quoted string, since it is assigned to a std::string as
// it stands.
#define BASE_COMPILER_PREFIX "unknown"
#endif

namespace base {
namespace {

// The # operator does not expand its operand, hence two steps: with __GNUC__ at 12, the outer
// macro yields "12", the inner one alone "__GNUC__".
#define BASE_STRINGIFY_(x) #x
#define BASE_STRINGIFY(x) BASE_STRINGIFY_(x)

// The soft limit on the address space, which is what bounds this process's memory; the largest
// signed 64-bit value when there is none.
std::uint64_t memoryLimit() {
  constexpr std::uint64_t kUnlimited = std::numeric_limits<std::int64_t>::max();
  struct rlimit limit {};
  // A failed query counts as no limit.
  if (::getrlimit(RLIMIT_AS, &limit) != 0 || limit.rlim_cur == RLIM_INFINITY) return kUnlimited;
  return limit.rlim_cur > kUnlimited ? kUnlimited : limit.rlim_cur;
}

std::string standardLibrary() {
#if defined(_LIBCPP_VERSION)
  return "libc++ " BASE_STRINGIFY(_LIBCPP_VERSION);
#elif defined(__GLIBCXX__)
  return "libstdc++ " BASE_STRINGIFY(_GLIBCXX_RELEASE) " (" BASE_STRINGIFY(__GLIBCXX__) ")";
#else
  return "unknown";
#endif
}

// Clang is tested first because it defines __GNUC__ too and would otherwise be reported as g++.
std::string compiler() {
#if defined(__clang__)
  return "clang++ " BASE_STRINGIFY(__clang_major__) "." BASE_STRINGIFY(
      __clang_minor__) "." BASE_STRINGIFY(__clang_patchlevel__);
#elif defined(__GNUC__)
  return "g++ " BASE_STRINGIFY(__GNUC__) "." BASE_STRINGIFY(__GNUC_MINOR__) "." BASE_STRINGIFY(
      __GNUC_PATCHLEVEL__);
#else
  return "unknown";
#endif
}

constexpr const char* kArch =
#if defined(__x86_64__)
    "amd64";
#elif defined(__aarch64__)
    "arm64";
#elif defined(__i386__)
    "386";
#else
    "unknown";
#endif

constexpr const char* kOs =
#if defined(__linux__)
    "linux";
#else
    "unknown";
#endif

}  // namespace

// Names are not checked for duplicates here: names() would list both, while read() stops at the
// first.
void RuntimeStats::publish(std::string name, StatKind kind, Reader read) {
  MutexLock lock(mu_);
  figures_.push_back(Figure{std::move(name), kind, std::move(read)});
}

std::vector<std::string> RuntimeStats::names() const {
  MutexLock lock(mu_);
  std::vector<std::string> out;
  out.reserve(figures_.size());
  for (const Figure& f : figures_) out.push_back(f.name);
  return out;
}

bool RuntimeStats::read(std::span<Sample> samples, AllocatorSnapshot* allocator) {
  MutexLock lock(mu_);
  AllocatorSnapshot snapshot;
  const AllocatorHooks& hooks = allocatorHooks();
  // The counts right before and right after the refresh, and nothing else in between, so that
  // the live bytes of the snapshot are those of the blocks live all through it.
  const bool counts = hooks.allocationTotals != nullptr;
  const AllocationTotals before = counts ? hooks.allocationTotals() : AllocationTotals{};
  const bool haveAllocator =
      hooks.refreshAllocatorStats != nullptr && hooks.refreshAllocatorStats(snapshot);
  if (haveAllocator && counts) {
    // If 1000 bytes were allocated before the refresh and 350 freed by its end, 50 of them during
    // it, 650 stayed live throughout.
    const std::uint64_t freedBy = hooks.allocationTotals().freedBytes;
    snapshot.hasCounted = true;
    snapshot.counted = before;
    // Frees during the refresh of blocks counted after `before` make the difference smaller
    // still, down to nothing under heavy churn, never larger.
    snapshot.countedLiveBytes = before.bytes > freedBy ? before.bytes - freedBy : 0;
  }
  for (Sample& sample : samples) {
    // Clears what an earlier reading left in a reused sample; an unmatched name keeps this kNone
    // value.
    sample.value = StatValue{};
    for (const Figure& f : figures_) {
      if (f.name != sample.name) continue;
      sample.value.kind = f.kind;
      // Runs with mu_ held, so a reader must not call back into this object.
      f.read(haveAllocator ? &snapshot : nullptr, sample.value);
      break;
    }
  }
  // Without a snapshot the caller's object is left untouched.
  if (haveAllocator && allocator != nullptr) *allocator = snapshot;
  return haveAllocator;
}

RuntimeStats& runtimeStats() {
  static RuntimeStats* stats = [] {
    // All three figures are published before the static is initialised, so no caller sees a partly
    // filled table.
    auto* s = new RuntimeStats;
    s->publish(std::string(kSchedulingLatencyFigure), StatKind::kHistogram,
               [](const AllocatorSnapshot*, StatValue& out) {
                 out.bounds = schedulingLatencyBounds();
                 readSchedulingLatencies(out.counts);
               });
    s->publish(std::string(kLockWaitFigure), StatKind::kFloat64,
               [](const AllocatorSnapshot* allocator, StatValue& out) {
                 // Summed as whole nanoseconds, then converted once: 1,500,000,000 becomes 1.5
                 // seconds.
                 std::uint64_t ns = mutexWaitNanoseconds();
                 if (allocator != nullptr) ns += allocator->mutexWaitNanoseconds;
                 out.float64 = static_cast<double>(ns) / 1e9;
               });
    s->publish(std::string(kMemoryLimitFigure), StatKind::kUint64,
               [](const AllocatorSnapshot*, StatValue& out) { out.uint64 = memoryLimit(); });
    return s;
  }();
  return *stats;
}

const BuildInfo& buildInfo() {
  static const BuildInfo* info = [] {
    auto* b = new BuildInfo;
    b->version = standardLibrary() + ", glibc " + gnu_get_libc_version();
    const AllocatorHooks& hooks = allocatorHooks();
    const std::string_view allocator =
        hooks.allocatorVersion != nullptr ? hooks.allocatorVersion() : std::string_view();
    // A missing hook and an empty version both leave the string ending at the glibc part.
    if (!allocator.empty()) {
      b->version += ", jemalloc ";
      b->version += allocator;
    }
    b->compiler = compiler();
    b->arch = kArch;
    b->os = kOs;
    b->prefix = BASE_COMPILER_PREFIX;
    return b;
  }();
  return *info;
}

}  // namespace base
