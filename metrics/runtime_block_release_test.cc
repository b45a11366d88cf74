// The runtime block over the release tree's allocator (jemalloc): its snapshot follows a large
// allocation up and back down, its figures add up and stay one population under load, and its
// lock-wait figure counts the time threads spent blocked on jemalloc's locks as well as on the
// service's own. Built only where jemalloc is linked.

#include <gtest/gtest.h>
#include <jemalloc/jemalloc.h>
#include <malloc.h>

#include <atomic>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <functional>
#include <iterator>
#include <latch>
#include <map>
#include <new>
#include <string>
#include <thread>
#include <vector>

#include "base/allocation_counter.h"
#include "base/allocator_hooks.h"
#include "base/allocator_stats.h"
#include "base/mutex.h"
#include "base/text_sink.h"
#include "metrics/lines_test_util.h"
#include "metrics/runtime_block.h"

namespace metrics {
namespace {

static_assert(base::kHasAllocatorStats, "this test needs the allocator's statistics");

// The service's block, written without metadata, as name -> value.
std::map<std::string, uint64_t> scrape() {
  testing::MetadataSwitchScope metadata(false);
  base::StringSink out;
  writeRuntimeStatsBlock(out);
  std::map<std::string, uint64_t> values;
  const std::string& text = out.text();
  for (size_t start = 0; start < text.size();) {
    const size_t end = text.find('\n', start);
    const std::string line = text.substr(start, end - start);
    const size_t space = line.rfind(' ');
    if (line.find('{') == std::string::npos) {
      values[line.substr(0, space)] = std::stoull(line.substr(space + 1));
    }
    start = end + 1;
  }
  return values;
}

// The first of the block's allocator figures' relations that `v` breaks, or "" when it keeps
// them all: one population (what operator new counted, taken with the allocator's snapshot) and
// the sums of the allocator's own figures.
std::string brokenRelation(std::map<std::string, uint64_t>& v) {
  const uint64_t alloc = v["cpp_memstats_alloc_bytes"];
  const uint64_t mallocs = v["cpp_memstats_mallocs_total"];
  const uint64_t objects = v["cpp_memstats_heap_objects"];
  const uint64_t inuse = v["cpp_memstats_heap_inuse_bytes"];
  const uint64_t heapSys = v["cpp_memstats_heap_sys_bytes"];
  const struct {
    const char* name;
    bool holds;
  } relations[] = {
      {"alloc_bytes == heap_alloc_bytes", alloc == v["cpp_memstats_heap_alloc_bytes"]},
      {"alloc_bytes_total >= alloc_bytes", v["cpp_memstats_alloc_bytes_total"] >= alloc},
      {"mallocs_total >= heap_objects", mallocs >= objects},
      {"heap_objects == mallocs_total - frees_total",
       objects == mallocs - v["cpp_memstats_frees_total"]},
      {"alloc_bytes <= heap_inuse_bytes", alloc <= inuse},
      {"heap_sys_bytes == heap_inuse + heap_idle + heap_released",
       heapSys ==
           inuse + v["cpp_memstats_heap_idle_bytes"] + v["cpp_memstats_heap_released_bytes"]},
      {"sys_bytes == heap_sys + metadata",
       v["cpp_memstats_sys_bytes"] == heapSys + v["cpp_memstats_metadata_bytes"]},
  };
  for (const auto& r : relations) {
    if (!r.holds) {
      std::string text = r.name;
      for (const auto& [name, value] : v) {
        if (name.starts_with("cpp_memstats_")) text += "\n  " + name + " " + std::to_string(value);
      }
      return text;
    }
  }
  return "";
}

void expectSumsHold(std::map<std::string, uint64_t>& v) {
  EXPECT_EQ(brokenRelation(v), "");
}

TEST(RuntimeStatsAllocator, followsALargeAllocationUpAndDown) {
  initRuntimeStats();
  constexpr uint64_t kBig = uint64_t{64} << 20;
  std::map<std::string, uint64_t> before = scrape();
  ASSERT_TRUE(before.count("cpp_memstats_alloc_bytes")) << "no allocator families";
  expectSumsHold(before);

  void* volatile big = ::operator new(kBig);
  std::memset(big, 1, kBig);  // resident too, not only reserved
  std::map<std::string, uint64_t> held = scrape();
  expectSumsHold(held);
  EXPECT_GE(held["cpp_memstats_alloc_bytes"], before["cpp_memstats_alloc_bytes"] + kBig);
  EXPECT_GE(held["cpp_memstats_heap_inuse_bytes"], before["cpp_memstats_heap_inuse_bytes"] + kBig);
  EXPECT_GE(held["cpp_memstats_alloc_bytes_total"],
            before["cpp_memstats_alloc_bytes_total"] + kBig);

  ::operator delete(big);
  std::map<std::string, uint64_t> after = scrape();
  expectSumsHold(after);
  EXPECT_LT(after["cpp_memstats_alloc_bytes"], held["cpp_memstats_alloc_bytes"] - kBig / 2);
  EXPECT_LT(after["cpp_memstats_heap_inuse_bytes"],
            held["cpp_memstats_heap_inuse_bytes"] - kBig / 2);

  // The freed pages are idle until the allocator's background thread gives them back to the
  // system, within about a second of decay; the wait is bounded.
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
  while (scrape()["cpp_memstats_heap_idle_bytes"] >= kBig / 8 &&
         std::chrono::steady_clock::now() < deadline) {
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
  }
  std::map<std::string, uint64_t> returned = scrape();
  expectSumsHold(returned);
  EXPECT_LT(returned["cpp_memstats_heap_idle_bytes"], kBig / 8);
  EXPECT_GE(returned["cpp_memstats_heap_released_bytes"],
            held["cpp_memstats_heap_released_bytes"] + kBig / 2);
}

// Every form of new and delete moves the counted live bytes by the block's size as jemalloc
// handed it out, and back: a delete that took back another size than its new added would make
// the live bytes drift.
TEST(RuntimeStatsAllocator, liveBytesComeBackAfterEveryForm) {
  initRuntimeStats();
  constexpr std::align_val_t kAlign{64};
  struct Form {
    const char* name;
    void* (*make)(std::size_t);
    void (*drop)(void*, std::size_t);
  };
  // clang-format off
  const Form forms[] = {
      {"plain", [](std::size_t n) { return ::operator new(n); },
                [](void* p, std::size_t) { ::operator delete(p); }},
      {"plain sized", [](std::size_t n) { return ::operator new(n); },
                      [](void* p, std::size_t n) { ::operator delete(p, n); }},
      {"array sized", [](std::size_t n) { return ::operator new[](n); },
                      [](void* p, std::size_t n) { ::operator delete[](p, n); }},
      {"aligned", [](std::size_t n) { return ::operator new(n, kAlign); },
                  [](void* p, std::size_t) { ::operator delete(p, kAlign); }},
      {"aligned sized", [](std::size_t n) { return ::operator new(n, kAlign); },
                        [](void* p, std::size_t n) { ::operator delete(p, n, kAlign); }},
  };
  // clang-format on
  auto counted = [] { return base::allocatorHooks().allocationTotals(); };
  for (const Form& form : forms) {
    for (const std::size_t size : {std::size_t{0}, std::size_t{24}, std::size_t{1000},
                                   std::size_t{40000}, std::size_t{3} << 20}) {
      SCOPED_TRACE(::testing::Message() << form.name << ", " << size << " bytes");
      const base::AllocationTotals before = counted();
      void* volatile p = form.make(size);
      const base::AllocationTotals made = counted();
      const std::size_t usable = malloc_usable_size(p);
      form.drop(p, size);
      const base::AllocationTotals after = counted();
      EXPECT_GE(usable, size);
      EXPECT_EQ(made.bytes - before.bytes, usable);
      EXPECT_EQ(after.freedBytes - made.freedBytes, usable);
    }
  }
}

// Over 1,000 scrapes on two threads while four others allocate and free blocks of many sizes,
// some freed by another thread than the one that made them, every scrape keeps every relation,
// and each scraper sees the cumulative figures only grow.
TEST(RuntimeStatsAllocator, figuresAreOnePopulationUnderLoad) {
  initRuntimeStats();
  constexpr int kLoaders = 4;
  constexpr int kScrapers = 2;
  constexpr int kScrapesEach = 500;
  constexpr std::size_t kSizes[] = {8, 24, 100, 1000, 4096, 20000, 40000, 100000, 1 << 20};
  constexpr int kHeld = 32;
  // Blocks handed between loaders: each swaps its block in and frees the one it takes out.
  std::atomic<void*> mailbox[kLoaders] = {};
  std::atomic<bool> done{false};
  std::atomic<uint64_t> rounds{0};
  // Rounds the loaders have finished so far, published every kPublishEvery rounds: each scrape
  // waits until the loaders have made kRoundsPerScrape more, so every scrape meets allocations
  // in flight however the machine shares its cores between loaders and scrapers.
  constexpr uint64_t kPublishEvery = 16;
  constexpr uint64_t kRoundsPerScrape = 100;
  std::atomic<uint64_t> progress{0};
  std::atomic<int> stalled{0};
  std::latch started(kLoaders + 1);  // the scrapes begin once every loader runs
  std::atomic<int> broken{0};
  std::string firstBroken;
  base::Mutex firstMu;

  std::vector<std::thread> loaders;
  for (int t = 0; t < kLoaders; ++t) {
    loaders.emplace_back([&, t] {
      void* held[kHeld] = {};
      std::size_t sizes[kHeld] = {};
      started.count_down();
      // Bounded whatever the scrapers do: the loaders give up after 30 s, later than any
      // scraper waits for them.
      const auto giveUp = std::chrono::steady_clock::now() + std::chrono::seconds(30);
      uint64_t i = 0;
      for (; !done.load(std::memory_order_relaxed); ++i) {
        if (i % 4096 == 0 && std::chrono::steady_clock::now() > giveUp) break;
        const int slot = static_cast<int>(i % kHeld);
        if (held[slot] != nullptr) {
          if (i % 3 == 0) {
            ::operator delete(held[slot], sizes[slot]);
          } else {
            ::operator delete(held[slot]);
          }
        }
        sizes[slot] = kSizes[(i * 7 + static_cast<uint64_t>(t)) % std::size(kSizes)];
        held[slot] = ::operator new(sizes[slot]);
        static_cast<char*>(held[slot])[0] = 1;
        if (i % kPublishEvery == kPublishEvery - 1) {
          progress.fetch_add(kPublishEvery, std::memory_order_relaxed);
        }
        if (i % 16 == 0) {
          void* mine = ::operator new(sizes[slot]);
          // Release and acquire: the block's new happens before its delete on the other thread.
          ::operator delete(mailbox[(t + 1) % kLoaders].exchange(mine, std::memory_order_acq_rel));
        }
      }
      for (void* p : held) ::operator delete(p);
      rounds.fetch_add(i, std::memory_order_relaxed);
    });
  }
  started.arrive_and_wait();
  std::vector<std::thread> scrapers;
  for (int t = 0; t < kScrapers; ++t) {
    scrapers.emplace_back([&] {
      uint64_t mallocs = 0, frees = 0, bytes = 0;
      uint64_t seen = progress.load(std::memory_order_relaxed);
      const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(20);
      for (int i = 0; i < kScrapesEach; ++i) {
        while (progress.load(std::memory_order_relaxed) < seen + kRoundsPerScrape) {
          if (std::chrono::steady_clock::now() > deadline) {
            stalled.fetch_add(1, std::memory_order_relaxed);
            break;
          }
          std::this_thread::yield();
        }
        seen = progress.load(std::memory_order_relaxed);
        std::map<std::string, uint64_t> v = scrape();
        std::string why = brokenRelation(v);
        if (why.empty() &&
            (v["cpp_memstats_mallocs_total"] < mallocs || v["cpp_memstats_frees_total"] < frees ||
             v["cpp_memstats_alloc_bytes_total"] < bytes)) {
          why = "a cumulative figure went back";
        }
        mallocs = v["cpp_memstats_mallocs_total"];
        frees = v["cpp_memstats_frees_total"];
        bytes = v["cpp_memstats_alloc_bytes_total"];
        if (!why.empty() && broken.fetch_add(1, std::memory_order_relaxed) == 0) {
          base::MutexLock lock(firstMu);
          firstBroken = why;
        }
      }
    });
  }
  for (std::thread& t : scrapers) t.join();
  done.store(true, std::memory_order_relaxed);
  for (std::thread& t : loaders) t.join();
  for (std::atomic<void*>& box : mailbox) ::operator delete(box.load());
  base::MutexLock lock(firstMu);
  EXPECT_EQ(broken.load(), 0) << "of " << kScrapers * kScrapesEach << " scrapes; the first:\n"
                              << firstBroken;
  // The load ran beside the scrapes: the loaders made progress before every scrape.
  EXPECT_EQ(stalled.load(), 0) << "scrapes that found the loaders stalled for 20 s";
  std::printf("%llu rounds of the loaders beside %d scrapes\n",
              static_cast<unsigned long long>(rounds.load()), kScrapers * kScrapesEach);
}

// cpp_sync_mutex_wait_seconds_total as the service's block writes it.
double lockWaitSeconds() {
  testing::MetadataSwitchScope metadata(false);
  base::StringSink out;
  writeRuntimeStatsBlock(out);
  const std::string key = "\ncpp_sync_mutex_wait_seconds_total ";
  const std::string text = "\n" + out.text();
  const size_t at = text.find(key);
  EXPECT_NE(at, std::string::npos) << text;
  return at == std::string::npos ? 0 : std::stod(text.substr(at + key.size()));
}

// Runs `contend` until the lock-wait figure grows, for at most 3 s; returns the growth. One round
// can go by without a wait that counts: the scheduler may run the threads one after another, and
// jemalloc times its waits with a clock of a few milliseconds' resolution, so a short wait often
// reads as none.
double lockWaitGrowth(const std::function<void()>& contend) {
  initRuntimeStats();
  const double before = lockWaitSeconds();
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(3);
  double grown = 0;
  while (grown <= 0 && std::chrono::steady_clock::now() < deadline) {
    contend();
    grown = lockWaitSeconds() - before;
  }
  return grown;
}

// Several threads on one arena, each allocating and freeing large blocks (beyond the thread
// caches, so that every call takes the arena's extent locks) for about 20 ms, all at once.
void contendOnAnArena() {
  constexpr int kThreads = 8;
  std::atomic<int> ready{0};
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t) {
    threads.emplace_back([&, t] {
      // Arena 0 for all of them, whatever arena each was given by default.
      unsigned arena = 0;
      EXPECT_EQ(mallctl("thread.arena", nullptr, nullptr, &arena, sizeof arena), 0);
      ready.fetch_add(1);
      while (ready.load() < kThreads) std::this_thread::yield();
      const auto end = std::chrono::steady_clock::now() + std::chrono::milliseconds(20);
      for (size_t i = t; std::chrono::steady_clock::now() < end; ++i) {
        void* volatile block = std::malloc((64 + i % 16 * 64) << 10);
        std::free(block);
      }
    });
  }
  for (std::thread& th : threads) th.join();
}

TEST(RuntimeStatsLockWait, countsTheAllocatorsLocks) {
  const uint64_t ownBefore = base::mutexWaitNanoseconds();
  const double grown = lockWaitGrowth(contendOnAnArena);
  // Nothing here blocks on a base::Mutex, so the growth is all jemalloc's.
  ASSERT_EQ(base::mutexWaitNanoseconds(), ownBefore);
  EXPECT_GT(grown, 0) << "no wait on jemalloc's locks counted";
}

// One thread holds a base::Mutex while another blocks on it.
void contendOnAMutex() {
  base::Mutex mu;
  std::atomic<bool> trying{false};
  mu.lock();
  std::thread waiter([&] {
    trying.store(true);
    base::MutexLock lock(mu);
  });
  while (!trying.load()) std::this_thread::yield();
  std::this_thread::sleep_for(std::chrono::milliseconds(20));
  mu.unlock();
  waiter.join();
}

TEST(RuntimeStatsLockWait, countsTheServicesOwnLocks) {
  const uint64_t ownBefore = base::mutexWaitNanoseconds();
  const double grown = lockWaitGrowth(contendOnAMutex);
  const double ownGrown = static_cast<double>(base::mutexWaitNanoseconds() - ownBefore) / 1e9;
  EXPECT_GT(ownGrown, 0);
  // The allocator's waits, if any, come on top; a part in a million allows for the rounding of
  // the figure's text.
  EXPECT_GE(grown, ownGrown * (1 - 1e-6));
}

}  // namespace
}  // namespace metrics
