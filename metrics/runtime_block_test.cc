/*
 * Checks the text that the runtime metrics block writes, by writing it to an in-memory sink and
 * parsing the result back. Small parsers split the text into lines, families, values and histogram
 * buckets, which the tests compare with tables of expected rows. The histogram writer is tested on
 * its own first, then the whole block, then the process's own figure table. Where a block test
 * fakes figures, it publishes them before building the block, because absent figures are logged
 * during construction, and it writes last. The metadata switch lives outside the block, so tests
 * whose expected text depends on it set it through a scope object before writing.
 */
#include "metrics/runtime_block.h"

#include <gnu/libc-version.h>
#include <gtest/gtest.h>
#include <sys/resource.h>

#include <array>
#include <cmath>
#include <cstdint>
#include <limits>
#include <new>
#include <regex>
#include <string>
#include <vector>

#include "base/allocation_counter.h"
#include "base/allocator_stats.h"
#include "base/runtime_stats.h"
#include "base/text_sink.h"
#include "metrics/lines_test_util.h"
#include "metrics/process_block_test_util.h"

namespace metrics {
namespace {

using testing::LogCapture;
using testing::MetadataSwitchScope;

constexpr double kInf = std::numeric_limits<double>::infinity();

// Splits text into lines without their newlines. The last line must end in a newline too, because
// the next start is computed from the position of the newline just found. Empty text gives no
// lines.
std::vector<std::string> linesOf(const std::string& text) {
  std::vector<std::string> lines;
  for (size_t start = 0; start < text.size();) {
    const size_t end = text.find('\n', start);
    lines.push_back(text.substr(start, end - start));
    start = end + 1;
  }
  return lines;
}

// The families of a text, from its "# TYPE" lines, in order.
std::vector<std::string> familiesOf(const std::string& text) {
  std::vector<std::string> families;
  for (const std::string& line : linesOf(text)) {
    // The prefix "# TYPE " is 7 characters and the type follows the last space. In "# TYPE
    // wait_seconds histogram" that space is at index 19, so 19 - 7 = 12 characters are taken:
    // "wait_seconds".
    if (line.rfind("# TYPE ", 0) == 0) families.push_back(line.substr(7, line.rfind(' ') - 7));
  }
  return families;
}

// The value of the first line that starts with `name` and a space; -1 when there is none.
double valueOf(const std::string& text, const std::string& name) {
  for (const std::string& line : linesOf(text)) {
    // The space in the prefix keeps a name from matching a longer one: "cpp_memstats_alloc_bytes "
    // does not match the line of "cpp_memstats_alloc_bytes_total".
    if (line.rfind(name + " ", 0) == 0) return std::stod(line.substr(name.size() + 1));
  }
  return -1;
}

// One parsed bucket line. The bound stays text so that "+Inf" can be compared exactly, and the
// count is cumulative, as written.
struct Bucket {
  std::string le;
  uint64_t count;
};

// The bucket lines of histogram `name` in a text without metadata.
std::vector<Bucket> bucketsOf(const std::string& text, const std::string& name) {
  // The name goes into the pattern unescaped, so it must hold no regex metacharacters. The "re"
  // delimiter is needed because the pattern itself contains a parenthesis followed by a quote,
  // which would end a plain raw string.
  const std::regex line("^" + name + R"re(_bucket\{le="([^"]+)"\} (\d+)$)re");
  std::vector<Bucket> buckets;
  for (const std::string& l : linesOf(text)) {
    std::smatch m;
    // A line of any other form, such as metadata, fails the test but does not stop the parsing,
    // hence the check for an empty match before the groups are read.
    EXPECT_TRUE(std::regex_match(l, m, line)) << l;
    if (!m.empty()) buckets.push_back({m[1], std::stoull(m[2])});
  }
  return buckets;
}

// Bounds 0, 0.01, 0.02, ... (n of them), optionally ending in +Inf, and counts 1, 2, 3, ...
struct Shape {
  std::vector<double> bounds;
  // One fewer than the bounds: counts[i] belongs to the range between bounds[i] and bounds[i + 1].
  std::vector<uint64_t> counts;
  uint64_t total = 0;
};
// For example, evenShape(10, 1) gives bounds 0 to 9, counts 1 to 9 and a total of 45. The counts
// all differ, so a bucket dropped or added twice shows up in the sums.
Shape evenShape(size_t nBounds, double step, bool lastInfinite = false) {
  Shape s;
  for (size_t i = 0; i < nBounds; ++i) s.bounds.push_back(static_cast<double>(i) * step);
  // Replaces the last bound instead of adding one, so the number of counts stays the same. This
  // needs at least one bound.
  if (lastInfinite) s.bounds.back() = kInf;
  // Written as i + 1 < nBounds because nBounds - 1 would wrap around for zero bounds.
  for (size_t i = 0; i + 1 < nBounds; ++i) {
    s.counts.push_back(i + 1);
    s.total += i + 1;
  }
  return s;
}

TEST(RuntimeHistogramLines, foldsThinsAndClosesWithTheTotal) {
  struct Row {
    const char* name;
    std::string family;
    Shape shape;
    size_t wantBucketLines;  // besides the "+Inf" line
  };
  // In the seconds rows only bounds up to 1 keep a line. With step 0.111 the last such bound is 9
  // * 0.111 = 0.999, which leaves 10 bounds and thus 9 lines; with step 1/32, the bound 32/32 = 1
  // still counts, which leaves 33. With step 2 only the bound 0 is left, and the lowest bound gets
  // no line, so just "+Inf" is written.
  const Row rows[] = {
      {"10 bounds: a line per bucket", "h_bytes", evenShape(10, 1), 9},
      {"31 bounds: thinned to 29", "h_bytes", evenShape(31, 1), 29},
      {"60 bounds: thinned to 30", "h_bytes", evenShape(60, 1), 30},
      {"200 bounds: still 30", "h_bytes", evenShape(200, 1), 30},
      {"an infinite last bound has no line of its own", "h_bytes", evenShape(10, 1, true), 8},
      {"seconds: 10 bounds left after folding 50", "h_seconds", evenShape(60, 0.111), 9},
      {"seconds: 33 left after folding, thinned", "h_seconds", evenShape(40, 1.0 / 32), 29},
      {"seconds: everything above 1 s", "h_seconds", evenShape(5, 2), 0},
      {"the ending alone folds", "_seconds", evenShape(60, 0.111), 9},
      {"a name not ending in _seconds does not fold", "h_second", evenShape(10, 0.5), 9},
      {"one bound, no count", "h_bytes", {{0.5}, {}, 0}, 0},
  };
  MetadataSwitchScope metadata(false);
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    base::StringSink out;
    writeRuntimeHistogramLines(out, row.family, row.shape.bounds, row.shape.counts);
    const std::vector<Bucket> buckets = bucketsOf(out.text(), row.family);
    // Must stop the test here: the checks below call back() and subtract 1 from the size.
    ASSERT_FALSE(buckets.empty());
    EXPECT_EQ(buckets.size() - 1, row.wantBucketLines);
    EXPECT_EQ(buckets.back().le, "+Inf");
    // Folding and thinning may drop lines but not counts, so the closing line still carries the
    // sum of all of them.
    EXPECT_EQ(buckets.back().count, row.shape.total);
    for (size_t i = 0; i + 1 < buckets.size(); ++i) {
      SCOPED_TRACE(buckets[i].le);
      EXPECT_NE(buckets[i].le, "+Inf");
      // Counts are cumulative, so they may not fall from one line to the next, the "+Inf" line
      // included.
      EXPECT_LE(buckets[i].count, buckets[i + 1].count);
      if (i > 0) {
        EXPECT_LT(std::stod(buckets[i - 1].le), std::stod(buckets[i].le));
      }
      if (row.family.ends_with("_seconds")) {
        EXPECT_LE(std::stod(buckets[i].le), 1);
      }
    }
  }
}

TEST(RuntimeHistogramLines, writesCumulativeLinesAfterItsMetadata) {
  MetadataSwitchScope metadata(true);
  base::StringSink out;
  // The sums run 1, then 1 + 2 = 3. The bound 1.5 is above one second, so its 3 joins the 4 of the
  // last bucket in "+Inf": 3 + 3 + 4 = 10.
  const double bounds[] = {0, 0.25, 1, 1.5, kInf};
  const uint64_t counts[] = {1, 2, 3, 4};
  writeRuntimeHistogramLines(out, "wait_seconds", bounds, counts);
  EXPECT_EQ(out.text(),
            "# HELP wait_seconds\n"
            "# TYPE wait_seconds histogram\n"
            "wait_seconds_bucket{le=\"0.25\"} 1\n"
            "wait_seconds_bucket{le=\"1\"} 3\n"
            "wait_seconds_bucket{le=\"+Inf\"} 10\n");
}

TEST(RuntimeHistogramLines, refusesBoundsThatDoNotFitTheCounts) {
  const double bounds[] = {0, 1, 2};
  const uint64_t counts[] = {1, 2, 3};
  base::StringSink out;
  try {
    writeRuntimeHistogramLines(out, "h_seconds", bounds, counts);
    ADD_FAILURE() << "no failure";
  } catch (const RuntimeStatsError& e) {
    EXPECT_STREQ(e.what(),
                 "the number of buckets must be bigger than the number of counts by 1 in "
                 "histogram h_seconds; got buckets=3, counts=3");
  }
  // The shape is checked before anything is written, so a refused histogram leaves neither
  // metadata nor a partial set of buckets behind.
  EXPECT_EQ(out.text(), "");
}

// An interface publishing the given entries of the figure table, with fixed values.
void publishFake(base::RuntimeStats& stats, bool latency, bool lockWait, bool limit) {
  if (latency) {
    stats.publish(std::string(base::kSchedulingLatencyFigure), base::StatKind::kHistogram,
                  [](const base::AllocatorSnapshot*, base::StatValue& v) {
                    // The block writes these as cumulative counts: 2 up to 0.5 and 2 + 3 = 5 for
                    // "+Inf". The infinite last bound adds no line of its own.
                    v.bounds = {0, 0.5, kInf};
                    v.counts = {2, 3};
                  });
  }
  if (lockWait) {
    stats.publish(std::string(base::kLockWaitFigure), base::StatKind::kFloat64,
                  [](const base::AllocatorSnapshot*, base::StatValue& v) { v.float64 = 0.125; });
  }
  if (limit) {
    stats.publish(std::string(base::kMemoryLimitFigure), base::StatKind::kUint64,
                  [](const base::AllocatorSnapshot*, base::StatValue& v) { v.uint64 = 4096; });
  }
}

// Every family the block can write, in block order, with what feeds it.
enum class Feed { kTable, kAllocator, kCounted, kAlways };
struct Family {
  const char* name;
  Feed feed;
};
// The kTable entries must stay in the order latency, lock wait, limit, because the test below
// pairs the n-th of them with present[n].
const Family kAllFamilies[] = {
    {"cpp_sched_latencies_seconds", Feed::kTable},
    {"cpp_sync_mutex_wait_seconds_total", Feed::kTable},
    {"cpp_memory_limit_bytes", Feed::kTable},
    {"cpp_memstats_alloc_bytes", Feed::kAllocator},
    {"cpp_memstats_alloc_bytes_total", Feed::kCounted},
    {"cpp_memstats_frees_total", Feed::kCounted},
    {"cpp_memstats_metadata_bytes", Feed::kAllocator},
    {"cpp_memstats_heap_alloc_bytes", Feed::kAllocator},
    {"cpp_memstats_heap_idle_bytes", Feed::kAllocator},
    {"cpp_memstats_heap_inuse_bytes", Feed::kAllocator},
    {"cpp_memstats_heap_objects", Feed::kCounted},
    {"cpp_memstats_heap_released_bytes", Feed::kAllocator},
    {"cpp_memstats_heap_sys_bytes", Feed::kAllocator},
    {"cpp_memstats_mallocs_total", Feed::kCounted},
    {"cpp_memstats_sys_bytes", Feed::kAllocator},
    {"cpp_cpu_count", Feed::kAlways},
    {"cpp_loop_threads", Feed::kAlways},
    {"cpp_tasks", Feed::kAlways},
    {"cpp_threads", Feed::kAlways},
    {"cpp_info", Feed::kAlways},
    {"cpp_info_ext", Feed::kAlways},
};

TEST(RuntimeStatsBlock, writesWhatTheRuntimeHasInOrderAndLogsWhatItLacks) {
  struct Row {
    const char* name;
    bool latency, lockWait, limit;
    RuntimeStatsBlock::Options options;
  };
  // A table figure that is absent must be logged, while a source switched off through the options
  // only drops its families: the row without counting expects an empty log.
  const Row rows[] = {
      {"everything", true, true, true, {}},
      {"no lock waiting", true, false, true, {}},
      {"no table entry at all", false, false, false, {}},
      {"no counting operator new", true, true, true, {.countedAllocations = false}},
      {"no allocator statistics", true, false, true, {.allocatorStats = false}},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    base::RuntimeStats stats;
    publishFake(stats, row.latency, row.lockWait, row.limit);
    // Has to exist before the block is built, since the messages about absent figures are expected
    // from the constructor.
    LogCapture log;
    const RuntimeStatsBlock block(stats, kRuntimeFigures, row.options);

    std::vector<std::string> wantLog;
    // Same order as kRuntimeFigures, as the loop below indexes both with i.
    const bool present[] = {row.latency, row.lockWait, row.limit};
    for (size_t i = 0; i < std::size(kRuntimeFigures); ++i) {
      if (present[i]) continue;
      wantLog.push_back(
          "INFO: metrics: do not expose " + std::string(kRuntimeFigures[i].expositionName) +
          " metric, since the corresponding metric " + std::string(kRuntimeFigures[i].runtimeName) +
          " isn't supported in the current C++ runtime");
    }
    // Taking the log also empties it, which lets the later check see only what write() logs.
    EXPECT_EQ(log.take(), wantLog);

    std::vector<std::string> want;
    size_t tableEntry = 0;
    for (const Family& f : kAllFamilies) {
      // present is read only for kTable families. That guard matters, because tableEntry is
      // already 3, past the end of the array, once the third of them has been handled.
      const bool written =
          f.feed == Feed::kAlways || (f.feed == Feed::kTable && present[tableEntry]) ||
          (f.feed == Feed::kCounted && row.options.countedAllocations) ||
          (f.feed == Feed::kAllocator && row.options.allocatorStats && base::kHasAllocatorStats);
      // Advances for absent figures as well; otherwise the next table family would be matched with
      // the wrong flag.
      if (f.feed == Feed::kTable) ++tableEntry;
      if (written) want.push_back(f.name);
    }

    MetadataSwitchScope metadata(true);
    base::StringSink out;
    block.write(out);
    EXPECT_EQ(familiesOf(out.text()), want) << out.text();
    // One metadata pair per family, directly before its first line.
    const std::vector<std::string> lines = linesOf(out.text());
    size_t helps = 0;
    for (size_t i = 0; i < lines.size(); ++i) {
      if (lines[i].rfind("# HELP ", 0) != 0) continue;
      ++helps;
      const std::string family = lines[i].substr(7);
      // Guards the two lookups ahead: the type line at i + 1 and the first sample at i + 2.
      ASSERT_LT(i + 2, lines.size());
      EXPECT_EQ(lines[i + 1].rfind("# TYPE " + family + " ", 0), 0u) << lines[i + 1];
      // Only a prefix is compared, since a histogram's first sample goes on with "_bucket" and an
      // info line with its labels.
      EXPECT_EQ(lines[i + 2].rfind(family, 0), 0u) << lines[i + 2];
    }
    EXPECT_EQ(helps, want.size());
    if (row.latency) {
      EXPECT_NE(out.text().find("cpp_sched_latencies_seconds_bucket{le=\"0.5\"} 2\n"
                                "cpp_sched_latencies_seconds_bucket{le=\"+Inf\"} 5\n"),
                std::string::npos);
    }
    if (row.lockWait) {
      EXPECT_EQ(valueOf(out.text(), "cpp_sync_mutex_wait_seconds_total"), 0.125);
    }
    if (row.limit) {
      EXPECT_EQ(valueOf(out.text(), "cpp_memory_limit_bytes"), 4096);
    }
    // Also proves that the line is there, because valueOf gives -1 for a missing one.
    EXPECT_GE(valueOf(out.text(), "cpp_tasks"), 1);
    EXPECT_EQ(log.take(), std::vector<std::string>{}) << "logged while writing";

    MetadataSwitchScope noMetadata(false);
    base::StringSink bare;
    block.write(bare);
    EXPECT_EQ(bare.text().find('#'), std::string::npos);
    // Without metadata each family loses exactly its HELP and TYPE lines, so 21 families mean 42
    // lines fewer, and the sample lines stay.
    EXPECT_EQ(linesOf(bare.text()).size(), lines.size() - 2 * want.size());
  }
}

TEST(RuntimeStatsBlock, aFigureOutsideItsKindFailsTheScrapeAfterWhatWasWritten) {
  struct Row {
    const char* name;
    base::StatKind kind;
    std::vector<double> bounds;
    std::string wantMessage;
  };
  const Row rows[] = {
      {"no value kind",
       base::StatKind::kNone,
       {},
       "BUG: unexpected metric without a value kind: \"locks.wait.seconds\""},
      {"an unknown kind", static_cast<base::StatKind>(7), {}, "unexpected metric kind=7"},
      {"a histogram out of shape",
       base::StatKind::kHistogram,
       {0, 1},
       "the number of buckets must be bigger than the number of counts by 1 in histogram "
       "cpp_sync_mutex_wait_seconds_total; got buckets=2, counts=0"},
  };
  MetadataSwitchScope metadata(false);
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    base::RuntimeStats stats;
    publishFake(stats, true, false, true);
    // Published last but written second: the expected output ends before the memory limit, so the
    // block follows its own figure order and not the order of publishing. The callback holds a
    // reference to the row, which outlives the stats object of this iteration. It sets no counts,
    // hence "counts=0" in the histogram's message.
    stats.publish(
        std::string(base::kLockWaitFigure), row.kind,
        [&row](const base::AllocatorSnapshot*, base::StatValue& v) { v.bounds = row.bounds; });
    LogCapture log;
    // Stands outside the try block because a bad kind or shape must surface in write(), when the
    // value is read, and not during construction.
    const RuntimeStatsBlock block(stats, kRuntimeFigures, {});
    base::StringSink out;
    try {
      block.write(out);
      ADD_FAILURE() << "no failure";
    } catch (const RuntimeStatsError& e) {
      EXPECT_EQ(e.what(), row.wantMessage);
    }
    // The histogram before the failing figure stays written; nothing after it is.
    EXPECT_EQ(out.text(),
              "cpp_sched_latencies_seconds_bucket{le=\"0.5\"} 2\n"
              "cpp_sched_latencies_seconds_bucket{le=\"+Inf\"} 5\n");
  }
}

TEST(RuntimeStatsBlock, buildLinesNameTheLibrariesAndTheCompiler) {
  base::RuntimeStats stats;
  // With an empty figure list no table family is written. The two info lines checked below close
  // the block.
  const RuntimeStatsBlock block(stats, {}, {});
  MetadataSwitchScope metadata(false);
  base::StringSink out;
  block.write(out);
  const std::vector<std::string> lines = linesOf(out.text());
  ASSERT_GE(lines.size(), 2u);

  // Builds a regex, so the plus signs of the library name and each dot of the glibc version are
  // escaped to match literally. The eight digits stand in for the library's date stamp, which
  // varies between builds.
  std::string version = "libstdc\\+\\+ " + std::to_string(_GLIBCXX_RELEASE) +
                        R"( \(\d{8}\), glibc )" +
                        std::regex_replace(gnu_get_libc_version(), std::regex(R"(\.)"), "\\.");
  // The allocator is named only in builds that have its statistics, so the pattern must grow with
  // them.
  if (base::kHasAllocatorStats) version += R"(, jemalloc \d+\.\d+\.\d+-\d+-g[0-9a-f]{40})";
  EXPECT_TRUE(std::regex_match(lines[lines.size() - 2],
                               std::regex("cpp_info\\{version=\"" + version + "\"\\} 1")))
      << lines[lines.size() - 2];
  EXPECT_TRUE(std::regex_match(
      lines.back(), std::regex(R"re(cpp_info_ext\{compiler="(g\+\+|clang\+\+) \d+\.\d+\.\d+", )re"
                               R"re(arch="amd64", os="linux", prefix="/[^"]*"\} 1)re")))
      << lines.back();
}

// The counted figures as the block writes them, on this test's thread, the only one running.
TEST(RuntimeStatsBlock, countedFiguresMoveByExactlyWhatWasAllocated) {
  if (!base::kCountsAllocations) {
    GTEST_SKIP() << "operator new cannot be replaced under ThreadSanitizer";
  }
  base::RuntimeStats stats;
  const RuntimeStatsBlock block(stats, {}, {});
  MetadataSwitchScope metadata(false);
  // Every scrape allocates the same: the output never grows, and nothing kept between the
  // readings lives on the heap.
  base::StringSink out;
  out.text().reserve(1 << 16);
  // Returns mallocs, allocated bytes, frees and live objects, in that order. Doubles hold integers
  // exactly up to 2^53, so the differences below can be compared for equality.
  auto figures = [&] {
    out.clear();
    block.write(out);
    return std::array<double, 4>{valueOf(out.text(), "cpp_memstats_mallocs_total"),
                                 valueOf(out.text(), "cpp_memstats_alloc_bytes_total"),
                                 valueOf(out.text(), "cpp_memstats_frees_total"),
                                 valueOf(out.text(), "cpp_memstats_heap_objects")};
  };
  (void)figures();  // first-use set-up
  // What one scrape itself allocates between two readings, measured with nothing in between.
  const std::array<double, 4> a = figures();
  // The step from a to b is the cost of one scrape, including the parsing done after the previous
  // write. It is subtracted from the later steps.
  const std::array<double, 4> b = figures();

  constexpr int kN = 1000;
  constexpr size_t kSize = 40;
  // A static array takes no heap memory of its own, and the volatile slots force each pointer to
  // be really stored and loaded, so the allocations cannot be treated as unused.
  static void* volatile held[kN];
  for (void* volatile& p : held) p = ::operator new(kSize);
  const std::array<double, 4> c = figures();
  for (void* volatile& p : held) ::operator delete(p);
  const std::array<double, 4> d = figures();

  const double scrapeNews = b[0] - a[0];
  const double scrapeBytes = b[1] - a[1];
  const double scrapeFrees = b[2] - a[2];
  EXPECT_EQ(c[0] - b[0], scrapeNews + kN);
  // Requested bytes are counted, not the allocator's rounded sizes: 1000 * 40 = 40000 on top of
  // the scrape's own.
  EXPECT_EQ(c[1] - b[1], scrapeBytes + kN * kSize);
  EXPECT_EQ(c[2] - b[2], scrapeFrees);
  // Exactly 1000 more live objects means that a scrape frees as many objects as it allocates.
  EXPECT_EQ(c[3] - b[3], kN);
  EXPECT_EQ(d[2] - c[2], scrapeFrees + kN);
  EXPECT_EQ(d[3], b[3]);
  // Live objects are mallocs minus frees within the same scrape, so the three figures must agree
  // in every reading.
  for (const std::array<double, 4>* f : {&a, &b, &c, &d}) EXPECT_EQ((*f)[3], (*f)[0] - (*f)[2]);
}

TEST(RuntimeStats, memoryLimitIsTheSoftAddressSpaceLimit) {
  struct rlimit saved {};
  ASSERT_EQ(::getrlimit(RLIMIT_AS, &saved), 0);
  // 2^47 bytes is all the address space a process has here: a limit that binds nothing, so
  // the sanitizers' reservations still fit.
  const rlim_t huge = rlim_t{1} << 47;
  struct Row {
    const char* name;
    rlim_t soft;
    uint64_t want;
  };
  // With no limit the figure is 2^63 - 1, the largest signed 64-bit value, and not the raw
  // RLIM_INFINITY. A finite limit is passed on unchanged.
  const Row rows[] = {
      {"unlimited", RLIM_INFINITY, 9223372036854775807u},
      {"a limit", huge, uint64_t{huge}},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    // A soft limit cannot be raised above the hard one. The skip returns from the whole test, so
    // the rows after it do not run either.
    if (row.soft > saved.rlim_max) GTEST_SKIP() << "the hard limit is below " << row.soft;
    struct rlimit limit = saved;
    limit.rlim_cur = row.soft;
    ASSERT_EQ(::setrlimit(RLIMIT_AS, &limit), 0);
    base::RuntimeStats::Sample sample{base::kMemoryLimitFigure, {}};
    base::runtimeStats().read({&sample, 1}, nullptr);
    // The limit holds for the whole process, so it is put back right after the reading and before
    // the checks, and a failed expectation cannot leave it changed for later tests.
    ASSERT_EQ(::setrlimit(RLIMIT_AS, &saved), 0);
    EXPECT_EQ(sample.value.kind, base::StatKind::kUint64);
    EXPECT_EQ(sample.value.uint64, row.want);
  }
}

TEST(RuntimeStats, theProcessTablePublishesTheThreeFigures) {
  EXPECT_EQ(base::runtimeStats().names(),
            (std::vector<std::string>{std::string(base::kSchedulingLatencyFigure),
                                      std::string(base::kLockWaitFigure),
                                      std::string(base::kMemoryLimitFigure)}));
  // The second name is not in the table. Reading it must not throw or disturb the first sample;
  // its value simply keeps the kind kNone.
  base::RuntimeStats::Sample samples[] = {{base::kSchedulingLatencyFigure, {}},
                                          {"no.such.figure", {}}};
  base::runtimeStats().read(samples, nullptr);
  EXPECT_EQ(samples[0].value.kind, base::StatKind::kHistogram);
  // The real histogram must have the shape that the line writer demands, one bound more than
  // counts, or a scrape would fail.
  EXPECT_EQ(samples[0].value.bounds.size(), samples[0].value.counts.size() + 1);
  EXPECT_EQ(samples[1].value.kind, base::StatKind::kNone);
}

}  // namespace
}  // namespace metrics
