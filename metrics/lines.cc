#include "metrics/lines.h"

#include <atomic>

#include "base/text_sink.h"
#include "metrics/metric_name.h"
#include "metrics/sample_line.h"

namespace metrics {
namespace {

// Relaxed is enough: the switch is set before the listener (or an endpoint's loop) starts, and a
// scrape that raced a change would only differ in whether it carries metadata.
std::atomic<bool> metadataOn{false};

void writeValueLine(base::TextSink& out, std::string_view name, std::string_view type,
                    SampleValue value) {
  LineText line;
  if (MetadataSwitch::isOn()) line.appendMetadata(familyOf(name), type);
  line.appendSample({.family = name}, value);
  line.flush(out);
}

}  // namespace

void MetadataSwitch::set(bool on) {
  metadataOn.store(on, std::memory_order_relaxed);
}

bool MetadataSwitch::isOn() {
  return metadataOn.load(std::memory_order_relaxed);
}

void writeMetadataLines(base::TextSink& out, std::string_view family, std::string_view type,
                        std::string_view help) {
  LineText line;
  line.appendMetadata(family, type, help);
  line.flush(out);
}

void writeMetadataIfOn(base::TextSink& out, std::string_view name, std::string_view type) {
  if (MetadataSwitch::isOn()) writeMetadataLines(out, familyOf(name), type);
}

void writeIntegerLine(base::TextSink& out, std::string_view name, std::string_view type,
                      uint64_t value) {
  writeValueLine(out, name, type, SampleValue::integer(value));
}

void writeFloatLine(base::TextSink& out, std::string_view name, std::string_view type,
                    double value) {
  writeValueLine(out, name, type, SampleValue::floating(value));
}

}  // namespace metrics
