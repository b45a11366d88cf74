#pragma once

// The two ways the exposition prints a sample value.
//
// Integer form: plain decimal digits, no sign for unsigned values, a leading '-' for negative
// signed ones.
//
// Float form: the shortest decimal digits that read back to the same 64-bit float, laid out plain
// when the decimal exponent x is in [-4, 6) and in exponent form otherwise, with a signed exponent
// of at least two digits: 0.0001, 1e-05, 999999, 1e+06, 1.234567e+06, 5e-324. Special values are
// NaN, +Inf and -Inf; negative zero is -0. The text does not depend on the C locale.
//
// All functions are pure and safe from any thread.

#include <cstddef>
#include <cstdint>
#include <string>

namespace metrics {

// Room enough for any number in either form ("-1.7976931348623157e+308" is 24 bytes).
inline constexpr size_t kMaxNumberChars = 32;

// Each writes into `buf`, which must hold kMaxNumberChars bytes, and returns the end of the text.
char* formatFloat(char* buf, double v);
char* formatUnsigned(char* buf, uint64_t v);
char* formatSigned(char* buf, int64_t v);

void appendFloat(std::string& out, double v);
void appendUnsigned(std::string& out, uint64_t v);
void appendSigned(std::string& out, int64_t v);

}  // namespace metrics
