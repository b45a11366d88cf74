/*
 * Checks names and label values, and escapes text for the exposition format. The two name checks
 * return an error message, or nullopt when the name is fine. labelPart() escapes values through
 * appendLabelValue() but checks neither names nor values, so checking has to come before it.
 */
#include "metrics/label_rules.h"

#include <cstdint>

#include "base/quote.h"

namespace metrics {
namespace {

bool isNameStart(char c) {
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || c == '_';
}

bool isNameChar(char c) {
  return isNameStart(c) || (c >= '0' && c <= '9');
}

}  // namespace

std::optional<std::string> checkFamilyName(std::string_view name) {
  bool ok = !name.empty() && (isNameStart(name[0]) || name[0] == ':');
  // Starts at 1 because the first character has a narrower set, without digits; stops at the first
  // bad character.
  for (size_t i = 1; ok && i < name.size(); ++i) ok = isNameChar(name[i]) || name[i] == ':';
  if (ok) return std::nullopt;
  return base::withQuoted("invalid family name ", name);
}

std::optional<std::string> checkLabelName(std::string_view name) {
  bool ok = !name.empty() && isNameStart(name[0]);
  for (size_t i = 1; ok && i < name.size(); ++i) ok = isNameChar(name[i]);
  if (!ok) return base::withQuoted("invalid label name ", name);
  // A single leading underscore passes: _a is fine, __a is not.
  if (name.starts_with("__")) {
    return base::withQuoted("label name ", name, " starts with __, which is reserved");
  }
  return std::nullopt;
}

bool isValidUtf8(std::string_view text) {
  size_t i = 0;
  while (i < text.size()) {
    const auto b = static_cast<uint8_t>(text[i]);
    if (b < 0x80) {
      ++i;
      continue;
    }
    // n is the number of continuation bytes after the lead byte, and cp starts with the lead
    // byte's payload bits.
    size_t n;
    uint32_t cp;
    if ((b & 0xE0) == 0xC0) {
      n = 1, cp = b & 0x1F;
    } else if ((b & 0xF0) == 0xE0) {
      n = 2, cp = b & 0x0F;
    } else if ((b & 0xF8) == 0xF0) {
      n = 3, cp = b & 0x07;
    } else {
      // A continuation byte with no lead before it, or a byte of 0xF8 and above.
      return false;
    }
    // Keeps the loop below from reading past the end: a text ending in E2 82 has 2 bytes left
    // where n = 2 needs 3.
    if (text.size() - i <= n) return false;
    for (size_t k = 1; k <= n; ++k) {
      const auto c = static_cast<uint8_t>(text[i + k]);
      if ((c & 0xC0) != 0x80) return false;
      cp = (cp << 6) | (c & 0x3F);
    }
    // Indexed by n, the least code point that needs that many continuation bytes. C0 80 decodes to
    // 0, below 0x80, and is refused as overlong; E2 82 AC decodes to 0x20AC and passes.
    static constexpr uint32_t kSmallest[] = {0, 0x80, 0x800, 0x10000};
    if (cp < kSmallest[n] || cp > 0x10FFFF || (cp >= 0xD800 && cp <= 0xDFFF)) return false;
    i += n + 1;
  }
  return true;
}

void appendLabelValue(std::string& out, std::string_view value) {
  for (const char c : value) {
    if (c == '\\' || c == '"') {
      out.push_back('\\');
      out.push_back(c);
    } else if (c == '\n') {
      out.append("\\n");
    } else {
      out.push_back(c);
    }
  }
}

// Unlike in a label value, a double quote stays as it is, since help text is not written between
// quotes.
std::string escapeHelp(std::string_view help) {
  std::string out;
  for (const char c : help) {
    if (c == '\\') {
      out.append("\\\\");
    } else if (c == '\n') {
      out.append("\\n");
    } else {
      out.push_back(c);
    }
  }
  return out;
}

// `values` must hold at least as many entries as `names`, as values[i] is read without a check.
std::string labelPart(std::span<const std::string> names,
                      std::span<const std::string_view> values) {
  if (names.empty()) return {};
  std::string out = "{";
  for (size_t i = 0; i < names.size(); ++i) {
    if (i > 0) out.push_back(',');
    out.append(names[i]);
    out.append("=\"");
    appendLabelValue(out, values[i]);
    out.push_back('"');
  }
  out.push_back('}');
  return out;
}

}  // namespace metrics
