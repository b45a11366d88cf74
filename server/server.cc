#include "server/server.h"

#include <sys/eventfd.h>
#include <unistd.h>

#include <atomic>

#include "base/log.h"
#include "base/scheduler_stats.h"
#include "base/thread.h"
#include "server/event_loop.h"
#include "server/http.h"

namespace server {

// The server's threads still running. Shared with them, so that the last one to finish may
// still touch it after stop() has seen the count reach zero and the server is gone.
struct Server::Threads {
  std::atomic<int> running{0};
  // Set once every loop's thread exists: no loop runs before, so the first connection any loop
  // answers finds all of them running, and the threads counted (base::runningThreads) are the
  // process's own.
  std::atomic<bool> loopsStarted{false};

  void finished() {
    running.fetch_sub(1, std::memory_order_acq_rel);
    running.notify_all();
  }
};

Server::Server(const Router& router) : Server(router, Options{}) {}

Server::Server(const Router& router, Options options)
    : router_(router),
      options_(options),
      stopFd_(::eventfd(0, EFD_NONBLOCK | EFD_CLOEXEC)),
      threads_(std::make_shared<Threads>()) {}

Server::~Server() {
  stop();
  if (stopFd_ >= 0) ::close(stopFd_);
}

std::string Server::listen(std::string_view address) {
  return listener_.open(address);
}

std::string Server::startLoops() {
  if (stopFd_ < 0) return "eventfd: cannot create the stop descriptor";
  const int n = options_.loops > 0 ? options_.loops : base::usableCpus();
  for (int i = 0; i < n; ++i) {
    auto loop = std::make_unique<EventLoop>(router_, options_.lingerDelay, listener_, n > 1);
    std::string error = loop->init();
    if (!error.empty()) return error;
    loops_.push_back(std::move(loop));
  }
  base::setLoopThreads(n);
  // The listener task, counted from before any loop may accept until serve() returns: the
  // accepting runs on the loops, and the task is what waits for it to fail.
  base::taskStarted();
  for (auto& loop : loops_) {
    threads_->running.fetch_add(1, std::memory_order_relaxed);
    base::startThread([l = loop.get(), threads = threads_] {
      // Acquire: pairs with the release below; the loop itself was made before its thread.
      threads->loopsStarted.wait(false, std::memory_order_acquire);
      l->run();
      threads->finished();
    });
  }
  threads_->loopsStarted.store(true, std::memory_order_release);
  threads_->loopsStarted.notify_all();
  return {};
}

std::string Server::serve() {
  if (!running_) {
    running_ = true;
    std::string error = startLoops();
    if (!error.empty()) return error;
  }
  std::string failure = listener_.waitForFailure(stopFd_);
  base::taskEnded();
  return failure;
}

void Server::start() {
  running_ = true;
  std::string error = startLoops();
  if (!error.empty()) base::logFatal(error);
  threads_->running.fetch_add(1, std::memory_order_relaxed);
  base::startThread([this, threads = threads_] {
    std::string failure = serve();
    if (!failure.empty()) base::logPrint(failure);
    threads->finished();
  });
}

void Server::stop() {
  if (!running_) return;
  const uint64_t one = 1;
  (void)!::write(stopFd_, &one, sizeof one);
  for (auto& loop : loops_) loop->stop();
  for (int left = threads_->running.load(std::memory_order_acquire); left != 0;
       left = threads_->running.load(std::memory_order_acquire)) {
    threads_->running.wait(left, std::memory_order_acquire);
  }
  loops_.clear();
  running_ = false;
}

std::vector<int> Server::openConnectionsPerLoop() const {
  std::vector<int> counts;
  for (const auto& loop : loops_) counts.push_back(loop->openConnections());
  return counts;
}

std::string listenAndServe(std::string_view address) {
  // Never destroyed: connections are served until the process ends.
  static auto* server = new Server(defaultRouter());
  std::string error = server->listen(address);
  if (!error.empty()) return error;
  return server->serve();
}

}  // namespace server
