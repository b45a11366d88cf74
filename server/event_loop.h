#pragma once

// One event loop: an epoll instance on its own thread that owns a share of the connections. Each
// loop accepts its own connections from the one listening socket, registered in every loop's
// epoll set with EPOLLEXCLUSIVE, so the kernel wakes one waiting loop per new connection and a
// connection lives where it was accepted: no hand-off, no lock on the way. While new connections
// mostly close after one answer, each is read and served at once, before it joins the loop's
// epoll set.
// Connections live in a table indexed by descriptor; their records are reused; a connection that
// must close after the linger delay waits on a list that the loop's epoll timeout serves.
//
// stop() is safe from any thread; everything else runs on the loop's thread.

#include <atomic>
#include <chrono>
#include <cstdint>
#include <string>
#include <vector>

#include "server/connection.h"
#include "server/intrusive_list.h"

namespace server {

class Listener;
class Router;

class EventLoop final : private ConnectionHooks {
 public:
  // `listener` is open and outlives the loop, which accepts from it once running;
  // `sharedListener` says that other loops accept from it too.
  EventLoop(const Router& router, std::chrono::milliseconds lingerDelay, Listener& listener,
            bool sharedListener);
  // Closes every connection still open. Only after run() has returned, or when it never ran.
  ~EventLoop() override;
  EventLoop(const EventLoop&) = delete;
  EventLoop& operator=(const EventLoop&) = delete;

  // Creates the epoll instance and the wake-up descriptor and registers the listening socket;
  // an error text on failure.
  [[nodiscard]] std::string init();

  // Serves connections until stop(). The loop's thread only.
  void run();

  // Makes run() return soon. Any thread.
  void stop();

  // Connections this loop has open. Any thread; a moment's figure, for tests and measurement.
  [[nodiscard]] int openConnections() const { return open_.load(std::memory_order_relaxed); }

 private:
  void acceptConnections(int64_t wokeNs);
  [[nodiscard]] bool watchListener();
  void pauseAccepting(int64_t untilNs);
  void addConnection(int fd);
  void runReady();
  void expireLingering();
  [[nodiscard]] int waitTimeoutMs() const;

  void closeConnection(Connection& c) override;
  void deferConnection(Connection& c) override;
  void lingerConnection(Connection& c) override;

  const int64_t lingerNs_;
  Listener& listener_;
  const bool sharedListener_;
  int epollFd_ = -1;
  int wakeFd_ = -1;
  std::atomic<bool> stopping_{false};
  // While accepting pauses for the shared retry delay, the listening socket is out of the epoll
  // set (it stays readable, and would wake the loop for nothing) until this time; 0 otherwise.
  int64_t acceptResumeNs_ = 0;
  // Connections accepted since the listening socket was last registered in this loop's set.
  int acceptedSinceWatched_ = 0;
  // Whether the last 8 new connections read at once were answered and closed by that read, one
  // bit each, the newest lowest; and the connections accepted since the last one read at once.
  uint8_t earlyCloses_ = 0;
  int sinceEarlyRead_ = 0;
  // Written by this loop only, on its own line: a reader on another thread shares nothing
  // the loop writes for anything else.
  alignas(64) std::atomic<int> open_{0};

  std::vector<Connection*> table_;  // by descriptor
  std::vector<Connection*> spareRecords_;
  LoopConnectionHandler handler_;

  IntrusiveList<Connection, &Connection::ready> ready_;
  IntrusiveList<Connection, &Connection::linger> lingering_;  // in deadline order: every wait is
                                                              // equally long
};

}  // namespace server
