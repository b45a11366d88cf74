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

// The serve() calls on threads of the owner's that have not returned. Shared with them, so that
// the last one may still touch it after stop() has seen the count reach zero and the server is
// gone.
struct Server::Serving {
  std::atomic<int> calls{0};

  void ended() {
    calls.fetch_sub(1, std::memory_order_release);  // after the call's last touch of the server
    calls.notify_all();
  }
};

Server::Server(const Router& router) : Server(router, Options{}) {}

Server::Server(const Router& router, Options options)
    : router_(router),
      options_(options),
      stopFd_(::eventfd(0, EFD_NONBLOCK | EFD_CLOEXEC)),
      serving_(std::make_shared<Serving>()) {}

Server::~Server() {
  stop();
  if (stopFd_ >= 0) ::close(stopFd_);
}

std::string Server::listen(std::string_view address) {
  base::MutexLock lock(mu_);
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
  // The listener task, counted from before any loop may accept until the wait for a failure
  // ends: the accepting runs on the loops, and the task is what waits for it to fail.
  base::taskStarted();
  loopsStarted_.store(false, std::memory_order_relaxed);  // the last run's threads are joined
  for (auto& loop : loops_) {
    threads_.push_back(base::startJoinableThread([this, l = loop.get()] {
      // Acquire: pairs with the release below; the loop itself was made before its thread.
      loopsStarted_.wait(false, std::memory_order_acquire);
      l->run();
    }));
  }
  loopsStarted_.store(true, std::memory_order_release);
  loopsStarted_.notify_all();
  return {};
}

std::string Server::awaitFailure() {
  std::string failure = listener_.waitForFailure(stopFd_);
  base::taskEnded();
  return failure;
}

std::string Server::serve() {
  const std::shared_ptr<Serving> serving = serving_;
  {
    base::MutexLock lock(mu_);
    if (!running_) {
      running_ = true;
      std::string error = startLoops();
      if (!error.empty()) return error;
    }
    // Counted under the lock, so that a stop() that has taken it waits for this call.
    serving->calls.fetch_add(1, std::memory_order_relaxed);
  }
  std::string failure = awaitFailure();
  serving->ended();
  return failure;
}

void Server::start() {
  base::MutexLock lock(mu_);
  if (running_) return;
  running_ = true;
  std::string error = startLoops();
  if (!error.empty()) base::logFatal(error);
  threads_.push_back(base::startJoinableThread([this] {
    std::string failure = awaitFailure();
    if (!failure.empty()) base::logPrint(failure);
  }));
}

void Server::stop() {
  base::MutexLock lock(mu_);
  if (running_) {
    const uint64_t one = 1;
    (void)!::write(stopFd_, &one, sizeof one);
    for (auto& loop : loops_) loop->stop();
    for (std::thread& t : threads_) t.join();
    threads_.clear();
    for (int left = serving_->calls.load(std::memory_order_acquire); left != 0;
         left = serving_->calls.load(std::memory_order_acquire)) {
      serving_->calls.wait(left, std::memory_order_acquire);
    }
    // Every wait has seen the stop: the descriptor's count back to 0 for the next serve().
    uint64_t count;
    (void)!::read(stopFd_, &count, sizeof count);
    loops_.clear();  // closes their connections and epoll instances
    running_ = false;
  }
  // Only now that no loop accepts from it: a descriptor closed while another thread may still
  // be in accept4 on it could be a new one by then.
  listener_.close();
}

std::vector<int> Server::openConnectionsPerLoop() const {
  base::MutexLock lock(mu_);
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
