/*
 * Checks the text and the errors of labelled metric families by defining them in a registry,
 * recording into their series and comparing one whole scrape with the expected lines. Most tests
 * go through a shared fixture that owns the rotation table and the registry; the table of written
 * texts builds a new registry for each row, so that no row sees another's names. The bucket search
 * and the UTF-8 check are tested directly, without a registry. Error messages are compared word
 * for word, so a changed wording in the library has to be changed here too.
 */
#include "metrics/family.h"

#include <gtest/gtest.h>

#include <chrono>
#include <cmath>
#include <functional>
#include <limits>
#include <stdexcept>
#include <string>
#include <vector>

#include "base/text_sink.h"
#include "metrics/collector.h"
#include "metrics/counter.h"
#include "metrics/definition_error.h"
#include "metrics/gauge.h"
#include "metrics/histogram.h"
#include "metrics/label_rules.h"
#include "metrics/lines_test_util.h"
#include "metrics/registry.h"
#include "metrics/summary.h"

namespace metrics {
namespace {

using testing::MetadataSwitchScope;

// Each test gets its own registry, so names defined in one test never clash with those of another.
class FamilyTest : public ::testing::Test {
 protected:
  // Scrapes the whole registry into a new sink, so a second call returns only its own lines and
  // not those of the scrape before.
  std::string write() {
    base::StringSink out;
    registry_.writeRegistry(out);
    return out.text();
  }

