/*
 * Checks the date formatter against fixed dates and the C library, then the cache against the
 * clock.
 */
#include "server/date_cache.h"

#include <gtest/gtest.h>

#include <ctime>
#include <string>

namespace server {
namespace {

std::string format(time_t t) {
  char buf[kHttpDateLength];
  formatHttpDate(t, buf);
  // The length is passed because formatHttpDate writes no terminating NUL.
  return std::string(buf, sizeof buf);
}

TEST(DateCache, formatsImfFixdate) {
  struct Row {
    time_t t;
    const char* text;
  };
  // 2000 has a 29 February, while 2100, a century year not divisible by 400, goes from 28 February
  // to 1 March.
  const Row rows[] = {
      {0, "Thu, 01 Jan 1970 00:00:00 GMT"},
      {784111777, "Sun, 06 Nov 1994 08:49:37 GMT"},
      {951782400, "Tue, 29 Feb 2000 00:00:00 GMT"},
      {951868799, "Tue, 29 Feb 2000 23:59:59 GMT"},
      {4107542400, "Mon, 01 Mar 2100 00:00:00 GMT"},
      {253402300799, "Fri, 31 Dec 9999 23:59:59 GMT"},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.t);
    EXPECT_EQ(format(row.t), row.text);
  }
}

TEST(DateCache, agreesWithTheCLibraryOverCenturies) {
  // Every 3 days and 7 hours and a bit from 1970 to 2200: every weekday, month and leap rule.
  for (time_t t = 0; t < 7'258'118'400; t += 3 * 86400 + 7 * 3600 + 1234) {
    struct tm parts {};
    ::gmtime_r(&t, &parts);
    char expected[64];
    ::strftime(expected, sizeof expected, "%a, %d %b %Y %H:%M:%S GMT", &parts);
    // Stops at the first mismatch, since one wrong rule could fail thousands of the steps.
    ASSERT_EQ(format(t), expected) << t;
  }
}

TEST(DateCache, givesTheCurrentSecond) {
  DateCache cache;
  const time_t before = ::time(nullptr);
  const std::string now(cache.now());
  const time_t after = ::time(nullptr);
  // The clock may tick between the reads, so either neighbouring second is accepted.
  EXPECT_TRUE(now == format(before) || now == format(after)) << now;
  EXPECT_EQ(std::string(cache.now()).size(), kHttpDateLength);
}

}  // namespace
}  // namespace server
