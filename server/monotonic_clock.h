#pragma once

// The server's one clock: CLOCK_MONOTONIC in nanoseconds, for linger deadlines, the time of a
// connection's turn, the scheduling latency and the accept retry delay. Any thread.

#include <cstdint>
#include <ctime>

namespace server {

inline int64_t monotonicNs() {
  struct timespec ts;
  ::clock_gettime(CLOCK_MONOTONIC, &ts);
  return static_cast<int64_t>(ts.tv_sec) * 1'000'000'000 + ts.tv_nsec;
}

}  // namespace server
