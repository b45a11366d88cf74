// Feeds arbitrary bytes to checkMetricName and compares its verdict with a character-by-character
// automaton of the same grammar, written independently of its find-and-split method. A valid
// name must also stay valid, with the same family, once a label is added to it.

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "metrics/metric_name.h"

namespace {

void check(bool ok) {
  if (!ok) __builtin_trap();
}

bool isIdStart(char c) {
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || c == '_' || c == ':' || c == '.';
}

bool isIdChar(char c) {
  return isIdStart(c) || (c >= '0' && c <= '9');
}

// family ( "{" ( pair ( "," " "* pair )* )? "}" )?, pair = label "=" quoted value, where a
// backslash in a value takes the next byte with it and no byte of the name is a line feed.
bool acceptedByAutomaton(std::string_view name) {
  enum State {
    kFamilyStart,
    kFamily,
    kLabelsStart,
    kLabel,
    kEquals,
    kValue,
    kEscape,
    kAfterValue,
    kAfterComma,
    kClosed
  };
  State s = kFamilyStart;
  for (const char c : name) {
    if (c == '\n') return false;
    switch (s) {
      case kFamilyStart:
        if (!isIdStart(c)) return false;
        s = kFamily;
        break;
      case kFamily:
        if (c == '{') {
          s = kLabelsStart;
        } else if (!isIdChar(c)) {
          return false;
        }
        break;
      case kLabelsStart:
        if (c == '}') {
          s = kClosed;
        } else if (isIdStart(c)) {
          s = kLabel;
        } else {
          return false;
        }
        break;
      case kLabel:
        if (c == '=') {
          s = kEquals;
        } else if (!isIdChar(c)) {
          return false;
        }
        break;
      case kEquals:
        if (c != '"') return false;
        s = kValue;
        break;
      case kValue:
        if (c == '\\') s = kEscape;
        if (c == '"') s = kAfterValue;
        break;
      case kEscape:
        s = kValue;
        break;
      case kAfterValue:
        if (c == ',') {
          s = kAfterComma;
        } else if (c == '}') {
          s = kClosed;
        } else {
          return false;
        }
        break;
      case kAfterComma:
        if (isIdStart(c)) {
          s = kLabel;
        } else if (c != ' ') {
          return false;
        }
        break;
      case kClosed:
        return false;
    }
  }
  return s == kFamily || s == kClosed;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string_view name(reinterpret_cast<const char*>(data), size);
  const std::optional<std::string> message = metrics::checkMetricName(name);
  check(message.has_value() != acceptedByAutomaton(name));
  if (message) {
    check(!message->empty());
    return 0;
  }
  const std::string_view family = metrics::familyOf(name);
  for (const std::string_view label : {"quantile=\"0.5\"", "le=\"+Inf\""}) {
    const std::string labelled = metrics::addLabel(name, label);
    check(!metrics::checkMetricName(labelled).has_value());
    check(metrics::familyOf(labelled) == family);
    check(labelled.ends_with(std::string(label) + "}"));
  }
  return 0;
}
