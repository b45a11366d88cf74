#pragma once

// Compares of short byte runs on hot paths (a request's path, an answer's body), where calling
// memcmp costs more than the compare itself. Pure, allocation-free; safe from any thread.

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

}  // namespace base
