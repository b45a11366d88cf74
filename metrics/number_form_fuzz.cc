// The float form of every finite double must read back exactly with strtod, and be laid out as
// the form says: the shortest digits, exponent form exactly when the decimal exponent is below -4
// or at least 6, with a signed exponent of two digits or more. The input gives one double from its
// first eight bytes and another from reading the input as decimal text, so that both random bit
// patterns and the values around the layout's thresholds are reached.

#include <clocale>
#include <cmath>
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <string_view>

#include "metrics/number_form.h"

namespace {

void check(bool ok) {
  if (!ok) __builtin_trap();
}

bool isDigit(char c) {
  return c >= '0' && c <= '9';
}

bool readsBackExactly(const std::string& text, double v) {
  const double back = std::strtod(text.c_str(), nullptr);
  return std::memcmp(&back, &v, sizeof v) == 0;
}

void checkValue(double v) {
  char buf[metrics::kMaxNumberChars];
  const std::string text(buf, metrics::formatFloat(buf, v));
  if (std::isnan(v)) {
    check(text == "NaN");
    return;
  }
  if (std::isinf(v)) {
    check(text == (v > 0 ? "+Inf" : "-Inf"));
    return;
  }
  check(readsBackExactly(text, v));

  // The digits d1..dn and the decimal exponent x of d1.d2...dn * 10^x, read from the text.
  std::string_view t = text;
  if (t.front() == '-') t.remove_prefix(1);
  check(std::signbit(v) == (text.front() == '-'));
  if (v == 0) {
    check(t == "0");
    return;
  }
  const size_t e = t.find('e');
  const std::string_view mantissa = t.substr(0, e);
  std::string digits;
  int pointAt = -1;  // digits before the point
  for (const char c : mantissa) {
    if (c == '.') {
      check(pointAt < 0);
      pointAt = static_cast<int>(digits.size());
    } else {
      check(isDigit(c));
      digits.push_back(c);
    }
  }
  if (pointAt < 0) pointAt = static_cast<int>(digits.size());
  // A point stands between digits: never first, never last.
  check(pointAt >= 1 && mantissa.back() != '.');
  int x;
  if (e != std::string_view::npos) {
    // Exponent form: one digit before the point, then e, a sign and at least two digits.
    check(pointAt == 1 && digits[0] != '0');
    const std::string_view exponent = t.substr(e + 1);
    check(exponent.size() >= 3 && (exponent[0] == '+' || exponent[0] == '-'));
    for (const char c : exponent.substr(1)) check(isDigit(c));
    check(exponent.size() == 3 || exponent[1] != '0');
    x = std::atoi(std::string(exponent).c_str());
    check(x < -4 || x >= 6);
  } else {
    // Plain form: no leading zeros but a lone "0." before a fraction.
    const size_t first = digits.find_first_not_of('0');
    check(first != std::string::npos);
    if (pointAt == 1 && digits[0] == '0') {
      check(first >= 1);
    } else {
      check(first == 0);
    }
    x = pointAt - 1 - static_cast<int>(first);
    check(x >= -4 && x < 6);
    digits.erase(0, first);
    // Zeros of the integer part that only fill up to the point are not significant.
    if (pointAt > 0 && pointAt == static_cast<int>(digits.size() + first)) {
      while (digits.size() > 1 && digits.back() == '0') digits.pop_back();
    }
  }
  check(digits.back() != '0' || digits.size() == 1);
  // Shortest: the nearest decimal of one digit fewer does not read back.
  const int n = static_cast<int>(digits.size());
  if (n > 1) {
    char shorter[64];
    std::snprintf(shorter, sizeof shorter, "%.*e", n - 2, std::fabs(v));
    const double back = std::strtod(shorter, nullptr);
    check(back != std::fabs(v));
  }
  check(n <= 17);
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
  std::setlocale(LC_ALL, "C");  // strtod and snprintf read and write a '.' point
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  uint64_t bits = 0;
  std::memcpy(&bits, data, size < sizeof bits ? size : sizeof bits);
  double fromBits;
  std::memcpy(&fromBits, &bits, sizeof bits);
  checkValue(fromBits);

  // As decimal text, up to a bound that keeps strtod cheap.
  const std::string text(reinterpret_cast<const char*>(data), size < 64 ? size : 64);
  checkValue(std::strtod(text.c_str(), nullptr));
  return 0;
}
