#include "metrics/counter.h"

#include "base/text_sink.h"
#include "metrics/number_form.h"

namespace metrics {

void Counter::writeLines(std::string_view name, base::TextSink& out) const {
  char buf[kMaxNumberChars + 2];
  buf[0] = ' ';
  char* end = formatUnsigned(buf + 1, value());
  *end++ = '\n';
  out.write(name);
  out.write(std::string_view(buf, static_cast<size_t>(end - buf)));
}

}  // namespace metrics
