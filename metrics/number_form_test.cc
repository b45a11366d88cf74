/*
 * Checks the texts that appendFloat, appendUnsigned and appendSigned add to a string. Fixed rows
 * pin the exact text of doubles at the edges of plain and exponent form, and a seeded random run
 * makes sure that each text reads back to the same bits. The last test switches the C locale of
 * the whole process, so it makes its texts first, restores "C", and only then compares.
 */
#include "metrics/number_form.h"

#include <gtest/gtest.h>

#include <clocale>
#include <cmath>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <limits>
#include <random>
#include <string>

namespace metrics {
namespace {

// Starts from an empty string, so the result is exactly what appendFloat adds.
std::string floatForm(double v) {
  std::string s;
  appendFloat(s, v);
  return s;
}

TEST(FloatForm, writesTheDocumentedTexts) {
  struct Row {
    const char* name;
    double value;
    const char* want;
  };
  // -0.0 == 0.0 holds, so only the text can show that the sign is kept. 0.1 + 0.2 is not the
  // double nearest to 0.3, hence the 17 digits.
  const Row rows[] = {
      {"zero", 0.0, "0"},
      {"negative zero", -0.0, "-0"},
      {"three", 3, "3"},
      {"half", 0.5, "0.5"},
      {"smallest plain", 0.0001, "0.0001"},
      {"plain with leading zeros", 0.000123, "0.000123"},
      {"below plain range", 0.00001, "1e-05"},
      {"negative below plain range", -0.00001, "-1e-05"},
      {"small with fraction digits", 1.5e-7, "1.5e-07"},
      {"six digits", 123456, "123456"},
      {"largest plain", 999999, "999999"},
      {"first exponent form", 1000000, "1e+06"},
      {"exponent form with digits", 1234567, "1.234567e+06"},
      {"2^32", 4294967296.0, "4.294967296e+09"},
      {"plain fraction", 1536.25, "1536.25"},
      {"shortest round trip", 0.1 + 0.2, "0.30000000000000004"},
      {"three-digit exponent", 2.5e100, "2.5e+100"},
      {"smallest positive", std::numeric_limits<double>::denorm_min(), "5e-324"},
      {"largest finite", std::numeric_limits<double>::max(), "1.7976931348623157e+308"},
      {"NaN", std::numeric_limits<double>::quiet_NaN(), "NaN"},
      {"positive infinity", std::numeric_limits<double>::infinity(), "+Inf"},
      {"negative infinity", -std::numeric_limits<double>::infinity(), "-Inf"},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    EXPECT_EQ(floatForm(row.value), row.want);
  }
}

TEST(IntegerForm, writesPlainDecimal) {
  // One string takes all four numbers, which also shows that each call keeps what is already
  // there.
  std::string s;
  appendUnsigned(s, 0);
  s.push_back(' ');
  appendUnsigned(s, std::numeric_limits<uint64_t>::max());
  s.push_back(' ');
  appendSigned(s, std::numeric_limits<int64_t>::min());
  s.push_back(' ');
  appendSigned(s, 1000000);
  EXPECT_EQ(s, "0 18446744073709551615 -9223372036854775808 1000000");
}

// Random bit patterns cover every exponent and both signs; each text must read back to the same
// bits and use exponent form exactly outside [1e-4, 1e6).
TEST(FloatForm, randomFiniteValuesRoundTripThroughStrtod) {
  // The standard fixes this generator's sequence, so with a fixed seed a failure repeats on every
  // platform.
  std::mt19937_64 bits(12345);
  int checked = 0;
  while (checked < 200000) {
    const uint64_t b = bits();
    double v;
    std::memcpy(&v, &b, sizeof v);
    // Infinities and NaNs are skipped without being counted, so the loop still ends with 200000
    // finite values.
    if (!std::isfinite(v)) continue;
    ++checked;
    const std::string text = floatForm(v);
    ASSERT_LE(text.size(), kMaxNumberChars);
    const double back = std::strtod(text.c_str(), nullptr);
    uint64_t backBits;
    std::memcpy(&backBits, &back, sizeof back);
    // Compares bits, not values: as doubles, a lost sign on -0.0 would go unnoticed.
    ASSERT_EQ(backBits, b) << text;
    const double mag = std::fabs(v);
    // Zero lies below 1e-4 but is written plainly, so it needs its own test.
    const bool wantExponent = mag != 0 && (mag < 1e-4 || mag >= 1e6);
    ASSERT_EQ(text.find('e') != std::string::npos, wantExponent) << text;
  }
}

// The text must not follow the C locale's decimal point.
TEST(FloatForm, ignoresACommaDecimalLocale) {
  const char* candidates[] = {"de_DE.UTF-8", "de_DE.utf8", "fr_FR.UTF-8", "fr_FR.utf8",
                              "de_DE",       "fr_FR",      "nl_NL.UTF-8", "ru_RU.UTF-8"};
  const char* chosen = nullptr;
  for (const char* name : candidates) {
    if (std::setlocale(LC_ALL, name) != nullptr &&
        std::strcmp(std::localeconv()->decimal_point, ",") == 0) {
      chosen = name;
      break;
    }
  }
  if (chosen == nullptr) {
    // A candidate may have been set and then turned down for its decimal point, so the locale is
    // reset here too.
    std::setlocale(LC_ALL, "C");
    GTEST_SKIP() << "no locale with a comma decimal point is installed";
  }
  const std::string plain = floatForm(1536.25);
  const std::string exponent = floatForm(1.5e-7);
  const std::string shortest = floatForm(0.1 + 0.2);
  // Must come before the expectations and the end of the test, or later tests would run under the
  // comma locale.
  std::setlocale(LC_ALL, "C");
  SCOPED_TRACE(chosen);
  EXPECT_EQ(plain, "1536.25");
  EXPECT_EQ(exponent, "1.5e-07");
  EXPECT_EQ(shortest, "0.30000000000000004");
}

}  // namespace
}  // namespace metrics
