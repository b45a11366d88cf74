/*
 * Runs the middleware chains directly against an in-memory writer, without a server. Before each
 * test the fixture points the global handles requestsTotal and requestDuration at a fresh
 * registry, so counts start at zero; the Metrics wrapper reads these handles on each call. The
 * tests then check what a chain leaves behind: the written body, the metrics and the captured log
 * text.
 */
#include "cmd/middleware.h"

#include <gtest/gtest.h>

#include <memory>
#include <stdexcept>
#include <string>
#include <vector>

#include "base/log_test_util.h"
#include "base/text_sink.h"
#include "cmd/service_metrics.h"
#include "metrics/counter.h"
#include "metrics/lines_test_util.h"
#include "metrics/registry.h"
#include "metrics/summary.h"

namespace cmd {
namespace {

class FakeWriter : public server::ResponseWriter {
 public:
  // Appends, so the bodies of repeated calls follow one another.
  void write(std::string_view bytes) override { body.append(bytes); }
  std::string body;
};

// Points the service's handles at a private registry and captures log lines.
class MiddlewareTest : public ::testing::Test {
 protected:
  void SetUp() override {
    requestsTotal = &registry_.ensureCounter("requests_total");
    requestDuration = &registry_.createSummary("requests_duration_seconds{path=\"/foobar/baz\"}");
  }
  std::string exposition() {
    metrics::testing::MetadataSwitchScope metadata(false);
    base::StringSink sink;
    registry_.writeRegistry(sink);
    return sink.text();
  }

  // Summaries stay in the process-wide rotation table for good, so their registries must too.
  static metrics::MetricRegistry& newRegistry() {
    // Never deleted, so the registries also outlive static destruction. Holding them by pointer
    // keeps each address fixed when the vector grows, which registry_ relies on.
    static auto* kept = new std::vector<std::unique_ptr<metrics::MetricRegistry>>;
    kept->push_back(std::make_unique<metrics::MetricRegistry>());
    return *kept->back();
  }

  metrics::MetricRegistry& registry_ = newRegistry();
  base::testing::LogCapture log_;
  server::Request request_;
  FakeWriter writer_;
};

TEST_F(MiddlewareTest, countsAndTimesNormalReturns) {
  int calls = 0;
  const auto chain = Recovery(Metrics([&](server::ResponseWriter& w, const server::Request&) {
    ++calls;
    w.write("Hello!");
  }));
  for (int i = 0; i < 3; ++i) chain(writer_, request_);
  EXPECT_EQ(calls, 3);
  EXPECT_EQ(writer_.body, "Hello!Hello!Hello!");
  EXPECT_EQ(requestsTotal->value(), 3u);
  const std::string text = exposition();
  // The suffix _count goes before the labels, although the summary was created with the labels in
  // its name.
  EXPECT_NE(text.find("requests_duration_seconds_count{path=\"/foobar/baz\"} 3\n"),
            std::string::npos)
      << text;
  EXPECT_EQ(log_.takeText(), "");
}

TEST_F(MiddlewareTest, failureIsCountedNotTimedAndLoggedOnce) {
  const auto chain = Recovery(Metrics([](server::ResponseWriter& w, const server::Request&) {
    w.write("part");
    throw std::runtime_error("sample failure");
  }));
  chain(writer_, request_);
  EXPECT_EQ(writer_.body, "part");  // what was written stays written
  EXPECT_EQ(requestsTotal->value(), 1u);
  const std::string text = exposition();
  // A summary with no recorded value is left out of the exposition, so the missing name shows that
  // nothing was timed.
  EXPECT_EQ(text.find("requests_duration_seconds"), std::string::npos) << text;
  const std::string log = log_.takeText();
  // The prefix "YYYY/MM/DD HH:MM:SS " takes 10 + 1 + 8 + 1 = 20 bytes and the text 15, so exactly
  // 35 bytes also rules out a second line.
  ASSERT_EQ(log.size(), 20u + std::string("sample failure\n").size()) << log;
  EXPECT_EQ(log.substr(20), "sample failure\n");
}

TEST_F(MiddlewareTest, recoveryLogsTheTextOfWhateverWasThrown) {
  struct Row {
    const char* name;
    std::function<void()> fail;
    std::string want;
  };
  const Row rows[] = {
      {"exception message", [] { throw std::logic_error("bad state"); }, "bad state\n"},
      {"empty message", [] { throw std::runtime_error(""); }, "\n"},
      {"inner newline kept, one added", [] { throw std::runtime_error("a\nb\n"); }, "a\nb\n\n"},
      {"a text value", [] { throw std::string("text value"); }, "text value\n"},
      {"a C string", [] { throw "c string"; }, "c string\n"},
      {"a number", [] { throw 42; }, "42\n"},
  };
  std::string want;
  for (const Row& row : rows) {
    const auto chain =
        Recovery([&](server::ResponseWriter&, const server::Request&) { row.fail(); });
    chain(writer_, request_);
    want += row.want;
  }
  // Each line is the 20-byte date-and-time prefix and the text.
  const std::string log = log_.takeText();
  std::string stripped;
  size_t pos = 0;
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    // Keeps substr below from throwing when a line is missing.
    ASSERT_LE(pos + 20, log.size());
    // Cut by length, not at newlines, because a text may hold newlines itself: "a\nb\n\n" is 5
    // bytes, so pos moves on by 25.
    stripped += log.substr(pos + 20, row.want.size());
    pos += 20 + row.want.size();
  }
  EXPECT_EQ(stripped, want);
  // No bytes may follow the last expected line.
  EXPECT_EQ(pos, log.size());
}

}  // namespace
}  // namespace cmd
