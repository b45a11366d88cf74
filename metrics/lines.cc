#include "metrics/lines.h"

#include <atomic>
#include <cstring>
#include <string>

#include "base/text_sink.h"
#include "metrics/number_form.h"

namespace metrics {
namespace {

// Relaxed is enough: the switch is set before the listener starts, and a scrape that raced a
// change would only differ in whether it carries metadata.
std::atomic<bool> metadataOn{false};

// Builds one line (with its metadata) on the stack when it fits, so a line costs no allocation.
class LineBuffer {
 public:
  void append(std::string_view s) {
    if (spill_.empty() && len_ + s.size() <= sizeof buf_) {
      std::memcpy(buf_ + len_, s.data(), s.size());
      len_ += s.size();
      return;
    }
    if (spill_.empty()) spill_.assign(buf_, len_);
    spill_.append(s);
  }
  void flush(base::TextSink& out) const {
    out.write(spill_.empty() ? std::string_view(buf_, len_) : std::string_view(spill_));
  }

 private:
  char buf_[512];
  size_t len_ = 0;
  std::string spill_;
};

void appendMetadata(LineBuffer& line, std::string_view family, std::string_view type) {
  line.append("# HELP ");
  line.append(family);
  line.append("\n# TYPE ");
  line.append(family);
  line.append(" ");
  line.append(type);
  line.append("\n");
}

void writeValueLine(base::TextSink& out, std::string_view name, std::string_view type,
                    std::string_view value) {
  LineBuffer line;
  if (MetadataSwitch::isOn()) appendMetadata(line, familyOf(name), type);
  line.append(name);
  line.append(" ");
  line.append(value);
  line.append("\n");
  line.flush(out);
}

}  // namespace

void MetadataSwitch::set(bool on) {
  metadataOn.store(on, std::memory_order_relaxed);
}

bool MetadataSwitch::isOn() {
  return metadataOn.load(std::memory_order_relaxed);
}

std::string_view familyOf(std::string_view name) {
  return name.substr(0, name.find('{'));
}

void writeMetadataLines(base::TextSink& out, std::string_view family, std::string_view type) {
  LineBuffer line;
  appendMetadata(line, family, type);
  line.flush(out);
}

void writeMetadataIfOn(base::TextSink& out, std::string_view name, std::string_view type) {
  if (MetadataSwitch::isOn()) writeMetadataLines(out, familyOf(name), type);
}

void writeIntegerLine(base::TextSink& out, std::string_view name, std::string_view type,
                      uint64_t value) {
  char buf[kMaxNumberChars];
  writeValueLine(out, name, type, std::string_view(buf, formatUnsigned(buf, value) - buf));
}

void writeFloatLine(base::TextSink& out, std::string_view name, std::string_view type,
                    double value) {
  char buf[kMaxNumberChars];
  writeValueLine(out, name, type, std::string_view(buf, formatFloat(buf, value) - buf));
}

}  // namespace metrics
