#include "server/event_loop.h"

#include <sys/epoll.h>
#include <sys/eventfd.h>
#include <sys/socket.h>
#include <unistd.h>

#include <bit>
#include <cerrno>

#include "base/errno_text.h"
#include "base/scheduler_stats.h"
#include "server/listener.h"

namespace server {
namespace {

constexpr int kMaxEvents = 256;
constexpr int kAcceptsPerTurn = 4;
// While fewer than half of the last 8 new connections read at once were closed by it, only every
// 8th is.
constexpr int kEarlyReadProbe = 8;
constexpr int kAcceptsPerRewatch = 8;

std::string systemError(const char* what) {
  return std::string(what) + ": " + base::errnoDescription(errno);
}

}  // namespace

EventLoop::EventLoop(const Router& router, std::chrono::milliseconds lingerDelay,
                     Listener& listener, bool sharedListener)
    : lingerNs_(std::chrono::duration_cast<std::chrono::nanoseconds>(lingerDelay).count()),
      listener_(listener),
      sharedListener_(sharedListener),
      handler_(router, *this) {}

EventLoop::~EventLoop() {
  for (Connection* c : table_) {
    if (c != nullptr) closeConnection(*c);
  }
  for (Connection* c : spareRecords_) delete c;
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
  if (listener_.fd() >= 0 && !watchListener()) return systemError("epoll_ctl");
  return {};
}

bool EventLoop::watchListener() {
  // Level-triggered, so that connections left in the queue after a turn's accepts wake the
  // loop again; exclusive, so that one new connection wakes one waiting loop, not all.
  struct epoll_event ev = {};
  ev.events = EPOLLIN | EPOLLEXCLUSIVE;
  ev.data.fd = listener_.fd();
  return ::epoll_ctl(epollFd_, EPOLL_CTL_ADD, listener_.fd(), &ev) == 0;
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
    const int64_t woke = base::monotonicNs();
    bool connectionsWaiting = false;
    for (int i = 0; i < n; ++i) {
      const int fd = events[i].data.fd;
      if (fd == listener_.fd()) {
        connectionsWaiting = true;
        continue;
      }
      base::recordSchedulingLatency(std::chrono::nanoseconds(base::monotonicNs() - woke));
      if (fd == wakeFd_) {
        uint64_t count;
        (void)!::read(wakeFd_, &count, sizeof count);
        continue;
      }
      // A connection closed earlier in this batch has left the table; its descriptor cannot
      // have been reused yet, because new connections are accepted only after the batch.
      if (static_cast<size_t>(fd) < table_.size() && table_[fd] != nullptr) {
        handler_.onEvent(*table_[fd], events[i].events);
      }
    }
    if (connectionsWaiting) acceptConnections(woke);
    if (!ready_.isEmpty()) runReady();
    if (!lingering_.isEmpty()) expireLingering();
    if (acceptResumeNs_ != 0 && base::monotonicNs() >= acceptResumeNs_) {
      acceptResumeNs_ = 0;
      if (!watchListener()) listener_.reportFailure(systemError("epoll_ctl"));
    }
  }
}

void EventLoop::acceptConnections(int64_t wokeNs) {
  base::recordSchedulingLatency(std::chrono::nanoseconds(base::monotonicNs() - wokeNs));
  // A few per turn: connections still queued wake this loop again, and meanwhile the kernel
  // wakes the other loops that wait for them.
  int accepted = 0;
  for (; accepted < kAcceptsPerTurn; ++accepted) {
    const Listener::Accepted a = listener_.acceptOne();
    if (a.kind == Listener::Accepted::kEmpty) break;
    if (a.kind == Listener::Accepted::kPaused) {
      pauseAccepting(a.resumeAtNs);
      return;
    }
    if (a.kind == Listener::Accepted::kFailed) {
      // Accepting ends for good; the connections open are served on.
      (void)::epoll_ctl(epollFd_, EPOLL_CTL_DEL, listener_.fd(), nullptr);
      listener_.reportFailure(listener_.failureText(a.error));
      return;
    }
    addConnection(a.fd);
  }
  // The kernel wakes the first waiting loop in the order the loops registered the socket, so
  // a loop quick enough to be back in epoll_wait before the next connection would take every
  // one of a burst. Registering again moves this loop to the back of that order; doing so once
  // per few connections, not after every turn, still hands a burst round the loops a few at a
  // time, for two calls per several connections.
  if (!sharedListener_) return;
  acceptedSinceWatched_ += accepted;
  if (acceptedSinceWatched_ >= kAcceptsPerRewatch) {
    acceptedSinceWatched_ = 0;
    (void)::epoll_ctl(epollFd_, EPOLL_CTL_DEL, listener_.fd(), nullptr);
    if (!watchListener()) listener_.reportFailure(systemError("epoll_ctl"));
  }
}

