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

void FloatCounter::refuseAmount(double amount) {
  char text[kMaxNumberChars];
  const char* end = SampleValue::floating(amount).format(text);
  throw std::invalid_argument("metrics: a counter cannot add " +
                              std::string(text, static_cast<size_t>(end - text)) +
                              ": amounts are 0 or more");
}

}  // namespace metrics
