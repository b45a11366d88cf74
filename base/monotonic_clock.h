#pragma once

// The process's one monotonic clock: CLOCK_MONOTONIC in nanoseconds. The summaries time request
// durations on it (metrics::Summary::now); the server its linger deadlines, the time of a
// connection's turn, the scheduling latency and the accept retry delay. Inline, because the
// request path reads it several times per answer. Any thread.

#include <cstdint>
#include <ctime>

namespace base {

inline int64_t monotonicNs() {
  struct timespec ts;
  ::clock_gettime(CLOCK_MONOTONIC, &ts);
  return static_cast<int64_t>(ts.tv_sec) * 1'000'000'000 + ts.tv_nsec;
}

}  // namespace base
