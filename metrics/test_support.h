#pragma once

// Helpers shared by the metrics tests. Tests only.

#include <string>
#include <string_view>

#include "base/text_sink.h"

namespace metrics::testing_support {

// Keeps the text it receives and counts the writes that brought it, to check that an operation
// hands over its whole text in one write.
class CountingSink final : public base::TextSink {
 public:
  void write(std::string_view bytes) override {
    ++writes;
    text.append(bytes);
  }
  int writes = 0;
  std::string text;
};

}  // namespace metrics::testing_support
