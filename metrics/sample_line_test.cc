/*
 * Checks the exact bytes that reach a sink and that they arrive in a single write. One test runs a
 * table of names and values through writeSample, each short enough for the stack buffer; the other
 * drives LineText directly with several lines that outgrow it.
 */
#include "metrics/sample_line.h"

#include <gtest/gtest.h>

#include <cmath>
#include <cstdint>
#include <limits>
#include <string>

#include "metrics/lines_test_util.h"

namespace metrics {
namespace {

using testing::CountingSink;

TEST(SampleLine, joinsNamePiecesAndValueInOneWrite) {
  struct Row {
    const char* name;
    SampleName sample;
    SampleValue value;
    const char* want;
  };
  // The rows cover each way the pieces can combine and the edges of the number forms. A '}' inside
  // a quoted label value must not be taken for the end of the label part, and an empty "{}" must
  // gain a label without a leading comma.
  const Row rows[] = {
      {"plain name", {.family = "requests_total"}, SampleValue::integer(3), "requests_total 3\n"},
      {"whole name with labels",
       {.family = R"(a{b="c"})"},
       SampleValue::floating(0.5),
       "a{b=\"c\"} 0.5\n"},
      {"suffix before the labels",
       {.family = "d", .suffix = "_sum", .labels = R"({path="/x"})"},
       SampleValue::signedInteger(-2),
       "d_sum{path=\"/x\"} -2\n"},
      {"suffix, no labels",
       {.family = "d", .suffix = "_count"},
       SampleValue::integer(0),
       "d_count 0\n"},
      {"label added to no label part",
       {.family = "h", .suffix = "_bucket", .label = R"(le="0.25")"},
       SampleValue::integer(7),
       "h_bucket{le=\"0.25\"} 7\n"},
      {"label added to an empty label part",
       {.family = "h", .suffix = "_bucket", .labels = "{}", .label = R"(le="+Inf")"},
       SampleValue::integer(9),
       "h_bucket{le=\"+Inf\"} 9\n"},
      {"label added behind existing ones",
       {.family = "h", .labels = R"({a="}", b="c"})", .label = R"(quantile="1")"},
       SampleValue::floating(1e-05),
       "h{a=\"}\", b=\"c\",quantile=\"1\"} 1e-05\n"},
      {"largest unsigned",
       {.family = "u"},
       SampleValue::integer(std::numeric_limits<uint64_t>::max()),
       "u 18446744073709551615\n"},
      {"smallest signed",
       {.family = "s"},
       SampleValue::signedInteger(std::numeric_limits<int64_t>::min()),
       "s -9223372036854775808\n"},
      {"special float", {.family = "f"}, SampleValue::floating(-HUGE_VAL), "f -Inf\n"},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    CountingSink sink;
    writeSample(sink, row.sample, row.value);
    EXPECT_EQ(sink.text, row.want);
    EXPECT_EQ(sink.writes, 1);
  }
}

// Text past the stack buffer moves to the heap and still goes out whole in one write.
TEST(SampleLine, longTextStaysWholeAndInOrder) {
  // The metadata takes 24 bytes, so this family of kInlineBytes characters cannot fit behind it
  // and forces the move to the heap. The pieces after it, such as " 1\n", would fit in the stack
  // buffer again; they must still land behind the long name.
  const std::string family(LineText::kInlineBytes, 'x');
  CountingSink sink;
  LineText text;
  text.appendMetadata("m", "gauge");
  text.appendSample({.family = family}, SampleValue::integer(1));
  text.appendSample({.family = "after"}, SampleValue::integer(2));
  text.flush(sink);
  EXPECT_EQ(sink.text, "# HELP m\n# TYPE m gauge\n" + family + " 1\nafter 2\n");
  // Two metadata lines and two samples still count as one write, since only flush touches the
  // sink.
  EXPECT_EQ(sink.writes, 1);
}

}  // namespace
}  // namespace metrics
