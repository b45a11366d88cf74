#pragma once

// The listening socket and the accept loop. For a wildcard address the socket is one IPv6
// socket that takes IPv4 clients as well, where the system allows it, else an IPv4 socket;
// SO_REUSEADDR is set before bind and the backlog is the system's maximum. Failures read as a
// network layer reports them: "listen tcp :8080: bind: address already in use".
//
// One thread uses a Listener: open() and then acceptLoop() on the listener task.

#include <chrono>
#include <functional>
#include <string>
#include <string_view>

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
  Listener() = default;
  ~Listener();
  Listener(const Listener&) = delete;
  Listener& operator=(const Listener&) = delete;

  // Binds and listens on `address` ("host:port"; an empty host, "0.0.0.0" or "::" is the
  // wildcard; port 0 picks a free one). Returns the failure's text, empty on success.
  [[nodiscard]] std::string open(std::string_view address);

  [[nodiscard]] int port() const { return port_; }
  [[nodiscard]] int fd() const { return fd_; }
  // The bound address as accept failures name it: "[::]:8080", "127.0.0.1:41234".
  [[nodiscard]] const std::string& localAddress() const { return local_; }

  // Accepts connections and gives each one, non-blocking and close-on-exec, to `deliver`, until
  // `stopFd` becomes readable (returns "") or accept fails in a way that is not retried (returns
  // the failure's text). Passing failures are logged as "http: Accept error: ...; retrying in
  // 5ms" and retried after the wait.
  [[nodiscard]] std::string acceptLoop(int stopFd, const std::function<void(int)>& deliver);

 private:
  int fd_ = -1;
  int port_ = 0;
  std::string local_;
};

}  // namespace server
