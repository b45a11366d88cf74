/*
 * Writes a gauge as one sample line from a single read of its value, as a signed integer or a
 * float.
 */
#include "metrics/gauge.h"

#include "metrics/sample_line.h"

namespace metrics {

void Gauge::writeLines(std::string_view name, base::TextSink& out) const {
  writeSample(out, {.family = name}, SampleValue::signedInteger(value()));
}

void FloatGauge::writeLines(std::string_view name, base::TextSink& out) const {
  writeSample(out, {.family = name}, SampleValue::floating(value()));
}

}  // namespace metrics
