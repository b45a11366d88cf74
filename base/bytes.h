#pragma once

// Compares and copies of short byte runs on hot paths (a request's path, an answer's body), where
// calling memcmp or memcpy costs more than the work itself. Pure, allocation-free; safe from any
// thread.

#include <cstddef>
#include <cstring>

namespace base {

// Whether the n bytes at a and at b are the same. Runs of 4 bytes and more are compared a word at
// a time, the last word overlapping the one before it.
[[nodiscard]] inline bool sameBytes(const char* a, const char* b, size_t n) {
  if (n >= 8) {
    for (size_t i = 0; i + 8 < n; i += 8) {
      if (std::memcmp(a + i, b + i, 8) != 0) return false;
    }
    return std::memcmp(a + n - 8, b + n - 8, 8) == 0;
  }
  if (n >= 4) return std::memcmp(a, b, 4) == 0 && std::memcmp(a + n - 4, b + n - 4, 4) == 0;
  for (size_t i = 0; i < n; ++i) {
    if (a[i] != b[i]) return false;
  }
  return true;
}

// The longest run copyShortBytes takes.
inline constexpr size_t kShortCopyBytes = 16;

// Copies n <= kShortCopyBytes bytes from `from` to `to`; the two runs must not overlap. Two
// overlapping moves of a word or half a word, a byte at a time below 4 bytes.
inline void copyShortBytes(char* to, const char* from, size_t n) {
  if (n >= 8) {
    std::memcpy(to, from, 8);
    std::memcpy(to + n - 8, from + n - 8, 8);
  } else if (n >= 4) {
    std::memcpy(to, from, 4);
    std::memcpy(to + n - 4, from + n - 4, 4);
  } else {
    for (size_t i = 0; i < n; ++i) to[i] = from[i];
  }
}

}  // namespace base
