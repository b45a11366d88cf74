#pragma once

// The listening socket and the accepting that every event loop shares. For a wildcard address
// the socket is one IPv6 socket that takes IPv4 clients as well, where the system allows it,
// else an IPv4 socket; SO_REUSEADDR is set before bind and the backlog is the system's maximum.
// Every connection it accepts starts with no delay (TCP_NODELAY) and with keep-alive probes after
// 15 s without traffic, every 15 s, dropped after 9 unanswered: set once on the listening
// socket, which the kernel copies into each accepted one.
// Failures read as a network layer reports them: "listen tcp :8080: bind: address already in
// use".
//
// Every loop accepts its own connections from the one socket (registered in each loop's epoll
// set with EPOLLEXCLUSIVE), yet what accept failures look like is that of one accepting loop:
// one sequence of retry delays for all of them, one log line per failed accept, and no accept
// at all while a delay runs. While no failure is being retried, acceptOne() takes no lock and
// writes nothing shared; after a failure, accepts are taken one at a time under the lock until
// one succeeds.
//
// open() runs before any loop accepts, on the owner's thread; acceptOne(), reportFailure() and
// waitForFailure() are safe from any thread after that; close() runs once no loop accepts any
// more and no thread waits for a failure. port() is safe from any thread.

#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <string>
#include <string_view>

#include "base/mutex.h"
#include "base/unique_fd.h"

namespace server {

// Whether accept failing with `err` is passing: the loop logs, waits and accepts again.
[[nodiscard]] bool isRetriedAcceptError(int err);

// The wait before the next accept after a passing failure: 5 ms after none, then twice the last
// wait, at most 1 s.
[[nodiscard]] std::chrono::milliseconds nextAcceptDelay(std::chrono::milliseconds previous);

// A wait as a number with its unit: "5ms", "640ms", "1s".
[[nodiscard]] std::string formatDelay(std::chrono::milliseconds d);

// The backlog used when the system's maximum cannot be read.
inline constexpr int kDefaultBacklog = 128;

// The backlog from the text of "/proc/sys/net/core/somaxconn" ("4096\n"): its first number, at
// most INT_MAX; kDefaultBacklog when the text holds no positive number.
[[nodiscard]] int parseBacklog(std::string_view text);

// The listen backlog: parseBacklog of the system's file, kDefaultBacklog when it is unreadable.
[[nodiscard]] int listenBacklog();

class Listener {
 public:
  Listener();
  ~Listener() = default;
  Listener(const Listener&) = delete;
  Listener& operator=(const Listener&) = delete;

  // Binds and listens on `address` ("host:port"; an empty host, "0.0.0.0" or "::" is the
  // wildcard; port 0 picks a free one). Returns the failure's text, empty on success.
  [[nodiscard]] std::string open(std::string_view address);

  // Closes the listening socket, so that a new connect is refused and connections still queued
  // for an accept are reset, and forgets a reported failure and a running retry delay, so that
  // open() may follow. Does nothing more when no socket is open.
  void close();

  // The port listened on; 0 before open() and after close(). Relaxed: a value on its own.
  [[nodiscard]] int port() const { return port_.load(std::memory_order_relaxed); }
  [[nodiscard]] int fd() const { return fd_.get(); }
  // The bound address as accept failures name it: "[::]:8080", "127.0.0.1:41234".
  [[nodiscard]] const std::string& localAddress() const { return local_; }

  struct Accepted {
    enum Kind : uint8_t {
      kConnection,  // `fd` is a new connection, non-blocking and close-on-exec: the caller's
      kEmpty,       // no connection is waiting
      kPaused,      // a retry delay runs: accept nothing before `resumeAtNs` (base::monotonicNs)
      kFailed,      // accept failed in a way that is not retried, with errno `error`
    };
    Kind kind;
    int fd = -1;
    int error = 0;
    int64_t resumeAtNs = 0;
  };

  // Accepts one connection. A passing failure is logged as "http: Accept error: ...; retrying
  // in 5ms" and starts the shared delay; a failure that raced a delay another caller had
  // begun is neither logged nor counted (the one accepting loop would not have made it).
  [[nodiscard]] Accepted acceptOne();

  // The text of a failure acceptOne() gave as kFailed: "accept tcp [::]:8080: accept4: ...".
  [[nodiscard]] std::string failureText(int error) const;

  // Hands a failure that ends accepting to waitForFailure(); the first one counts.
  void reportFailure(std::string text);

  // Waits until `stopFd` becomes readable (returns "") or a failure is reported (returns it).
  [[nodiscard]] std::string waitForFailure(int stopFd);

  // Accepts on the calling thread and gives each connection to `deliver`, until `stopFd`
  // becomes readable (returns "") or accept fails in a way that is not retried (returns the
  // failure's text); the single-threaded form of what the loops do.
  [[nodiscard]] std::string acceptLoop(int stopFd, const std::function<void(int)>& deliver);

 private:
  // After a passing failure `err`: starts the next delay and logs it, unless a delay is
  // running already.
  Accepted retryLater(int err) REQUIRES(mu_);

  base::UniqueFd fd_;
  std::atomic<int> port_{0};
  std::string local_;

  // 0 while no failure is being retried; else when accepting may resume, which stays set
  // after the delay has run until an accept succeeds. Read without the lock on every accept;
  // written under it.
  std::atomic<int64_t> resumeAtNs_{0};
  base::Mutex mu_;
  std::chrono::milliseconds delay_ GUARDED_BY(mu_){0};
  std::string failure_ GUARDED_BY(mu_);
  base::UniqueFd failedFd_;  // an eventfd, readable once a failure was reported
};

}  // namespace server
