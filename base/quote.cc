#include "base/quote.h"

#include <cstdint>

namespace base {
namespace {

constexpr char kHex[] = "0123456789abcdef";

void appendHexEscape(std::string& out, const char* prefix, unsigned value) {
  out.append(prefix);
  out.push_back(kHex[(value >> 4) & 0xf]);
  out.push_back(kHex[value & 0xf]);
}

// Length of the well-formed UTF-8 sequence at the start of `s`, or 0 when it is not one
// (overlong forms, surrogates and values above U+10FFFF are not well formed).
size_t utf8SequenceLength(std::string_view s, uint32_t* code) {
  const auto b0 = static_cast<unsigned char>(s[0]);
  size_t n;
  uint32_t c;
  uint32_t min;
  if (b0 < 0x80) {
    *code = b0;
    return 1;
  } else if ((b0 & 0xe0) == 0xc0) {
    n = 2, c = b0 & 0x1f, min = 0x80;
  } else if ((b0 & 0xf0) == 0xe0) {
    n = 3, c = b0 & 0x0f, min = 0x800;
  } else if ((b0 & 0xf8) == 0xf0) {
    n = 4, c = b0 & 0x07, min = 0x10000;
  } else {
    return 0;
  }
  if (s.size() < n) return 0;
  for (size_t i = 1; i < n; ++i) {
    const auto b = static_cast<unsigned char>(s[i]);
    if ((b & 0xc0) != 0x80) return 0;
    c = (c << 6) | (b & 0x3f);
  }
  if (c < min || c > 0x10ffff || (c >= 0xd800 && c <= 0xdfff)) return 0;
  *code = c;
  return n;
}

}  // namespace

void appendQuoted(std::string& out, std::string_view text) {
  out.push_back('"');
  while (!text.empty()) {
    uint32_t code = 0;
    const size_t n = utf8SequenceLength(text, &code);
    if (n == 0) {
      appendHexEscape(out, "\\x", static_cast<unsigned char>(text[0]));
      text.remove_prefix(1);
      continue;
    }
    if (n == 1) {
      switch (code) {
        case '"':
          out.append("\\\"");
          break;
        case '\\':
          out.append("\\\\");
          break;
        case '\a':
          out.append("\\a");
          break;
        case '\b':
          out.append("\\b");
          break;
        case '\f':
          out.append("\\f");
          break;
        case '\n':
          out.append("\\n");
          break;
        case '\r':
          out.append("\\r");
          break;
        case '\t':
          out.append("\\t");
          break;
        case '\v':
          out.append("\\v");
          break;
        default:
          if (code < 0x20 || code == 0x7f) {
            appendHexEscape(out, "\\x", code);
          } else {
            out.push_back(static_cast<char>(code));
          }
      }
    } else if (code >= 0x80 && code <= 0x9f) {
      appendHexEscape(out, "\\u00", code);
    } else {
      out.append(text.substr(0, n));
    }
    text.remove_prefix(n);
  }
  out.push_back('"');
}

std::string quoted(std::string_view text) {
  std::string out;
  out.reserve(text.size() + 2);
  appendQuoted(out, text);
  return out;
}

}  // namespace base
