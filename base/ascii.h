#pragma once

// Small ASCII helpers shared by the parsers and writers: hexadecimal digits, letters without
// case, blanks and comma-separated token lists. Pure, allocation-free; safe from any thread.
// Bytes of 0x80 and above are never letters, digits or blanks here.

#include <cstddef>
#include <string_view>

namespace base {

// The value of a hexadecimal digit (either case), or -1 for any other byte.
[[nodiscard]] constexpr int hexDigitValue(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

[[nodiscard]] constexpr bool isHexDigit(char c) {
  return hexDigitValue(c) >= 0;
}

[[nodiscard]] constexpr char toLowerAscii(char c) {
  return c >= 'A' && c <= 'Z' ? static_cast<char>(c + ('a' - 'A')) : c;
}

// Space or horizontal tab.
[[nodiscard]] constexpr bool isBlank(char c) {
  return c == ' ' || c == '\t';
}

// A token's byte (tchar): a letter, a digit or one of !#$%&'*+-.^_`|~. Header names and
// methods are made of them.
[[nodiscard]] constexpr bool isTokenByte(char c) {
  if ((c >= '0' && c <= '9') || (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z')) return true;
  return std::string_view("!#$%&'*+-.^_`|~").find(c) != std::string_view::npos;
}

// Equal when ASCII letters are compared without case.
[[nodiscard]] constexpr bool equalsIgnoreCase(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (size_t i = 0; i < a.size(); ++i) {
    if (toLowerAscii(a[i]) != toLowerAscii(b[i])) return false;
  }
  return true;
}

// `s` without the blanks at either end.
[[nodiscard]] constexpr std::string_view trimBlanks(std::string_view s) {
  while (!s.empty() && isBlank(s.front())) s.remove_prefix(1);
  while (!s.empty() && isBlank(s.back())) s.remove_suffix(1);
  return s;
}

// Whether the comma-separated `list` holds `token` as one of its items, blanks around items
// ignored and letters compared without case ("Keep-Alive, close" holds "close").
[[nodiscard]] constexpr bool listHasToken(std::string_view list, std::string_view token) {
  for (;;) {
    const size_t comma = list.find(',');
    if (equalsIgnoreCase(trimBlanks(list.substr(0, comma)), token)) return true;
    if (comma == std::string_view::npos) return false;
    list.remove_prefix(comma + 1);
  }
}

// Writes the last two decimal digits of `v` (0 or more) at p[0] and p[1].
constexpr void putTwoDigits(char* p, int v) {
  p[0] = static_cast<char>('0' + v / 10 % 10);
  p[1] = static_cast<char>('0' + v % 10);
}

}  // namespace base
