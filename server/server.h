#pragma once

// The HTTP server: a fixed set of event loops, one per CPU usable at start-up, each accepting
// and serving its own connections from the one listening socket, and the listener task, which
// waits for a failure that ends accepting. listenAndServe (http.h)
// is a Server on the default router that is never stopped; tests make their own on an ephemeral
// loopback port and stop them.
//
// listen(), serve() and start() are called by the owner's thread; stop(), port() and
// openConnectionsPerLoop() are safe from any thread but the server's own (a handler that called
// stop() would wait for its own loop to end). Requests are served on the loops' threads, all
// started with SIGINT and SIGTERM blocked.

#include <atomic>
#include <chrono>
#include <memory>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "base/mutex.h"
#include "base/thread_annotations.h"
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

  // Opens the listening socket; the failure's text, empty on success. While the server is not
  // running: before the first serve() or start(), or after stop() to serve anew.
  [[nodiscard]] std::string listen(std::string_view address) EXCLUDES(mu_);
  // The port listened on; 0 before listen() and after stop().
  [[nodiscard]] int port() const { return listener_.port(); }

  // Starts the loops unless start() has, and waits on the calling thread until stop() (returns
  // "") or an accept failure that is not retried (returns its text; the loops serve the
  // connections open on, and accept no more, until stop()).
  [[nodiscard]] std::string serve() EXCLUDES(mu_);

  // Starts the loops, and the wait for an accept failure (logged when it comes) on a thread of
  // its own; for tests and embedding. Does nothing while the server runs.
  void start() EXCLUDES(mu_);

  // Stops the server. When it returns, the listening socket is closed (a new connect is
  // refused, and one the system had queued for an accept is reset), every connection is
  // closed, every thread the server started has been joined and a serve() waiting on another
  // thread has returned; the descriptors and memory the server took to serve are given back,
  // and the port may be listened on again at once (SO_REUSEADDR), by this server or another.
  // Safe to call more than once, and before serve() or start(); blocks while a call of the
  // others runs.
  void stop() EXCLUDES(mu_);

  // Connections open on each loop, a moment's figure: for tests and measurement.
  [[nodiscard]] std::vector<int> openConnectionsPerLoop() const EXCLUDES(mu_);

 private:
  struct Serving;
  [[nodiscard]] std::string startLoops() REQUIRES(mu_);
  // Waits until stop() or an accept failure, then ends the listener task; the failure's text.
  [[nodiscard]] std::string awaitFailure();

  const Router& router_;
  Options options_;
  Listener listener_;
  int stopFd_ = -1;  // an eventfd, readable from stop() until the stop has ended every wait
  mutable base::Mutex mu_;
  std::vector<std::unique_ptr<EventLoop>> loops_ GUARDED_BY(mu_);
  std::vector<std::thread> threads_ GUARDED_BY(mu_);  // the loops', and start()'s wait
  bool running_ GUARDED_BY(mu_) = false;
  // Set once every loop's thread exists: no loop runs before, so the first connection any loop
  // answers finds all of them running, and the threads counted (base::runningThreads) are the
  // process's own.
  std::atomic<bool> loopsStarted_{false};
  const std::shared_ptr<Serving> serving_;
};

}  // namespace server
