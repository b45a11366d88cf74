/*
 * Writes a counter's value, summed over its copies at that moment, as one sample line, and builds
 * the error for refused float amounts.
 */
#include "metrics/counter.h"

#include <stdexcept>
#include <string>

#include "metrics/number_form.h"
#include "metrics/sample_line.h"

namespace metrics {

void Counter::writeLines(std::string_view name, base::TextSink& out) const {
  writeSample(out, {.family = name}, SampleValue::integer(value()));
}

void FloatCounter::writeLines(std::string_view name, base::TextSink& out) const {
  writeSample(out, {.family = name}, SampleValue::floating(value()));
}

// NaN lands here too, because add() tests !(amount >= 0).
void FloatCounter::refuseAmount(double amount) {
  std::string m = "metrics: a counter cannot add ";
  appendFloat(m, amount);
  m.append(": amounts are 0 or more");
  throw std::invalid_argument(m);
}

}  // namespace metrics
