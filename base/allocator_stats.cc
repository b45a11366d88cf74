#include "base/allocator_stats.h"

#ifdef BASE_WITH_JEMALLOC

#include <jemalloc/jemalloc.h>

#include <array>
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <vector>

// How the service's allocator is set up. jemalloc reads `malloc_conf` once, when it first runs;
// the options are those of `man 3 jemalloc` (5.3):
//   narenas             opt.narenas: one arena for all threads. Every scrape refreshes the
//                       statistics ("epoch"), which clears and merges each arena's tables: on a
//                       15-CPU machine the one arena per four CPUs this used to have made the
//                       refresh three quarters of a scrape's instructions, and one arena halves
//                       the scrape. The request path allocates nothing and each thread's cache
//                       serves most other allocations, so threads seldom meet on the arena's
//                       locks (cpp_sync_mutex_wait_seconds_total counts it when they do).
//   oversize_threshold  opt.oversize_threshold: 0 turns off the extra arena kept for huge
//                       requests, so narenas really is the number of arenas.
//   dirty_decay_ms      opt.dirty_decay_ms and opt.muzzy_decay_ms: unused pages are given back
//   muzzy_decay_ms      within about a second. Muzzy pages (MADV_FREE) still count as resident
//                       until the kernel reclaims them, so they are skipped: 0 purges at once.
// The background thread that does the purging (the "background_thread" control) is started at
// run time by startAllocatorBackgroundThread: the manual warns that opt.background_thread may
// deadlock during initialisation.
extern "C" {
// Linked into every program that links the allocator set-up.
const char* malloc_conf = "narenas:1,oversize_threshold:0,dirty_decay_ms:1000,muzzy_decay_ms:0";
}

