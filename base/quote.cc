/*
 * Turns arbitrary bytes into a double-quoted, printable form. appendQuoted does the work: it
 * decodes one UTF-8 sequence at a time from the front of the text, then either copies it or writes
 * an escape chosen by its code point. Bytes that do not decode are escaped singly, so no input is
 * refused. The other two public functions wrap it.
 */
#include "base/quote.h"

#include <cstdint>

namespace base {
namespace {

constexpr char kHex[] = "0123456789abcdef";

// Writes exactly two digits from the low eight bits of the value: 0x1b after "\x" gives \x1b.
void appendHexEscape(std::string& out, const char* prefix, unsigned value) {
  out.append(prefix);
  out.push_back(kHex[(value >> 4) & 0xf]);
  out.push_back(kHex[value & 0xf]);
}

// Length of the well-formed UTF-8 sequence at the start of `s`, or 0 when it is not one
// (overlong forms, surrogates and values above U+10FFFF are not well formed).
size_t utf8SequenceLength(std::string_view s, uint32_t* code) {
  // Reads the first byte unchecked, so the text must not be empty; the loop in appendQuoted sees
  // to that.
  const auto b0 = static_cast<unsigned char>(s[0]);
  size_t n;
  uint32_t c;
  // The smallest code point that needs n bytes. The pair c0 80 decodes to 0, below 0x80, and is
  // refused.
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
    // Each continuation byte adds six bits: for c3 a9, c starts as 3 and becomes (3 << 6) | 0x29 =
    // 0xe9.
    c = (c << 6) | (b & 0x3f);
  }
  if (c < min || c > 0x10ffff || (c >= 0xd800 && c <= 0xdfff)) return 0;
  *code = c;
  return n;
}

// Valid characters that print as nothing, or as something they are not: the space separators
// other than the ASCII space, the line and paragraph separators, format characters (invisible
// joiners, direction marks, the byte-order mark), private-use characters and noncharacters.
bool isInvisible(uint32_t c) {
  struct Range {
    uint32_t first, last;
  };
  // Must stay ascending and without overlaps, because the search gives up at the first range that
  // starts above c. 0x2010 passes the range ending at 0x200f, meets 0x2028 and is reported
  // visible.
  static constexpr Range kRanges[] = {
      {0x00a0, 0x00a0},   {0x00ad, 0x00ad},   {0x0600, 0x0605},   {0x061c, 0x061c},
      {0x06dd, 0x06dd},   {0x070f, 0x070f},   {0x1680, 0x1680},   {0x180e, 0x180e},
      {0x2000, 0x200f},   {0x2028, 0x202f},   {0x205f, 0x2064},   {0x2066, 0x206f},
      {0x3000, 0x3000},   {0xe000, 0xf8ff},   {0xfdd0, 0xfdef},   {0xfeff, 0xfeff},
      {0xfff9, 0xfffb},   {0xfffe, 0xffff},   {0x110bd, 0x110bd}, {0x1bca0, 0x1bca3},
      {0x1d173, 0x1d17a}, {0xe0001, 0xe0001}, {0xe0020, 0xe007f}, {0xf0000, 0x10ffff},
  };
  for (const Range& r : kRanges) {
    if (c < r.first) return false;
    if (c <= r.last) return true;
  }
  return false;
}

void appendCodeEscape(std::string& out, uint32_t code) {
  const bool wide = code > 0xffff;
  out.append(wide ? "\\U" : "\\u");
  for (int shift = wide ? 28 : 12; shift >= 0; shift -= 4)
    out.push_back(kHex[(code >> shift) & 0xf]);
}

}  // namespace

void appendQuoted(std::string& out, std::string_view text) {
  out.push_back('"');
  while (!text.empty()) {
    uint32_t code = 0;
    const size_t n = utf8SequenceLength(text, &code);
    if (n == 0) {
      appendHexEscape(out, "\\x", static_cast<unsigned char>(text[0]));
      // Drops one byte, not the whole failed sequence, so valid text right behind it survives: e2
      // 82 followed by 'A' gives \xe2\x82A.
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
    } else if ((code >= 0x80 && code <= 0x9f) || isInvisible(code)) {
      appendCodeEscape(out, code);
    } else {
      out.append(text.substr(0, n));
    }
    text.remove_prefix(n);
  }
  out.push_back('"');
}

std::string quoted(std::string_view text) {
  std::string out;
  // Room for the text and its two quotes; escapes can make the string grow beyond it.
  out.reserve(text.size() + 2);
  appendQuoted(out, text);
  return out;
}

std::string withQuoted(std::string_view prefix, std::string_view text, std::string_view suffix) {
  std::string out(prefix);
  appendQuoted(out, text);
  out.append(suffix);
  return out;
}

}  // namespace base
