/*
 * Writes numbers as text into a caller's buffer without a terminating null; the append functions
 * use a local buffer and add the result to a string. formatFloat deals with NaN, sign, infinity
 * and zero first, then takes the digits and exponent from std::to_chars and lays them out itself.
 */
#include "metrics/number_form.h"

#include <charconv>
#include <cmath>
#include <cstring>

namespace metrics {

char* formatFloat(char* buf, double v) {
  char* p = buf;
  // Tested before the sign, so that a NaN with its sign bit set gets no '-'.
  if (std::isnan(v)) {
    std::memcpy(p, "NaN", 3);
    return p + 3;
  }
  if (std::signbit(v)) *p++ = '-';
  if (std::isinf(v)) {
    if (p == buf) *p++ = '+';
    std::memcpy(p, "Inf", 3);
    return p + 3;
  }
  const double mag = std::fabs(v);
  if (mag == 0) {
    *p++ = '0';
    return p;
  }

  // Shortest round-trip digits in scientific layout, "d[.ddd]e[+-]xx".
  char sci[kMaxNumberChars];
  const auto res = std::to_chars(sci, sci + sizeof sci, mag, std::chars_format::scientific);
  const char* e =
      static_cast<const char*>(std::memchr(sci, 'e', static_cast<size_t>(res.ptr - sci)));
  char digits[20];
  int n = 0;
  for (const char* q = sci; q < e; ++q) {
    if (*q != '.') digits[n++] = *q;
  }
  int x = 0;
  // from_chars accepts a '-' but no '+', so a plus is stepped over.
  std::from_chars(e + (e[1] == '+' ? 2 : 1), res.ptr, x);

  if (x < -4 || x >= 6) {
    *p++ = digits[0];
    if (n > 1) {
      *p++ = '.';
      std::memcpy(p, digits + 1, static_cast<size_t>(n - 1));
      p += n - 1;
    }
    *p++ = 'e';
    *p++ = x < 0 ? '-' : '+';
    const int ax = x < 0 ? -x : x;
    if (ax < 10) *p++ = '0';
    return std::to_chars(p, buf + kMaxNumberChars, ax).ptr;
  }
  if (x >= 0) {
    const int intDigits = x + 1;
    // Zeros fill the places beyond the digits: 100000 has the single digit 1 and x = 5, so five
    // zeros follow.
    for (int i = 0; i < intDigits; ++i) *p++ = i < n ? digits[i] : '0';
    if (n > intDigits) {
      *p++ = '.';
      std::memcpy(p, digits + intDigits, static_cast<size_t>(n - intDigits));
      p += n - intDigits;
    }
    return p;
  }
  *p++ = '0';
  *p++ = '.';
  // 0.00012 has the digits 12 and x = -4: three zeros, then the digits.
  for (int i = 0; i < -x - 1; ++i) *p++ = '0';
  std::memcpy(p, digits, static_cast<size_t>(n));
  return p + n;
}

char* formatUnsigned(char* buf, uint64_t v) {
  return std::to_chars(buf, buf + kMaxNumberChars, v).ptr;
}

char* formatSigned(char* buf, int64_t v) {
  return std::to_chars(buf, buf + kMaxNumberChars, v).ptr;
}

void appendFloat(std::string& out, double v) {
  char buf[kMaxNumberChars];
  out.append(buf, formatFloat(buf, v));
}

void appendUnsigned(std::string& out, uint64_t v) {
  char buf[kMaxNumberChars];
  out.append(buf, formatUnsigned(buf, v));
}

void appendSigned(std::string& out, int64_t v) {
  char buf[kMaxNumberChars];
  out.append(buf, formatSigned(buf, v));
}

}  // namespace metrics