  MetadataSwitchScope metadata_{true};
  // Declared before the registry, which takes it by reference: members are destroyed in reverse
  // order, so the table outlives its user. The callback does nothing; a test that needs a window
  // to move calls rotateWindow() itself.
  RotationTable table_{[](RotationTable&, std::chrono::nanoseconds) {}};
  MetricRegistry registry_{table_};
};

// The whole text each kind writes, help and label values escaped as the exposition needs.
TEST_F(FamilyTest, eachKindWritesItsWholeText) {
  // One registry's worth of recording and the exact scrape it must give, metadata lines and order
  // included.
  struct Row {
    const char* name;
    std::function<void(MetricRegistry&)> record;
    std::string expected;
  };
  const Row rows[] = {
      {"counter with labels",
       [](MetricRegistry& r) {
         // The third call finds the series made by the first, so "fast" ends at 3 + 1 = 4. It also
         // stays ahead of "slow", since series are written in the order they were made, not in the
         // order last used.
         auto& f = r.counterFamily("jobs_total", "Jobs done.", {"queue"});
         f.withLabels({"fast"}).add(3);
         f.withLabels({"slow"}).increment();
         f.withLabels({"fast"}).increment();
       },
       "# HELP jobs_total Jobs done.\n"
       "# TYPE jobs_total counter\n"
       "jobs_total{queue=\"fast\"} 4\n"
       "jobs_total{queue=\"slow\"} 1\n"},
      {"float counter, two labels, escaped value and help",
       [](MetricRegistry& r) {
         // Help text has its backslash and newline escaped, and the label value its double quote
         // as well. Both look-ups pass the raw value and must reach one series: 1.5 + 0.25 = 1.75,
         // which a double holds exactly.
         auto& f = r.floatCounterFamily("paid_euros_total", "Paid \\ in\nEuros.", {"shop", "way"});
         f.withLabels({"a\"b\\c\nd", "card"}).add(1.5);
         f.withLabels({"a\"b\\c\nd", "card"}).add(0.25);
       },
       "# HELP paid_euros_total Paid \\\\ in\\nEuros.\n"
       "# TYPE paid_euros_total counter\n"
       "paid_euros_total{shop=\"a\\\"b\\\\c\\nd\",way=\"card\"} 1.75\n"},
      {"gauge without labels goes down below zero",
       [](MetricRegistry& r) {
         // A family without label names takes an empty value list and has a single series, written
         // under the bare name without braces. Empty help leaves a HELP line that ends right after
         // the name. The value goes 5, then -2, then -1.
         Gauge& g = r.gaugeFamily("queue_depth", "").withLabels({});
         g.set(5);
         g.subtract(7);
         g.increment();
       },
       "# HELP queue_depth\n"
       "# TYPE queue_depth gauge\n"
       "queue_depth -1\n"},
      {"float gauge",
       [](MetricRegistry& r) {
         // 20 + 1.5 - 0.25 = 21.25, each step exact in binary, so the text can be compared without
         // rounding.
         FloatGauge& g = r.floatGaugeFamily("temperature_celsius", "Heat.").withLabels({});
         g.set(20);
         g.add(1.5);
         g.subtract(0.25);
       },
       "# HELP temperature_celsius Heat.\n"
       "# TYPE temperature_celsius gauge\n"
       "temperature_celsius 21.25\n"},
      {"histogram, cumulative buckets, +Inf for NaN and values past the last bound",
       [](MetricRegistry& r) {
         Histogram& h = r.histogramFamily("latency_seconds", "Latency.", {0.01, 0.1, 1}, {"path"})
                            .withLabels({"/a"});
         // Bounds are inclusive and counts cumulative: 0.005 and 0.01 give 2 at le 0.01, 0.05
         // makes it 3 at 0.1, 0.5 makes it 4 at 1. The value 2.0 is past the last bound and is
         // counted only under +Inf.
         for (const double v : {0.005, 0.01, 0.05, 2.0, 0.5}) h.observe(v);
         // NaN compares with no bound, so it joins 2.0 under +Inf and the count becomes 6. It also
         // turns the sum into NaN, while the counts stay usable.
         h.observe(std::numeric_limits<double>::quiet_NaN());
         // Made but never observed: a histogram series writes all its buckets, sum and count as
         // zeros from the moment it exists.
         r.histogramFamily("latency_seconds_b", "", {0.5}).withLabels({});
       },
       "# HELP latency_seconds Latency.\n"
       "# TYPE latency_seconds histogram\n"
       "latency_seconds_bucket{path=\"/a\",le=\"0.01\"} 2\n"
       "latency_seconds_bucket{path=\"/a\",le=\"0.1\"} 3\n"
       "latency_seconds_bucket{path=\"/a\",le=\"1\"} 4\n"
       "latency_seconds_bucket{path=\"/a\",le=\"+Inf\"} 6\n"
       "latency_seconds_sum{path=\"/a\"} NaN\n"
       "latency_seconds_count{path=\"/a\"} 6\n"
       "# HELP latency_seconds_b\n"
       "# TYPE latency_seconds_b histogram\n"
       "latency_seconds_b_bucket{le=\"0.5\"} 0\n"
       "latency_seconds_b_bucket{le=\"+Inf\"} 0\n"
       "latency_seconds_b_sum 0\n"
       "latency_seconds_b_count 0\n"},
      {"a family without series writes nothing; the service's kinds beside it keep their lines",
       [](MetricRegistry& r) {
         // Defined but never looked up, so it has no series, and even its HELP and TYPE lines are
         // left out.
         r.counterFamily("unused_total", "Never used.", {"x"});
         r.ensureCounter("requests_total").add(2);
       },
       "# HELP requests_total\n"
       "# TYPE requests_total counter\n"
       "requests_total 2\n"},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    // Shadows nothing of the fixture: the row's registry and table are local, and the table comes
    // first because the registry refers to it.
    RotationTable table([](RotationTable&, std::chrono::nanoseconds) {});
    MetricRegistry registry(table);
    row.record(registry);
    base::StringSink out;
    registry.writeRegistry(out);
    EXPECT_EQ(out.text(), row.expected) << "written:\n"
                                        << out.text() << "expected:\n"
                                        << row.expected;
  }
}

// A labelled summary rotates in the registry's table like the service's own, and writes its
// quantiles, sum and count per series; an empty series writes only its sum and count.
TEST_F(FamilyTest, summaryFamilyWritesQuantilesPerSeries) {
  auto& family = registry_.summaryFamily("job_seconds", "Time per job.", {"queue"},
                                         std::chrono::seconds(60), {0.5, 1});
  Summary& fast = family.withLabels({"fast"});
  // Recorded out of order on purpose of the quantiles: sorted, the middle value is 0.2 and the
  // largest 0.3. The sum is taken in double arithmetic, where 0.4 + 0.2 gives 0.6000000000000001,
  // and the text shows the shortest digits that tell it apart from 0.6.
  for (const double v : {0.3, 0.1, 0.2}) fast.record(v);
  family.withLabels({"slow"});
  const std::string expected =
      "# HELP job_seconds Time per job.\n"
      "# TYPE job_seconds summary\n"
      "job_seconds{queue=\"fast\",quantile=\"0.5\"} 0.2\n"
      "job_seconds{queue=\"fast\",quantile=\"1\"} 0.3\n"
      "job_seconds_sum{queue=\"fast\"} 0.6000000000000001\n"
      "job_seconds_count{queue=\"fast\"} 3\n";
  EXPECT_EQ(write(), expected) << "expected:\n" << expected;
  // Nothing is recorded between or after the two rotations, so the values above have left the
  // window and no quantile line may remain in the scrape.
  table_.rotateWindow(std::chrono::seconds(60));
  table_.rotateWindow(std::chrono::seconds(60));
  EXPECT_EQ(write().find("quantile"), std::string::npos) << "the window moved on";
  // The summary writes a label of this name on its quantile lines, so a family label of the same
  // name would appear twice on one line.
  try {
    registry_.summaryFamily("s2", "", {"quantile"});
    ADD_FAILURE() << "no error";
  } catch (const DefinitionError& e) {
    EXPECT_STREQ(e.what(), R"(BUG: family "s2": label name "quantile" is the summary's own)");
  }
  // A quantile is a share of the values and has to lie between 0 and 1; 1.5 is refused when the
  // family is defined, not at the first record.
  EXPECT_THROW(registry_.summaryFamily("s3", "", {}, std::chrono::seconds(1), {1.5}),
               DefinitionError);
}

TEST_F(FamilyTest, histogramSumIsTheSumOfItsValues) {
  // The twelve bounds are 1, 2, 4 and so on up to 2048, so all of the values below fall under a
  // finite bound.
  Histogram& h =
      registry_.histogramFamily("size_bytes", "", exponentialBuckets(1, 2, 12)).withLabels({});
  for (int i = 0; i < 100; ++i) h.observe(i);
  const Histogram::Totals t = h.totals();
  EXPECT_EQ(t.count, 100u);
  // 0 + 1 + ... + 99 = 99 * 100 / 2 = 4950. Whole numbers of this size are exact in a double, so
  // plain equality holds.
  EXPECT_EQ(t.sum, 4950);
}

// Every value lands in the first bucket whose bound it does not exceed, for every count of bounds
// (the search halves differently for each): each bound itself, just above it, and the ends.
TEST(HistogramBuckets, aValueLandsInTheFirstBucketItDoesNotExceed) {
  // Going from 1 to 17 passes the powers of two 2, 4, 8 and 16 with a count on either side of
  // each, where a halving search is most easily off by one.
  for (std::size_t n = 1; n <= 17; ++n) {
    SCOPED_TRACE(n);
    const HistogramBuckets buckets(linearBuckets(1, 1, n));  // 1, 2, ..., n
    EXPECT_EQ(buckets.bucketOf(-INFINITY), 0u);
    EXPECT_EQ(buckets.bucketOf(0.5), 0u);
    for (std::size_t i = 0; i < n; ++i) {
      const double bound = static_cast<double>(i + 1);
      EXPECT_EQ(buckets.bucketOf(bound), i) << bound;
      // nextafter() gives the smallest double above the bound, which must already be in the next
      // bucket. For the last bound, i + 1 is n, the index of the +Inf bucket behind the n finite
      // ones.
      EXPECT_EQ(buckets.bucketOf(std::nextafter(bound, INFINITY)), i + 1) << bound;
    }
    EXPECT_EQ(buckets.bucketOf(INFINITY), n);
    // NaN must not stop at bucket 0 or run past the end: it gets index n, the same as infinity.
    EXPECT_EQ(buckets.bucketOf(std::nan("")), n);
  }
}

TEST_F(FamilyTest, aKeptSeriesIsTheSameAsALookUp) {
  auto& f = registry_.counterFamily("hits_total", "", {"a", "b"});
  Counter& kept = f.withLabels({"x", "y"});
  // Compares addresses, not values: two equal counters at different places would split the records
  // of one label set.
  EXPECT_EQ(&kept, &f.withLabels({"x", "y"}));
  // Values are told apart by length too: ("xy", "") is another set than ("x", "y").
  EXPECT_NE(&kept, &f.withLabels({"xy", ""}));
  // The repeated look-up made nothing; only ("x", "y") and ("xy", "") exist. An empty string is a
  // value like any other.
  EXPECT_EQ(f.seriesCount(), 2u);
}

TEST_F(FamilyTest, theBoundOnSeriesRefusesOnlyNewSets) {
  auto& f = registry_.gaugeFamily("users", "", {"id"});
  EXPECT_EQ(f.maxSeries(), 10000u);
  // Lowered while the family is still empty, so the bound is reached after two look-ups instead of
  // 10000.
  f.setMaxSeries(2);
  f.withLabels({"1"}).set(1);
  f.withLabels({"2"}).set(2);
  try {
    f.withLabels({"3"});
    FAIL() << "a third set was made";
  } catch (const SeriesLimitError& e) {
    EXPECT_STREQ(e.what(),
                 R"(metrics: family "users" holds its limit of 2 series; no series for ("3"))");
  }
  // With the family full, a known set is still found, because the bound is checked only when a
  // series has to be made.
  EXPECT_EQ(f.withLabels({"1"}).value(), 1) << "sets made before stay";
  // Raising the bound lets the very set that was just refused be made. The count of 3 afterwards
  // shows that the refused attempt left nothing behind.
  f.setMaxSeries(3);
  f.withLabels({"3"}).set(3);
  EXPECT_EQ(f.seriesCount(), 3u);
  EXPECT_EQ(f.maxSeries(), 3u);
}

TEST_F(FamilyTest, misuseIsADocumentedError) {
  // Kept by reference for the look-up errors further down; its name also serves the rows that
  // define it a second time.
  auto& labelled = registry_.counterFamily("taken_total", "", {"a"});
  registry_.ensureCounter("plain_total");
  // Kinds whose lines have names of their own: <name>_bucket, _sum and _count of a histogram,
  // _sum and _count of a summary.
  registry_.histogramFamily("latency_seconds", "", {1});
  registry_.createSummary("wait_seconds", std::chrono::nanoseconds(0), {0.5});
  // This gauge and the next one take names that a histogram "queue" and a summary "backlog" would
  // need for their own lines. They test the clash from the other side, where the plain metric is
  // there first.
  registry_.gaugeFamily("queue_count", "");
  registry_.floatGaugeFamily("backlog_sum", "");
  // A call that must throw DefinitionError, and its whole message.
  struct Row {
    const char* name;
    std::function<void()> call;
    std::string message;
  };
  // The rows share one registry and reuse names such as c_total and h, so each message must come
  // from the row's own mistake and not from a name left behind by an earlier row.
  const Row definitions[] = {
      {"family name with a dot", [&] { registry_.counterFamily("a.b", ""); },
       R"(BUG: invalid metric name "a.b": invalid family name "a.b")"},
      {"family name with labels", [&] { registry_.gaugeFamily(R"(g{a="b"})", ""); },
       R"(BUG: invalid metric name "g{a=\"b\"}": invalid family name "g{a=\"b\"}")"},
      {"label name starting with a digit", [&] { registry_.counterFamily("c_total", "", {"1a"}); },
       R"(BUG: family "c_total": invalid label name "1a")"},
      {"label name with a colon", [&] { registry_.counterFamily("c_total", "", {"a:b"}); },
       R"(BUG: family "c_total": invalid label name "a:b")"},
      {"reserved label name", [&] { registry_.counterFamily("c_total", "", {"__name"}); },
       R"(BUG: family "c_total": label name "__name" starts with __, which is reserved)"},
      {"label name twice",
       [&] {
         // The repeated name is first and third, so comparing only neighbours would miss it.
         registry_.counterFamily("c_total", "", {"a", "b", "a"});
       },
       R"(BUG: family "c_total": label name "a" given twice)"},
      {"help text that is not UTF-8", [&] { registry_.counterFamily("c_total", "bad \xff"); },
       R"(BUG: family "c_total": help text is not valid UTF-8)"},
      {"histogram help text that is not UTF-8",
       [&] { registry_.histogramFamily("h", "\xc0\xaf", {1}); },
       R"(BUG: family "h": help text is not valid UTF-8)"},
      {"le on a histogram", [&] { registry_.histogramFamily("h", "", {1}, {"le"}); },
       R"(BUG: family "h": label name "le" is the histogram buckets' own)"},
      {"buckets not increasing",
       [&] {
         // Equal bounds are refused as well as falling ones: the second bucket could never receive
         // a value.
         registry_.histogramFamily("h", "", {1, 1});
       },
       "BUG: histogram buckets [1, 1]: bounds are not strictly increasing"},
      {"bucket not finite", [&] { registry_.histogramFamily("h", "", {NAN}); },
       "BUG: histogram buckets [NaN]: a bound is not finite"},
      {"no linear buckets", [&] { (void)linearBuckets(0, 0, 3); },
       "BUG: linear buckets need a count of 1 to 256 and a width above 0"},
      {"more linear buckets than a histogram takes", [&] { (void)linearBuckets(0, 1, 257); },
       "BUG: linear buckets need a count of 1 to 256 and a width above 0"},
      {"a count that was negative",
       [&] { (void)exponentialBuckets(1, 2, static_cast<size_t>(-1)); },
       "BUG: exponential buckets need a count of 1 to 256, a start above 0 and a factor above 1"},
      {"more exponential buckets than a histogram takes",
       [&] { (void)exponentialBuckets(1, 2, 257); },
       "BUG: exponential buckets need a count of 1 to 256, a start above 0 and a factor above 1"},
      {"family over a registered metric", [&] { registry_.gaugeFamily("plain_total", ""); },
       R"(BUG: metric "plain_total" is already registered)"},
      {"family twice", [&] { registry_.gaugeFamily("taken_total", ""); },
       R"(BUG: metric "taken_total" is already registered)"},
      {"service counter inside a family", [&] { registry_.ensureCounter(R"(taken_total{a="b"})"); },
       R"(BUG: metric "taken_total" is already registered)"},
      {"service counter named as a family", [&] { registry_.ensureCounter("taken_total"); },
       R"(BUG: metric "taken_total" isn't a Counter. It is metrics::Family<metrics::Counter>)"},
      {"counter named as a histogram's buckets",
       [&] { registry_.counterFamily("latency_seconds_bucket", ""); },
       R"(BUG: metric "latency_seconds_bucket" would share line names with "latency_seconds")"},
      {"gauge named as a histogram's sum",
       [&] { registry_.gaugeFamily("latency_seconds_sum", ""); },
       R"(BUG: metric "latency_seconds_sum" would share line names with "latency_seconds")"},
      {"service counter named as a histogram's count",
       [&] { registry_.ensureCounter("latency_seconds_count"); },
       R"(BUG: metric "latency_seconds_count" would share line names with "latency_seconds")"},
      {"service counter with labels in a histogram's count",
       [&] { registry_.ensureCounter(R"(latency_seconds_count{a="b"})"); },
       R"(BUG: metric "latency_seconds_count" would share line names with "latency_seconds")"},
      {"family named as a summary's count",
       [&] { registry_.counterFamily("wait_seconds_count", "", {"a"}); },
       R"(BUG: metric "wait_seconds_count" would share line names with "wait_seconds")"},
      {"histogram whose count is a family", [&] { registry_.histogramFamily("queue", "", {1}); },
       R"(BUG: metric "queue" would share line names with "queue_count")"},
      {"summary whose sum is a family", [&] { registry_.createSummary("backlog"); },
       R"(BUG: metric "backlog" would share line names with "backlog_sum")"},
      {"too few values", [&] { labelled.withLabels({}); },
       R"(BUG: family "taken_total" has label names (a): 0 values given)"},
  };
  // Only DefinitionError is caught, so a call that throws another type fails the test instead of
  // passing on its message.
  for (const Row& row : definitions) {
    SCOPED_TRACE(row.name);
    try {
      row.call();
      ADD_FAILURE() << "no error";
    } catch (const DefinitionError& e) {
      EXPECT_EQ(std::string(e.what()), row.message);
    }
  }

  try {
    // One value for one label name passes the check of the number of values, so it is the value
    // itself that is refused. The message shows the bad byte escaped and so stays readable.
    labelled.withLabels({"\xff"});
    ADD_FAILURE() << "an invalid value was taken";
  } catch (const std::invalid_argument& e) {
    EXPECT_STREQ(e.what(),
                 R"(metrics: label value "\xff" of family "taken_total" is not valid UTF-8)");
  }
  FloatCounter& paid = registry_.floatCounterFamily("paid_total", "").withLabels({});
  // A counter may only grow, so a negative amount is refused, and so is NaN, which would make
  // every later value NaN.
  for (const double amount : {-1.0, std::nan("")}) {
    EXPECT_THROW(paid.add(amount), std::invalid_argument);
  }
  paid.add(INFINITY);
  // Infinity is a permitted amount. The check also shows that the refused NaN was not added, since
  // infinity plus NaN is NaN.
  EXPECT_EQ(paid.value(), INFINITY);
  // Covers both refused look-ups above, the one with no values and the one with invalid UTF-8.
  EXPECT_EQ(labelled.seriesCount(), 0u) << "a refused set made nothing";

  // The largest count allowed is accepted here, where 257 was refused above. The last exponential
  // bound is 1 * 2^255, still far inside the range of a double.
  EXPECT_EQ(linearBuckets(0, 1, HistogramBuckets::kMaxBounds).size(), 256u);
  EXPECT_EQ(exponentialBuckets(1, 2, HistogramBuckets::kMaxBounds).back(), std::ldexp(1.0, 255));

  // A summary has no buckets, and a name that only begins like a histogram's lines is its own.
  registry_.counterFamily("wait_seconds_bucket", "");
  // Only a whole line name clashes: the extra "s" makes it differ from latency_seconds_count.
  // These definitions have no expectation of their own; a throw would fail the test.
  registry_.gaugeFamily("latency_seconds_counts", "");
  // Its lines end in _bucket, _sum and _count behind the full name, so none equals the gauge
  // backlog_sum although they begin with it.
  registry_.histogramFamily("backlog_sum_seconds", "", {1});
}

TEST(LabelRules, utf8IsCheckedWhole) {
  struct Row {
    const char* text;
    bool valid;
  };
  // Valid sequences of each length from one to four bytes, then ones that are cut short, lack
  // their lead byte or have the right shape but a forbidden value. Checking only the shape would
  // let the last group through.
  const Row rows[] = {
      {"", true},
      {"plain", true},
      {"caf\xc3\xa9", true},
      {"\xe2\x82\xac", true},
      {"\xf0\x9f\x98\x80", true},
      {"\xc3", false},
      {"\xc0\xaf", false},          // overlong
      {"\xed\xa0\x80", false},      // a surrogate
      {"\xf4\x90\x80\x80", false},  // above U+10FFFF
      {"\x80", false},
      {"a\xe2\x82", false},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.text);
    EXPECT_EQ(isValidUtf8(row.text), row.valid);
  }
}

TEST_F(FamilyTest, collectorsWriteAfterTheEntries) {
  // Writes one constant line, which makes its place in the scrape easy to see.
  class Fixed final : public Collector {
   public:
    void collect(base::TextSink& out) const override { out.write("fixed_lines 1\n"); }
  };
  const Fixed fixed;
  // Added before the gauge is defined, yet its line is expected last: collectors follow the
  // registry's entries whatever the order of the calls.
  registry_.addCollector(fixed);
  registry_.gaugeFamily("z_last", "").withLabels({}).set(2);
  EXPECT_EQ(write(), "# HELP z_last\n# TYPE z_last gauge\nz_last 2\nfixed_lines 1\n");
}

TEST_F(FamilyTest, theProcessCollectorWritesTheProcessBlock) {
  registry_.addCollector(processCollector());
  const std::string text = write();
  // The newline in front ties the match to the start of a line, so the name inside a HELP or TYPE
  // line doesn't count. The space behind it rules out longer names.
  EXPECT_NE(text.find("\nprocess_resident_memory_bytes "), std::string::npos) << text;
  // The registry has no entries here, so the collector's block must be the very start of the text.
  EXPECT_TRUE(text.starts_with("# HELP process_")) << text;
}

}  // namespace
}  // namespace metrics
