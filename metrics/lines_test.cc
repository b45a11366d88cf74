/*
 * Checks the exact text and the number of sink writes that the line operations produce. Each case
 * holds a MetadataSwitchScope, so the process-wide switch is set before the first write and put
 * back afterwards, and then writes into a CountingSink. Comparing the write count as well as the
 * text catches an operation that sends its metadata and its value separately.
 */
#include "metrics/lines.h"

#include <gtest/gtest.h>

#include <string>
#include <string_view>

#include "metrics/lines_test_util.h"

namespace metrics {
namespace {

using testing::CountingSink;
using testing::MetadataSwitchScope;

TEST(Lines, eachLineCarriesItsOwnMetadataWhileTheSwitchIsOn) {
  struct Row {
    const char* name;
    bool metadata;
    std::string want;
  };
  const Row rows[] = {
      {"switch on", true,
       "# HELP process_open_fds\n# TYPE process_open_fds gauge\nprocess_open_fds 7\n"
       "# HELP a_seconds\n# TYPE a_seconds summary\na_seconds{quantile=\"0.5\"} 1.5e-07\n"
       "# HELP a_seconds\n# TYPE a_seconds summary\na_seconds{quantile=\"1\"} 1e+06\n"
       "# HELP build_info\n# TYPE build_info gauge\n"},
      {"switch off", false,
       "process_open_fds 7\na_seconds{quantile=\"0.5\"} 1.5e-07\n"
       "a_seconds{quantile=\"1\"} 1e+06\n"},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    MetadataSwitchScope metadata(row.metadata);
    CountingSink sink;
    writeIntegerLine(sink, "process_open_fds", "gauge", 7);
    writeFloatLine(sink, "a_seconds{quantile=\"0.5\"}", "summary", 1.5e-7);
    writeFloatLine(sink, "a_seconds{quantile=\"1\"}", "summary", 1e6);
    writeMetadataIfOn(sink, "build_info{version=\"x\"}", "gauge");
    EXPECT_EQ(sink.text, row.want);
    // With the switch off, writeMetadataIfOn hands over nothing, not even an empty write, hence 3.
    EXPECT_EQ(sink.writes, row.metadata ? 4 : 3);
  }
}

// A line longer than the stack buffer must still arrive whole and in one write.
TEST(Lines, longLineArrivesWholeInOneWrite) {
  MetadataSwitchScope metadata(true);
  const std::string family(700, 'f');
  const std::string name = family + "{l=\"v\"}";
  CountingSink sink;
  // The largest uint64_t, 20 digits; the family stands in the output three times, so the text
  // passes 2100 bytes.
  writeIntegerLine(sink, name, "counter", 18446744073709551615u);
  EXPECT_EQ(sink.writes, 1);
  EXPECT_EQ(sink.text, "# HELP " + family + "\n# TYPE " + family + " counter\n" + name +
                           " 18446744073709551615\n");
}

}  // namespace
}  // namespace metrics
