/*
 * Turns a count of seconds into a 29-byte HTTP date by integer arithmetic, and keeps it inside a
 * ready-made header line. The constructor writes the fixed parts, format() overwrites only the
 * date, and now() slices what line() returns, so both share one buffer and one refresh check.
 */
#include "server/date_cache.h"

#include <cstdint>
#include <cstring>

#include "base/ascii.h"

namespace server {

void formatHttpDate(time_t t, char* out) {
  static constexpr char kDays[] = "ThuFriSatSunMonTueWed";  // 1970-01-01 was a Thursday
  static constexpr char kMonths[] = "JanFebMarAprMayJunJulAugSepOctNovDec";
  int64_t days = static_cast<int64_t>(t) / 86400;
  int64_t secs = static_cast<int64_t>(t) % 86400;
  // Division truncates toward zero: t = -1 gives day 0 and second -1, corrected here to second
  // 86399 of day -1.
  if (secs < 0) {
    secs += 86400;
    --days;
  }
  const int64_t weekday = ((days % 7) + 7) % 7;

  // Civil date from days since the epoch, in 400-year eras of 146097 days starting in March.
  const int64_t z = days + 719468;
  const int64_t era = (z >= 0 ? z : z - 146096) / 146097;
  const int64_t doe = z - era * 146097;
  // Years start in March, so a leap day comes last. For t = 0, doe is 135080, yoe 369, doy 306 and
  // mp 10: 1 January, and the year gains 1 to become 1970.
  const int64_t yoe = (doe - doe / 1460 + doe / 36524 - doe / 146096) / 365;
  const int64_t doy = doe - (365 * yoe + yoe / 4 - yoe / 100);
  const int64_t mp = (5 * doy + 2) / 153;
  const int day = static_cast<int>(doy - (153 * mp + 2) / 5 + 1);
  const int month = static_cast<int>(mp < 10 ? mp + 3 : mp - 9);  // 1..12
  const int year = static_cast<int>(yoe + era * 400 + (month <= 2 ? 1 : 0));

  // "Sun, 06 Nov 1994 08:49:37 GMT"
  out[0] = kDays[weekday * 3];
  out[1] = kDays[weekday * 3 + 1];
  out[2] = kDays[weekday * 3 + 2];
  out[3] = ',';
  out[4] = ' ';
  base::putTwoDigits(out + 5, day);
  out[7] = ' ';
  out[8] = kMonths[(month - 1) * 3];
  out[9] = kMonths[(month - 1) * 3 + 1];
  out[10] = kMonths[(month - 1) * 3 + 2];
  out[11] = ' ';
  base::putTwoDigits(out + 12, year / 100 % 100);
  base::putTwoDigits(out + 14, year % 100);
  out[16] = ' ';
  base::putTwoDigits(out + 17, static_cast<int>(secs / 3600));
  out[19] = ':';
  base::putTwoDigits(out + 20, static_cast<int>(secs / 60 % 60));
  out[22] = ':';
  base::putTwoDigits(out + 23, static_cast<int>(secs % 60));
  out[25] = ' ';
  out[26] = 'G';
  out[27] = 'M';
  out[28] = 'T';
}

// No terminating NUL is stored; readers rely on the fixed lengths.
DateCache::DateCache() {
  std::memcpy(text_, "Date: ", kNameBytes);
  std::memset(text_ + kNameBytes, ' ', kHttpDateLength);
  std::memcpy(text_ + kNameBytes + kHttpDateLength, "\r\n", 2);
}

std::string_view DateCache::now() {
  return line().substr(kNameBytes, kHttpDateLength);
}

void DateCache::format(time_t second) {
  second_ = second;
  formatHttpDate(second_, text_ + kNameBytes);
}

}  // namespace server
