#pragma once

// The HTTP server: a fixed set of event loops, one per CPU usable at start-up, each accepting
// and serving its own connections from the one listening socket, and the listener task, which
// waits for a failure that ends accepting. listenAndServe (http.h)
// is a Server on the default router that is never stopped; tests make their own on an ephemeral
// loopback port and stop them.
//
// listen(), serve(), start() and stop() are called by the owner's thread; requests are served on
// the loops' threads, all started with SIGINT and SIGTERM blocked.

#include <atomic>
#include <chrono>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "server/listener.h"

namespace server {

class EventLoop;
class Router;

class Server {
 public:
  struct Options {
    int loops = 0;                               // event loops; 0 means one per usable CPU
    std::chrono::milliseconds lingerDelay{500};  // the wait before a close after a cut-off body
  };

  // `router` must outlive the server.
  explicit Server(const Router& router);
  Server(const Router& router, Options options);
  // Stops the server if it is running.
  ~Server();
  Server(const Server&) = delete;
  Server& operator=(const Server&) = delete;

  // Opens the listening socket; the failure's text, empty on success.
  [[nodiscard]] std::string listen(std::string_view address);
  [[nodiscard]] int port() const { return listener_.port(); }

  // Starts the loops and waits on the calling thread until stop() (returns "") or an accept
  // failure that is not retried (returns its text).
  [[nodiscard]] std::string serve();

  // serve() on a thread of its own; for tests and embedding.
  void start();

  // Stops accepting and serving, closes every connection and waits for the server's threads.
  // Safe to call more than once.
  void stop();

  // Connections open on each loop, a moment's figure: for tests and measurement.
  [[nodiscard]] std::vector<int> openConnectionsPerLoop() const;

 private:
  struct Threads;
  [[nodiscard]] std::string startLoops();

  const Router& router_;
  Options options_;
  Listener listener_;
  int stopFd_ = -1;
  std::vector<std::unique_ptr<EventLoop>> loops_;
  std::shared_ptr<Threads> threads_;
  bool running_ = false;
};

}  // namespace server
