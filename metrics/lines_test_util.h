#pragma once

// Helpers for the tests of what writes lines: a sink that counts its writes, and the one way
// tests turn the metadata switch. Tests only.

#include <string>
#include <string_view>

#include "base/text_sink.h"
#include "metrics/lines.h"

namespace metrics::testing {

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

// Turns the process-wide metadata switch for one scope, and back to what it found at the end, so
// that no test leaves it for the next. `set` turns it again within the scope.
class MetadataSwitchScope {
 public:
  explicit MetadataSwitchScope(bool on) : previous_(MetadataSwitch::isOn()) { set(on); }
  ~MetadataSwitchScope() { MetadataSwitch::set(previous_); }
  MetadataSwitchScope(const MetadataSwitchScope&) = delete;
  MetadataSwitchScope& operator=(const MetadataSwitchScope&) = delete;

  void set(bool on) { MetadataSwitch::set(on); }

 private:
  bool previous_;
};

}  // namespace metrics::testing
