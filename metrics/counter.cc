#include "metrics/counter.h"

#include "metrics/sample_line.h"

namespace metrics {

void Counter::writeLines(std::string_view name, base::TextSink& out) const {
  writeSample(out, {.family = name}, SampleValue::integer(value()));
}

}  // namespace metrics
