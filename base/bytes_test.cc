#include "base/bytes.h"

#include <gtest/gtest.h>

#include <string>

namespace base {
namespace {

// Every length up to a few words, with one byte changed at every place in turn: a word loop that
// stops one word early, or a tail that misses a byte, leaves some change unseen.
TEST(Bytes, sameBytesSeesAChangeAtEveryPlace) {
  for (size_t n = 0; n <= 40; ++n) {
    SCOPED_TRACE(n);
    std::string a(n, 'x');
    for (size_t i = 0; i < n; ++i) a[i] = static_cast<char>('a' + i % 26);
    const std::string b = a;
    EXPECT_TRUE(sameBytes(a.data(), b.data(), n));
    for (size_t at = 0; at < n; ++at) {
      std::string c = a;
      c[at] = static_cast<char>(c[at] ^ 0x80);
      EXPECT_FALSE(sameBytes(a.data(), c.data(), n)) << at;
      EXPECT_FALSE(sameBytes(c.data(), a.data(), n)) << at;
    }
  }
}

// Every length it takes, into a buffer whose bytes around the run must stay as they were.
TEST(Bytes, copyShortBytesCopiesTheRunAndNothingAround) {
  const std::string from = "abcdefghijklmnopqrstuvwxyz";
  for (size_t n = 0; n <= kShortCopyBytes; ++n) {
    SCOPED_TRACE(n);
    std::string to(kShortCopyBytes + 8, '#');
    copyShortBytes(to.data() + 4, from.data(), n);
    EXPECT_EQ(to,
              std::string(4, '#') + from.substr(0, n) + std::string(kShortCopyBytes + 4 - n, '#'));
  }
}

}  // namespace
}  // namespace base
