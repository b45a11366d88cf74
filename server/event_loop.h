#pragma once

// One event loop: an epoll instance on its own thread that owns a share of the connections. The
// listener hands accepted sockets over through a locked queue and an eventfd (the accept path may
// lock; the request path never does). Connections live in a table indexed by descriptor; their
// records are reused; a connection that must close after the linger delay waits on a list that
// the loop's epoll timeout serves.
//
// adopt() and stop() are safe from any thread; everything else runs on the loop's thread.

#include <atomic>
#include <chrono>
#include <cstdint>
#include <string>
#include <vector>

#include "base/mutex.h"
#include "server/connection.h"

namespace server {

class Router;

class EventLoop final : private ConnectionHooks {
 public:
  EventLoop(const Router& router, std::chrono::milliseconds lingerDelay);
  // Closes every connection still open. Only after run() has returned, or when it never ran.
  ~EventLoop() override;
  EventLoop(const EventLoop&) = delete;
  EventLoop& operator=(const EventLoop&) = delete;

  // Creates the epoll instance and the wake-up descriptor; an error text on failure.
  [[nodiscard]] std::string init();

  // Hands an accepted, non-blocking socket to this loop, which owns it from now on. Any thread.
  void adopt(int fd);

  // Serves connections until stop(). The loop's thread only.
  void run();

  // Makes run() return soon. Any thread.
  void stop();

 private:
  void takeIncoming();
  void addConnection(int fd);
  void runReady();
  void expireLingering();
  [[nodiscard]] int waitTimeoutMs() const;

  void closeConnection(Connection& c) override;
  void deferConnection(Connection& c) override;
  void lingerConnection(Connection& c) override;

  void unlinkReady(Connection& c);
  void unlinkLinger(Connection& c);

  const int64_t lingerNs_;
  int epollFd_ = -1;
  int wakeFd_ = -1;
  std::atomic<bool> stopping_{false};

  // An accepted socket and when it was handed over, for the scheduling latency.
  struct Incoming {
    int fd;
    std::chrono::steady_clock::time_point since;
  };
  base::Mutex mu_;
  std::vector<Incoming> incoming_ GUARDED_BY(mu_);
  std::vector<Incoming> taken_;  // swapped with incoming_, so neither allocates once warm

  std::vector<Connection*> table_;  // by descriptor
  std::vector<Connection*> spareRecords_;
  LoopConnectionHandler handler_;

  Connection* readyHead_ = nullptr;
  Connection* readyTail_ = nullptr;
  Connection* lingerHead_ = nullptr;  // in deadline order: every wait is equally long
  Connection* lingerTail_ = nullptr;
};

}  // namespace server