void EventLoop::pauseAccepting(int64_t untilNs) {
  (void)::epoll_ctl(epollFd_, EPOLL_CTL_DEL, listener_.fd(), nullptr);
  acceptResumeNs_ = untilNs;
}

void EventLoop::addConnection(int fd) {
  Connection* c;
  if (spareRecords_.empty()) {
    c = new Connection;
  } else {
    c = spareRecords_.back();
    spareRecords_.pop_back();
  }
  c->fd = fd;
  base::taskStarted();
  open_.store(open_.load(std::memory_order_relaxed) + 1, std::memory_order_relaxed);
  if (static_cast<size_t>(fd) >= table_.size()) table_.resize(static_cast<size_t>(fd) + 1, nullptr);
  table_[fd] = c;
  // When a client's request has arrived by the time its connection is accepted, it is read and
  // served at once, and a connection closed after its answer never enters the epoll set. One
  // that stays, or waits for input or for room to send, is registered after; the kernel then
  // reports at once what became ready in between, so nothing is missed. That pays only for a
  // connection closed at once: a read that finds nothing is a call more, and one kept after its
  // answer costs the same calls as one registered first, plus an event for nothing once its
  // registration finds the socket writable. So the last attempts decide, and only closes count
  // for them; a loop starts without any and probes every 8th connection until it has some.
  if (std::popcount(earlyCloses_) >= 4 || ++sinceEarlyRead_ >= kEarlyReadProbe) {
    sinceEarlyRead_ = 0;
    handler_.onEvent(*c, EPOLLIN);
    const bool closed = table_[fd] != c;
    earlyCloses_ = static_cast<uint8_t>(earlyCloses_ << 1 | (closed ? 1 : 0));
    if (closed) return;
  }
  // Registered once for both directions, edge-triggered: the interest never changes again.
  // EPOLLPRI tells of urgent data, whose mark cuts reads short (see the connection's readMore).
  struct epoll_event ev = {};
  ev.events = EPOLLIN | EPOLLPRI | EPOLLOUT | EPOLLRDHUP | EPOLLET;
  ev.data.fd = fd;
  if (::epoll_ctl(epollFd_, EPOLL_CTL_ADD, fd, &ev) < 0) closeConnection(*c);
}

void EventLoop::closeConnection(Connection& c) {
  ready_.remove(c);
  lingering_.remove(c);
  handler_.releaseBuffers(c);
  // Ended before the close: a client that has seen its connection closed finds it no longer
  // among the tasks.
  base::taskEnded();
  ::close(c.fd);
  open_.store(open_.load(std::memory_order_relaxed) - 1, std::memory_order_relaxed);
  table_[c.fd] = nullptr;
  c = Connection{};
  spareRecords_.push_back(&c);
}

void EventLoop::deferConnection(Connection& c) {
  ready_.pushBack(c);
}

void EventLoop::lingerConnection(Connection& c) {
  if (c.linger.linked) return;
  c.lingerUntil = base::monotonicNs() + lingerNs_;
  lingering_.pushBack(c);
}

void EventLoop::runReady() {
  // Only the connections deferred before this turn run now; those that defer themselves again
  // wait for the next turn, after the loop has looked for events.
  Connection* last = ready_.back();
  while (!ready_.isEmpty()) {
    Connection* c = ready_.front();
    const bool wasLast = c == last;
    ready_.remove(*c);
    handler_.resume(*c);
    if (wasLast) break;
  }
}

void EventLoop::expireLingering() {
  const int64_t now = base::monotonicNs();
  while (!lingering_.isEmpty() && lingering_.front()->lingerUntil <= now) {
    closeConnection(*lingering_.front());
  }
}

int EventLoop::waitTimeoutMs() const {
  if (!ready_.isEmpty()) return 0;
  int64_t until = 0;
  if (!lingering_.isEmpty()) until = lingering_.front()->lingerUntil;
  if (acceptResumeNs_ != 0 && (until == 0 || acceptResumeNs_ < until)) until = acceptResumeNs_;
  if (until == 0) return -1;
  const int64_t left = until - base::monotonicNs();
  if (left <= 0) return 0;
  return static_cast<int>((left + 999'999) / 1'000'000);
}

}  // namespace server
