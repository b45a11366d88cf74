#include "base/quote.h"

#include <gtest/gtest.h>

#include <string>

namespace base {
namespace {

TEST(Quoted, escapesLikeAMessageLiteral) {
  struct Row {
    const char* name;
    // A std::string with an explicit length where needed, because one input begins with a NUL
    // byte.
    std::string in;
    std::string want;
  };
  // The no-break space input is split into two literals because a hex escape takes every hex digit
  // that follows, so the b would join \xa0.
  const Row rows[] = {
      {"empty", "", R"("")"},
      {"plain", "requests_total", R"("requests_total")"},
      {"quote and backslash", R"(a"b\c)", R"("a\"b\\c")"},
      {"named controls", "\a\b\f\n\r\t\v", R"("\a\b\f\n\r\t\v")"},
      {"other controls and DEL", std::string("\x00\x01\x1f\x7f", 4), R"("\x00\x01\x1f\x7f")"},
      {"printable utf-8 kept", "caf\xc3\xa9 \xe2\x82\xac \xf0\x9f\x98\x80",
       "\"caf\xc3\xa9 \xe2\x82\xac \xf0\x9f\x98\x80\""},
      {"lone continuation byte", "a\x80z", R"("a\x80z")"},
      {"truncated sequence", "\xe2\x82", R"("\xe2\x82")"},
      {"overlong slash", "\xc0\xaf", R"("\xc0\xaf")"},
      {"surrogate", "\xed\xa0\x80", R"("\xed\xa0\x80")"},
      {"above U+10FFFF", "\xf4\x90\x80\x80", R"("\xf4\x90\x80\x80")"},
      {"C1 control", "\xc2\x85", R"("\u0085")"},
      {"no-break space",
       "a\xc2\xa0"
       "b",
       R"("a\u00a0b")"},
      {"line separator", "\xe2\x80\xa8", R"("\u2028")"},
      {"zero-width space and byte-order mark", "\xe2\x80\x8b\xef\xbb\xbf", R"("\u200b\ufeff")"},
      {"private use beyond the basic plane", "\xf3\xb0\x80\x80", R"("\U000f0000")"},
      {"visible neighbours stay", "\xc2\xa1\xe2\x80\x90\xef\xbf\xbd",
       "\"\xc2\xa1\xe2\x80\x90\xef\xbf\xbd\""},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    EXPECT_EQ(base::quoted(row.in), row.want);  // qualified: std::quoted is found by ADL
  }
}

}  // namespace
}  // namespace base
