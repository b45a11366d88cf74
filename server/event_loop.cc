#include "server/event_loop.h"

#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/epoll.h>
#include <sys/eventfd.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>

#include "base/errno_text.h"
#include "base/scheduler_stats.h"

namespace server {
namespace {

constexpr int kMaxEvents = 256;

// No delay, and keep-alive probes after 15 s without traffic, every 15 s, giving up after 9.
void setConnectionOptions(int fd) {
  const int on = 1;
  const int idle = 15;
  const int interval = 15;
  const int count = 9;
  ::setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &on, sizeof on);
  ::setsockopt(fd, SOL_SOCKET, SO_KEEPALIVE, &on, sizeof on);
  ::setsockopt(fd, IPPROTO_TCP, TCP_KEEPIDLE, &idle, sizeof idle);
  ::setsockopt(fd, IPPROTO_TCP, TCP_KEEPINTVL, &interval, sizeof interval);
  ::setsockopt(fd, IPPROTO_TCP, TCP_KEEPCNT, &count, sizeof count);
}

std::string systemError(const char* what) {
  return std::string(what) + ": " + base::errnoDescription(errno);
}

}  // namespace

EventLoop::EventLoop(const Router& router, std::chrono::milliseconds lingerDelay)
    : lingerNs_(std::chrono::duration_cast<std::chrono::nanoseconds>(lingerDelay).count()),
      handler_(router, *this) {
  taken_.reserve(64);
  spareRecords_.reserve(64);
}

EventLoop::~EventLoop() {
  for (Connection* c : table_) {
    if (c != nullptr) closeConnection(*c);
  }
  for (Connection* c : spareRecords_) delete c;
  {
    base::MutexLock lock(mu_);
    for (const Incoming& in : incoming_) ::close(in.fd);
  }
  if (epollFd_ >= 0) ::close(epollFd_);
  if (wakeFd_ >= 0) ::close(wakeFd_);
}

std::string EventLoop::init() {
  epollFd_ = ::epoll_create1(EPOLL_CLOEXEC);
  if (epollFd_ < 0) return systemError("epoll_create1");
  wakeFd_ = ::eventfd(0, EFD_NONBLOCK | EFD_CLOEXEC);
  if (wakeFd_ < 0) return systemError("eventfd");
  struct epoll_event ev = {};
  ev.events = EPOLLIN;
  ev.data.fd = wakeFd_;
  if (::epoll_ctl(epollFd_, EPOLL_CTL_ADD, wakeFd_, &ev) < 0) return systemError("epoll_ctl");
  return {};
}

void EventLoop::adopt(int fd) {
  bool wasEmpty;
  {
    base::MutexLock lock(mu_);
    wasEmpty = incoming_.empty();
    incoming_.push_back({fd, std::chrono::steady_clock::now()});
  }
  // A non-empty queue already has a wake-up on its way.
  if (wasEmpty) {
    const uint64_t one = 1;
    (void)!::write(wakeFd_, &one, sizeof one);
  }
}

void EventLoop::stop() {
  stopping_.store(true, std::memory_order_release);
  const uint64_t one = 1;
  (void)!::write(wakeFd_, &one, sizeof one);
}

void EventLoop::run() {
  struct epoll_event events[kMaxEvents];
  while (!stopping_.load(std::memory_order_acquire)) {
    const int n = ::epoll_wait(epollFd_, events, kMaxEvents, waitTimeoutMs());
    // How long each event waited for the loop to start on it: one clock read per wake-up and
    // one per event, into this thread's own cells.
    const auto woke = std::chrono::steady_clock::now();
    for (int i = 0; i < n; ++i) {
      base::recordSchedulingLatency(std::chrono::steady_clock::now() - woke);
      const int fd = events[i].data.fd;
      if (fd == wakeFd_) {
        uint64_t count;
        (void)!::read(wakeFd_, &count, sizeof count);
        takeIncoming();
        continue;
      }
      // A connection closed earlier in this batch has left the table; its descriptor cannot
      // have been reused yet, because new connections only arrive through the wake-up.
      if (static_cast<size_t>(fd) < table_.size() && table_[fd] != nullptr) {
        handler_.onEvent(*table_[fd], events[i].events);
      }
    }
    if (readyHead_ != nullptr) runReady();
    if (lingerHead_ != nullptr) expireLingering();
  }
}

