#pragma once

// The wrappers the route table puts around the handlers. Each takes the wrapped handler and
// returns a new one that holds it and nothing else; both are built once at start-up and then run
// concurrently on every connection's loop.
//
// Each wrapper returns its own callable type rather than a RequestHandler, so that a whole chain,
// Recovery(Metrics(helloHandler)), is one object: the route table turns it into a single
// RequestHandler, and a request makes one call through it instead of one per layer. Any callable
// of the handler's shape may be wrapped, a RequestHandler too.

#include <exception>
#include <utility>

#include "cmd/service_metrics.h"
#include "metrics/counter.h"
#include "metrics/summary.h"
#include "server/http.h"

namespace cmd {

// Writes the log line of a failure that Recovery stopped: its text (an exception's message, a
// text as it is, a number in decimal).
void logFailure(std::exception_ptr failure);

// Counts the request in requestsTotal, then times the wrapped handler and records the seconds
// into requestDuration when it returns normally. A failure is counted, not timed, and passed on.
template <typename Handler>
auto Metrics(Handler h) {
  return [h = std::move(h)](server::ResponseWriter& w, const server::Request& r) {
#ifdef BENCH_UNOBSERVED
    // The benchmark-only build: the same chain without the counting and timing, so that bench/run
    // can show what observing a request costs.
    h(w, r);
#else
    // Counted before the clock is read, so counting is not part of the measured time.
    requestsTotal->increment();
    const auto start = metrics::Summary::now();
    h(w, r);
    requestDuration->recordSince(start);
#endif
  };
}

// Stops any failure that escapes the wrapped handler, logs its text as one line, and returns
// normally so the server completes the response with whatever was written.
template <typename Handler>
auto Recovery(Handler h) {
  return [h = std::move(h)](server::ResponseWriter& w, const server::Request& r) {
    try {
      h(w, r);
    } catch (...) {
      logFailure(std::current_exception());
    }
  };
}

}  // namespace cmd
