#pragma once

// The value of the Date response header ("Sun, 06 Nov 1994 08:49:37 GMT"), formatted at most
// once a second. One cache belongs to one event loop and is used by that loop's thread only.

#include <ctime>
#include <string_view>

namespace server {

// Length of an IMF-fixdate, such as "Sun, 06 Nov 1994 08:49:37 GMT".
inline constexpr size_t kHttpDateLength = 29;

// Writes the IMF-fixdate of `t` (seconds since the epoch, UTC) into out[0, kHttpDateLength).
// Pure; takes no lock and reads no time zone.
void formatHttpDate(time_t t, char* out);

class DateCache {
 public:
  DateCache();
  DateCache(const DateCache&) = delete;
  DateCache& operator=(const DateCache&) = delete;

  // The date for the current wall-clock second; valid until the next call.
  [[nodiscard]] std::string_view now();

  // The head's whole line for it, "Date: Sun, 06 Nov 1994 08:49:37 GMT\r\n"; valid until the
  // next call.
  [[nodiscard]] std::string_view line() {
    // time() reads the seconds of the kernel's last tick, as the coarse clock does, without its
    // nanoseconds: it lags by at most one tick, far below the header's one-second resolution.
    const time_t now = ::time(nullptr);
    if (now != second_) format(now);
    return std::string_view(text_, kLineBytes);
  }

  // The second of the date that now() and line() last gave; -1 before either was called.
  [[nodiscard]] time_t second() const { return second_; }

 private:
  void format(time_t second);

  static constexpr size_t kNameBytes = 6;  // "Date: "
  static constexpr size_t kLineBytes = kNameBytes + kHttpDateLength + 2;

  time_t second_ = -1;
  char text_[kLineBytes];
};

}  // namespace server
