#include "metrics/exposition.h"

#include <gtest/gtest.h>

#include <string>

#include "base/text_sink.h"
#include "metrics/counter.h"
#include "metrics/lines_test_util.h"
#include "metrics/registry.h"

namespace metrics {
namespace {

// Registered registries must live as long as the process, so these are never freed. No other
// test in this binary registers one or adds to the default registry.
TEST(Exposition, writesEveryRegisteredRegistryInRegistrationOrder) {
  MetricRegistry& defaults = defaultRegistry();
  EXPECT_EQ(&defaultRegistry(), &defaults);

  auto* later = new MetricRegistry;
  auto* first = new MetricRegistry;
  registerRegistry(*later);
  registerRegistry(*first);
  later->ensureCounter("a_later_total").increment();
  first->ensureCounter("z_first_total");

  testing::MetadataSwitchScope metadata(false);
  base::StringSink out;
  writeExposition(out, /*withProcessBlocks=*/false);
  // The default registry (empty here) writes nothing; the others follow it in the order they were
  // registered, not in name order.
  EXPECT_EQ(out.text(), "a_later_total 1\nz_first_total 0\n");

  metadata.set(true);
  out.clear();
  writeExposition(out, /*withProcessBlocks=*/false);
  EXPECT_EQ(out.text(),
            "# HELP a_later_total\n# TYPE a_later_total counter\na_later_total 1\n"
            "# HELP z_first_total\n# TYPE z_first_total counter\nz_first_total 0\n");

  // The statistics blocks come after every registry.
  metadata.set(false);
  out.clear();
  writeExposition(out, /*withProcessBlocks=*/true);
  const std::string registries = "a_later_total 1\nz_first_total 0\n";
  EXPECT_EQ(out.text().compare(0, registries.size(), registries), 0) << out.text();
  EXPECT_NE(out.text().find("\nprocess_cpu_seconds_total ", registries.size() - 1),
            std::string::npos)
      << out.text();
}

}  // namespace
}  // namespace metrics
