/*
 * Checks a private registry's exposition text byte for byte, along with the messages of refused
 * definitions. Tests register counters and summaries, record into them and compare what the
 * fixture's write() returns with a literal, so line order, number format and metadata are all
 * pinned. Time plays no part: the rotation table starts no task, and a window slides only when a
 * test calls rotateWindow().
 */
#include "metrics/registry.h"

#include <gtest/gtest.h>

#include <chrono>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "metrics/counter.h"
#include "metrics/definition_error.h"
#include "metrics/lines.h"
#include "metrics/lines_test_util.h"
#include "metrics/summary.h"

namespace metrics {
namespace {

using std::chrono::seconds;
using testing::CountingSink;
using testing::MetadataSwitchScope;

// A private registry whose rotation table starts no tasks.
class RegistryTest : public ::testing::Test {
 protected:
  // Renders through a fresh sink, so each call returns one whole exposition. The two checks
  // together demand exactly one write when there is text and no write at all, not even an empty
  // one, when there is none.
  std::string write() {
    CountingSink sink;
    registry_.writeRegistry(sink);
    EXPECT_LE(sink.writes, 1);
    EXPECT_EQ(sink.writes == 0, sink.text.empty());
    return sink.text;
  }

  // Must stay declared before registry_: members are destroyed in reverse order, and the
  // registry's destructor takes its summaries out of this table.
  RotationTable table_{[](RotationTable&, std::chrono::nanoseconds) {}};
  MetricRegistry registry_{table_};
};

TEST_F(RegistryTest, writesTheServiceRegistryAsDocumented) {
  MetadataSwitchScope metadata(true);
  Counter& requests = registry_.ensureCounter("requests_total");
  Summary& duration = registry_.createSummary(R"(requests_duration_seconds{path="/foobar/baz"})");
  // The summary is registered but has no records, so neither its lines nor its metadata appear
  // yet.
  EXPECT_EQ(write(),
            "# HELP requests_total\n"
            "# TYPE requests_total counter\n"
            "requests_total 0\n");

  // Sorted, the samples are 0.0005, 0.0012 and 0.002: quantile 0.5 picks the middle one, while 0.9
  // and above all land on the largest. The sum is 0.0037.
  for (const double d : {0.0012, 0.0005, 0.002}) {
    requests.increment();
    duration.record(d);
  }
  // The summary now comes first although it was registered second, because its family sorts lower
  // ("requests_d" < "requests_t").
  EXPECT_EQ(write(),
            "# HELP requests_duration_seconds\n"
            "# TYPE requests_duration_seconds summary\n"
            "requests_duration_seconds{path=\"/foobar/baz\",quantile=\"0.5\"} 0.0012\n"
            "requests_duration_seconds{path=\"/foobar/baz\",quantile=\"0.9\"} 0.002\n"
            "requests_duration_seconds{path=\"/foobar/baz\",quantile=\"0.97\"} 0.002\n"
            "requests_duration_seconds{path=\"/foobar/baz\",quantile=\"0.99\"} 0.002\n"
            "requests_duration_seconds{path=\"/foobar/baz\",quantile=\"1\"} 0.002\n"
            "requests_duration_seconds_sum{path=\"/foobar/baz\"} 0.0037\n"
            "requests_duration_seconds_count{path=\"/foobar/baz\"} 3\n"
            "# HELP requests_total\n"
            "# TYPE requests_total counter\n"
            "requests_total 3\n");
}

// Family first ("a" before "a_b" although "a_b" < "a{" by whole name), then rank (a counter
// before quantile entries whose names sort lower), then name; all on unsigned bytes
// ("A" < "_" < "a", and "z" < 0xC3).
class SortedRegistryTest : public RegistryTest {
 protected:
  // Registers names out of write order, so output in registration order would fail the tests.
  void SetUp() override {
    for (const char* name :
         {"a_b", "b", "_x", "A", "u{v=\"\xc3\xa9\"}", "u{v=\"z\"}", "x{z=\"9\"}", "a{c=\"1\"}"}) {
      registry_.ensureCounter(name);
    }
    // Its quantile entry is named x{k="v",quantile="0.5"}, which sorts below the counter x{z="9"}
    // by name; only the kind rank puts the counter first.
    registry_.createSummary(R"(x{k="v"})", seconds(10), {0.5}).record(2);
    registry_.createSummary("a", seconds(10), {1}).record(3);
    // Sum and count but an empty window: its quantile entry renders nothing.
    registry_.createSummary("w", seconds(20), {0.5}).record(5);
    // One rotation is not enough: the store that becomes current still holds the 5. The second
    // brings in the store that the first one reset. Summaries with a 10 s window are untouched and
    // keep their quantiles.
    table_.rotateWindow(seconds(20));
    table_.rotateWindow(seconds(20));
    // Never recorded: renders nothing at all.
    registry_.createSummary("e", seconds(30), {0.5, 1});
  }
};

TEST_F(SortedRegistryTest, switchOffWritesNoMetadata) {
  MetadataSwitchScope metadata(false);
  EXPECT_EQ(write(),
            "A 0\n"
            "_x 0\n"
            "a{c=\"1\"} 0\n"
            "a{quantile=\"1\"} 3\n"
            "a_sum 3\n"
            "a_count 1\n"
            "a_b 0\n"
            "b 0\n"
            "u{v=\"z\"} 0\n"
            "u{v=\"\xc3\xa9\"} 0\n"
            "w_sum 5\n"
            "w_count 1\n"
            "x{z=\"9\"} 0\n"
            "x{k=\"v\",quantile=\"0.5\"} 2\n"
            "x_sum{k=\"v\"} 2\n"
            "x_count{k=\"v\"} 1\n");
}

// One metadata pair per run of a family, typed by the first entry of the run that wrote lines.
TEST_F(SortedRegistryTest, metadataOncePerFamilyRun) {
  // Family "a" is typed counter although a summary shares it, since the counter ranks first. For
  // "w" the quantile entry writes nothing, so the summary's own lines open the run, and "e" gets
  // no metadata at all.
  MetadataSwitchScope metadata(true);
  const std::string first = write();
  EXPECT_EQ(first,
            "# HELP A\n# TYPE A counter\nA 0\n"
            "# HELP _x\n# TYPE _x counter\n_x 0\n"
            "# HELP a\n# TYPE a counter\n"
            "a{c=\"1\"} 0\n"
            "a{quantile=\"1\"} 3\n"
            "a_sum 3\n"
            "a_count 1\n"
            "# HELP a_b\n# TYPE a_b counter\na_b 0\n"
            "# HELP b\n# TYPE b counter\nb 0\n"
            "# HELP u\n# TYPE u counter\n"
            "u{v=\"z\"} 0\n"
            "u{v=\"\xc3\xa9\"} 0\n"
            "# HELP w\n# TYPE w summary\n"
            "w_sum 5\n"
            "w_count 1\n"
            "# HELP x\n# TYPE x counter\n"
            "x{z=\"9\"} 0\n"
            "x{k=\"v\",quantile=\"0.5\"} 2\n"
            "x_sum{k=\"v\"} 2\n"
            "x_count{k=\"v\"} 1\n");
  // Writing again without new records must change nothing, though the first write has reordered
  // the entry list.
  EXPECT_EQ(write(), first);

  // An entry added after a write takes its place in the next one.
  registry_.ensureCounter(":first").increment();
  // ':' (0x3A) sorts below 'A' (0x41), so the newest entry leads and the rest of the text stays as
  // it was.
  EXPECT_EQ(write(), "# HELP :first\n# TYPE :first counter\n:first 1\n" + first);
}

TEST_F(RegistryTest, writesZeroBytesWhenNothingRenders) {
  // Both passes share one registry, hence the two summary names: repeating one would throw. The
  // second pass therefore starts with quiet_a registered, and metadata alone must not produce
  // output.
  for (const bool metadata : {false, true}) {
    SCOPED_TRACE(metadata);
    MetadataSwitchScope scope(metadata);
    EXPECT_EQ(write(), "");
    registry_.createSummary(metadata ? "quiet_b" : "quiet_a", seconds(10), {0.5});
    EXPECT_EQ(write(), "");
  }
}

TEST_F(RegistryTest, ensureCounterReturnsTheRegisteredCounter) {
  Counter& first = registry_.ensureCounter("hits_total");
  first.increment();
  Counter& again = registry_.ensureCounter("hits_total");
  // Same address, not just an equal value: callers may keep the reference, and a repeated call
  // neither replaces nor resets the counter.
  EXPECT_EQ(&again, &first);
  EXPECT_EQ(again.value(), 1u);
}

TEST_F(RegistryTest, refusesBadDefinitions) {
  // Registers two entries, "s" and its quantile entry, which the rows below collide with
  // separately.
  registry_.createSummary("s", seconds(10), {0.5});
  registry_.ensureCounter("taken_total");
  struct Row {
    const char* name;
    std::function<void()> define;
    const char* want;
  };
  const Row rows[] = {
      {"invalid counter name", [&] { registry_.ensureCounter("9x"); },
       R"(BUG: invalid metric name "9x": invalid identifier "9x")"},
      {"invalid summary name", [&] { registry_.createSummary("a{b}"); },
       R"(BUG: invalid metric name "a{b}": missing `=` after "b")"},
      {"counter over a summary", [&] { registry_.ensureCounter("s"); },
       R"(BUG: metric "s" isn't a Counter. It is metrics::Summary)"},
      {"counter over a quantile entry", [&] { registry_.ensureCounter(R"(s{quantile="0.5"})"); },
       R"(BUG: metric "s{quantile=\"0.5\"}" isn't a Counter. It is metrics::QuantileEntry)"},
      {"summary twice", [&] { registry_.createSummary("s"); },
       R"(BUG: metric "s" is already registered)"},
      {"summary over a counter", [&] { registry_.createSummary("taken_total"); },
       R"(BUG: metric "taken_total" is already registered)"},
      {"repeated quantile",
       [&] {
         // The second 0.5 yields the same entry name as the first. By then "r" and its first
         // quantile entry are registered, and they stay so after the throw.
         registry_.createSummary("r", seconds(10), {0.5, 0.5});
       },
       R"(BUG: metric "r{quantile=\"0.5\"}" is already registered)"},
      {"name check before quantile check", [&] { registry_.createSummary("", seconds(10), {2}); },
       R"(BUG: invalid metric name "": metric cannot be empty)"},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    try {
      row.define();
      ADD_FAILURE() << "no DefinitionError";
    } catch (const DefinitionError& e) {
      // Compares the whole message, including the escaped quotes inside quoted names.
      EXPECT_STREQ(e.what(), row.want);
    }
  }
  // A refused definition leaves the registry usable and its lock free.
  MetadataSwitchScope metadata(false);
  // "s" and the leftover "r" were never recorded into, so they render nothing and only the counter
  // shows.
  EXPECT_EQ(write(), "taken_total 0\n");
}

}  // namespace
}  // namespace metrics