void EventLoop::takeIncoming() {
  {
    base::MutexLock lock(mu_);
    taken_.swap(incoming_);
  }
  const auto now = std::chrono::steady_clock::now();
  for (const Incoming& in : taken_) {
    base::recordSchedulingLatency(now - in.since);  // from accept to this loop taking it on
    addConnection(in.fd);
  }
  taken_.clear();
}

void EventLoop::addConnection(int fd) {
  setConnectionOptions(fd);
  Connection* c;
  if (spareRecords_.empty()) {
    c = new Connection;
  } else {
    c = spareRecords_.back();
    spareRecords_.pop_back();
  }
  c->fd = fd;
  base::taskStarted();
  if (static_cast<size_t>(fd) >= table_.size()) table_.resize(static_cast<size_t>(fd) + 1, nullptr);
  table_[fd] = c;
  // Registered once for both directions, edge-triggered: the interest never changes again.
  // EPOLLPRI tells of urgent data, whose mark cuts reads short (see the connection's readMore).
  struct epoll_event ev = {};
  ev.events = EPOLLIN | EPOLLPRI | EPOLLOUT | EPOLLRDHUP | EPOLLET;
  ev.data.fd = fd;
  if (::epoll_ctl(epollFd_, EPOLL_CTL_ADD, fd, &ev) < 0) closeConnection(*c);
}

void EventLoop::closeConnection(Connection& c) {
  unlinkReady(c);
  unlinkLinger(c);
  handler_.releaseBuffers(c);
  ::close(c.fd);
  base::taskEnded();
  table_[c.fd] = nullptr;
  c = Connection{};
  spareRecords_.push_back(&c);
}

void EventLoop::deferConnection(Connection& c) {
  if (c.onReady) return;
  c.onReady = true;
  c.readyPrev = readyTail_;
  c.readyNext = nullptr;
  if (readyTail_ != nullptr) {
    readyTail_->readyNext = &c;
  } else {
    readyHead_ = &c;
  }
  readyTail_ = &c;
}

void EventLoop::lingerConnection(Connection& c) {
  if (c.onLinger) return;
  c.onLinger = true;
  c.lingerUntil = monotonicNs() + lingerNs_;
  c.lingerPrev = lingerTail_;
  c.lingerNext = nullptr;
  if (lingerTail_ != nullptr) {
    lingerTail_->lingerNext = &c;
  } else {
    lingerHead_ = &c;
  }
  lingerTail_ = &c;
}

void EventLoop::unlinkReady(Connection& c) {
  if (!c.onReady) return;
  if (c.readyPrev != nullptr) {
    c.readyPrev->readyNext = c.readyNext;
  } else {
    readyHead_ = c.readyNext;
  }
  if (c.readyNext != nullptr) {
    c.readyNext->readyPrev = c.readyPrev;
  } else {
    readyTail_ = c.readyPrev;
  }
  c.readyPrev = c.readyNext = nullptr;
  c.onReady = false;
}

void EventLoop::unlinkLinger(Connection& c) {
  if (!c.onLinger) return;
  if (c.lingerPrev != nullptr) {
    c.lingerPrev->lingerNext = c.lingerNext;
  } else {
    lingerHead_ = c.lingerNext;
  }
  if (c.lingerNext != nullptr) {
    c.lingerNext->lingerPrev = c.lingerPrev;
  } else {
    lingerTail_ = c.lingerPrev;
  }
  c.lingerPrev = c.lingerNext = nullptr;
  c.onLinger = false;
}

void EventLoop::runReady() {
  // Only the connections deferred before this turn run now; those that defer themselves again
  // wait for the next turn, after the loop has looked for events.
  Connection* last = readyTail_;
  while (readyHead_ != nullptr) {
    Connection* c = readyHead_;
    const bool wasLast = c == last;
    unlinkReady(*c);
    handler_.resume(*c);
    if (wasLast) break;
  }
}

void EventLoop::expireLingering() {
  const int64_t now = monotonicNs();
  while (lingerHead_ != nullptr && lingerHead_->lingerUntil <= now) closeConnection(*lingerHead_);
}

int EventLoop::waitTimeoutMs() const {
  if (readyHead_ != nullptr) return 0;
  if (lingerHead_ == nullptr) return -1;
  const int64_t left = lingerHead_->lingerUntil - monotonicNs();
  if (left <= 0) return 0;
  return static_cast<int>((left + 999'999) / 1'000'000);
}

}  // namespace server