namespace base {
namespace {

constexpr std::size_t kMibMax = 8;

struct Mib {
  std::array<std::size_t, kMibMax> parts{};
  std::size_t length = 0;
};

// Management information base ids, looked up once: reading by id skips parsing the name.
bool lookUp(const char* name, Mib& mib) {
  mib.length = kMibMax;
  return mallctlnametomib(name, mib.parts.data(), &mib.length) == 0;
}

template <typename T>
bool readMib(const Mib& mib, T& value) {
  std::size_t size = sizeof value;
  return mallctlbymib(mib.parts.data(), mib.length, &value, &size, nullptr, 0) == 0 &&
         size == sizeof value;
}

// Every name below is from `man 3 jemalloc` (5.3).
struct Ids {
  bool ok = false;
  Mib epoch;                        // "epoch": writing it refreshes every stats.* value
  Mib allocated, active, metadata;  // "stats.allocated", "stats.active", "stats.metadata"
  Mib retained;                     // "stats.retained"
  Mib pdirty, pmuzzy;               // "stats.arenas.<i>.pdirty", ".pmuzzy", in pages
  Mib backgroundThreads;            // "stats.background_thread.num_threads"
  std::size_t pageSize = 0;         // "arenas.page"
  std::vector<Mib> waits;           // every mutex's "...total_wait_time", nanoseconds
};

// <i> = MALLCTL_ARENAS_ALL reads the sum over all arenas.
bool lookUpAllArenas(const char* name, Mib& mib) {
  if (!lookUp(name, mib)) return false;
  mib.parts[2] = MALLCTL_ARENAS_ALL;
  return true;
}

Ids makeIds() {
  Ids ids;
  bool ok = lookUp("epoch", ids.epoch) && lookUp("stats.allocated", ids.allocated) &&
            lookUp("stats.active", ids.active) && lookUp("stats.metadata", ids.metadata) &&
            lookUp("stats.retained", ids.retained) &&
            lookUp("stats.background_thread.num_threads", ids.backgroundThreads) &&
            lookUpAllArenas("stats.arenas.0.pdirty", ids.pdirty) &&
            lookUpAllArenas("stats.arenas.0.pmuzzy", ids.pmuzzy);
  std::size_t size = sizeof ids.pageSize;
  ok = ok && mallctl("arenas.page", &ids.pageSize, &size, nullptr, 0) == 0;

  // The mutexes it profiles: global ("stats.mutexes.<name>"), per arena
  // ("stats.arenas.<i>.mutexes.<name>") and per bin ("stats.arenas.<i>.bins.<j>.mutex").
  // A name this build does not keep is simply not added.
  for (const char* name :
       {"stats.mutexes.ctl.total_wait_time", "stats.mutexes.background_thread.total_wait_time",
        "stats.mutexes.prof.total_wait_time", "stats.mutexes.prof_thds_data.total_wait_time",
        "stats.mutexes.prof_dump.total_wait_time"}) {
    Mib mib;
    if (lookUp(name, mib)) ids.waits.push_back(mib);
  }
  for (const char* name :
       {"large", "extent_avail", "extents_dirty", "extents_muzzy", "extents_retained",
        "decay_dirty", "decay_muzzy", "base", "tcache_list"}) {
    char full[96];
    std::snprintf(full, sizeof full, "stats.arenas.0.mutexes.%s.total_wait_time", name);
    Mib mib;
    if (lookUpAllArenas(full, mib)) ids.waits.push_back(mib);
  }
  unsigned bins = 0;  // "arenas.nbins"
  size = sizeof bins;
  if (mallctl("arenas.nbins", &bins, &size, nullptr, 0) == 0) {
    Mib bin;
    if (lookUpAllArenas("stats.arenas.0.bins.0.mutex.total_wait_time", bin)) {
      for (unsigned j = 0; j < bins; ++j) {
        bin.parts[4] = j;
        ids.waits.push_back(bin);
      }
    }
  }
  ids.ok = ok;
  return ids;
}

const Ids& ids() {
  static const Ids* made = new Ids(makeIds());
  return *made;
}

}  // namespace

bool refreshAllocatorStats(AllocatorSnapshot& out) {
  const Ids& id = ids();
  if (!id.ok) return false;
  std::uint64_t epoch = 1;
  if (mallctlbymib(id.epoch.parts.data(), id.epoch.length, nullptr, nullptr, &epoch,
                   sizeof epoch) != 0) {
    return false;
  }
  std::size_t allocated = 0, active = 0, metadata = 0, retained = 0, pdirty = 0, pmuzzy = 0,
              threads = 0;
  if (!readMib(id.allocated, allocated) || !readMib(id.active, active) ||
      !readMib(id.metadata, metadata) || !readMib(id.retained, retained) ||
      !readMib(id.pdirty, pdirty) || !readMib(id.pmuzzy, pmuzzy) ||
      !readMib(id.backgroundThreads, threads)) {
    return false;
  }
  std::uint64_t waited = 0;
  for (const Mib& mib : id.waits) {
    std::uint64_t ns = 0;
    if (readMib(mib, ns)) waited += ns;
  }
  out.allocated = allocated;
  out.active = active;
  out.metadata = metadata;
  out.retained = retained;
  out.idle = (std::uint64_t{pdirty} + pmuzzy) * id.pageSize;
  out.mutexWaitNanoseconds = waited;
  out.backgroundThreads = threads;
  return true;
}

std::string_view allocatorVersion() {
  const char* version = nullptr;  // "version"
  std::size_t size = sizeof version;
  if (mallctl("version", &version, &size, nullptr, 0) != 0 || version == nullptr) return {};
  return version;
}

bool startAllocatorBackgroundThread() {
  // "max_background_threads" first: one thread does the purging for every arena.
  std::size_t one = 1;
  bool on = true;
  return mallctl("max_background_threads", nullptr, nullptr, &one, sizeof one) == 0 &&
         mallctl("background_thread", nullptr, nullptr, &on, sizeof on) == 0;
}

}  // namespace base

#else  // no allocator statistics

namespace base {

bool refreshAllocatorStats(AllocatorSnapshot&) {
  return false;
}
std::string_view allocatorVersion() {
  return {};
}
bool startAllocatorBackgroundThread() {
  return false;
}

}  // namespace base

#endif
