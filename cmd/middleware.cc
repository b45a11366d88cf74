#include "cmd/middleware.h"

#include <chrono>
#include <exception>
#include <string>
#include <utility>

#include "base/log.h"
#include "cmd/service_metrics.h"
#include "metrics/counter.h"
#include "metrics/summary.h"

namespace cmd {
namespace {

// The text of whatever was thrown: an exception's message, a text as it is, a number in decimal.
std::string failureText(std::exception_ptr failure) {
  try {
    std::rethrow_exception(std::move(failure));
  } catch (const std::exception& e) {
    return e.what();
  } catch (const std::string& s) {
    return s;
  } catch (const char* s) {
    return s != nullptr ? s : "";
  } catch (long long v) {
    return std::to_string(v);
  } catch (long v) {
    return std::to_string(v);
  } catch (int v) {
    return std::to_string(v);
  } catch (unsigned long long v) {
    return std::to_string(v);
  } catch (unsigned long v) {
    return std::to_string(v);
  } catch (unsigned v) {
    return std::to_string(v);
  } catch (double v) {
    return std::to_string(v);
  } catch (...) {
    return "handler failed with a value of unknown type";
  }
}

}  // namespace

server::RequestHandler Metrics(server::RequestHandler h) {
  return [h = std::move(h)](server::ResponseWriter& w, const server::Request& r) {
#ifdef BENCH_UNOBSERVED
    // The benchmark-only build: the same chain without the counting and timing, so that bench/run
    // can show what observing a request costs.
    h(w, r);
#else
    // Counted before the clock is read, so counting is not part of the measured time.
    requestsTotal->increment();
    const auto start = std::chrono::steady_clock::now();
    h(w, r);
    requestDuration->recordSince(start);
#endif
  };
}

server::RequestHandler Recovery(server::RequestHandler h) {
  return [h = std::move(h)](server::ResponseWriter& w, const server::Request& r) {
    try {
      h(w, r);
    } catch (...) {
      base::logPrint(failureText(std::current_exception()));
    }
  };
}

}  // namespace cmd
