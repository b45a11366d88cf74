/*
 * Runs tables of inputs and expected results through the helpers of ascii.h, which keep no state,
 * so the rows are independent of one another. SCOPED_TRACE puts a row's input into the failure
 * message, where the bare mismatch would not tell which row it was.
 */
#include "base/ascii.h"

#include <gtest/gtest.h>

#include <string_view>

namespace base {
namespace {

TEST(Ascii, readsHexDigitsInEitherCase) {
  struct Row {
    char c;
    int value;
  };
  // '/', ':' and '@' are the neighbours just outside '0' to '9' and 'A' to 'F', so a bound that is
  // off by one shows. 0xc1 is 'A' with its top bit set.
  const Row rows[] = {{'0', 0},  {'9', 9},  {'a', 10}, {'f', 15}, {'A', 10}, {'F', 15},
                      {'g', -1}, {'G', -1}, {'/', -1}, {':', -1}, {'@', -1}, {'\xc1', -1}};
  for (const Row& row : rows) {
    SCOPED_TRACE(row.c);
    EXPECT_EQ(hexDigitValue(row.c), row.value);
    EXPECT_EQ(isHexDigit(row.c), row.value >= 0);
  }
}

TEST(Ascii, findsTokensInCommaListsWithoutCase) {
  struct Row {
    std::string_view list;
    std::string_view token;
    bool found;
  };
  const Row rows[] = {
      {"close", "close", true},
      {"Close", "close", true},
      {"keep-alive, close", "close", true},
      {" \tKEEP-ALIVE\t ,x", "keep-alive", true},
      {"keep-alive,,close", "close", true},
      {"closed", "close", false},
      {"clo se", "close", false},
      {"", "close", false},
      {",", "close", false},
      {"upgrade", "close", false},
      {"cl\xc3\xb6se", "cl\xc3\x96se", false},  // bytes of 0x80 and above keep their case
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.list);
    EXPECT_EQ(listHasToken(row.list, row.token), row.found);
  }
  EXPECT_EQ(trimBlanks(" \t a b\t "), "a b");
  EXPECT_TRUE(equalsIgnoreCase("Content-Length", "content-LENGTH"));
  EXPECT_FALSE(equalsIgnoreCase("host", "hosts"));
}

TEST(Ascii, putsTheLastTwoDigits) {
  char out[2];
  // For 2026 the tens are 2026 / 10 % 10 = 2 and the units 2026 % 10 = 6; the higher digits drop
  // out.
  for (const auto& [v, text] :
       {std::pair{0, "00"}, {7, "07"}, {42, "42"}, {99, "99"}, {2026, "26"}}) {
    putTwoDigits(out, v);
    EXPECT_EQ(std::string_view(out, 2), text);
  }
}

}  // namespace
}  // namespace base
