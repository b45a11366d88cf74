// The runtime block over the release tree's allocator (jemalloc): its snapshot follows a large
// allocation up and back down, its figures add up, and its lock-wait figure counts the time
// threads spent blocked on jemalloc's locks as well as on the service's own. Built only where
// jemalloc is linked.

#include <gtest/gtest.h>
#include <jemalloc/jemalloc.h>

#include <atomic>
#include <chrono>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <functional>
#include <map>
#include <new>
#include <string>
#include <thread>
#include <vector>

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

void expectSumsHold(std::map<std::string, uint64_t>& v) {
  EXPECT_EQ(v["cpp_memstats_heap_sys_bytes"], v["cpp_memstats_heap_inuse_bytes"] +
                                                  v["cpp_memstats_heap_idle_bytes"] +
                                                  v["cpp_memstats_heap_released_bytes"]);
  EXPECT_EQ(v["cpp_memstats_sys_bytes"],
            v["cpp_memstats_heap_sys_bytes"] + v["cpp_memstats_metadata_bytes"]);
  EXPECT_EQ(v["cpp_memstats_heap_objects"],
            v["cpp_memstats_mallocs_total"] - v["cpp_memstats_frees_total"]);
  EXPECT_EQ(v["cpp_memstats_heap_alloc_bytes"], v["cpp_memstats_alloc_bytes"]);
  EXPECT_LE(v["cpp_memstats_alloc_bytes"], v["cpp_memstats_heap_inuse_bytes"]);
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
