#include "server/listener.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netdb.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/eventfd.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <charconv>
#include <climits>
#include <cstring>

#include "base/errno_text.h"
#include "base/log.h"
#include "base/monotonic_clock.h"

namespace server {
namespace {

struct ResolvedAddress {
  bool wildcard = false;
  struct sockaddr_storage addr = {};
  socklen_t len = 0;
  std::string error;  // set when the address cannot be used
};

ResolvedAddress resolve(std::string_view host, uint16_t port) {
  ResolvedAddress r;
  if (host.empty() || host == "0.0.0.0" || host == "::") {
    r.wildcard = true;
    return r;
  }
  const std::string h(host);
  auto* v4 = reinterpret_cast<struct sockaddr_in*>(&r.addr);
  auto* v6 = reinterpret_cast<struct sockaddr_in6*>(&r.addr);
  if (::inet_pton(AF_INET, h.c_str(), &v4->sin_addr) == 1) {
    v4->sin_family = AF_INET;
    v4->sin_port = htons(port);
    r.len = sizeof *v4;
    return r;
  }
  if (::inet_pton(AF_INET6, h.c_str(), &v6->sin6_addr) == 1) {
    v6->sin6_family = AF_INET6;
    v6->sin6_port = htons(port);
    r.len = sizeof *v6;
    return r;
  }
  struct addrinfo hints = {};
  hints.ai_socktype = SOCK_STREAM;
  hints.ai_family = AF_UNSPEC;
  struct addrinfo* found = nullptr;
  if (::getaddrinfo(h.c_str(), nullptr, &hints, &found) != 0 || found == nullptr) {
    r.error = "lookup " + h + ": no such host";
    return r;
  }
  // An IPv4 address where the name has one, as listeners on a name usually want.
  const struct addrinfo* pick = found;
  for (const struct addrinfo* a = found; a != nullptr; a = a->ai_next) {
    if (a->ai_family == AF_INET) {
      pick = a;
      break;
    }
  }
  std::memcpy(&r.addr, pick->ai_addr, pick->ai_addrlen);
  r.len = pick->ai_addrlen;
  if (pick->ai_family == AF_INET) v4->sin_port = htons(port);
  if (pick->ai_family == AF_INET6) v6->sin6_port = htons(port);
  ::freeaddrinfo(found);
  return r;
}

std::string formatAddress(const struct sockaddr_storage& ss) {
  char text[INET6_ADDRSTRLEN] = {};
  if (ss.ss_family == AF_INET6) {
    const auto* v6 = reinterpret_cast<const struct sockaddr_in6*>(&ss);
    ::inet_ntop(AF_INET6, &v6->sin6_addr, text, sizeof text);
    return "[" + std::string(text) + "]:" + std::to_string(ntohs(v6->sin6_port));
  }
  const auto* v4 = reinterpret_cast<const struct sockaddr_in*>(&ss);
  ::inet_ntop(AF_INET, &v4->sin_addr, text, sizeof text);
  return std::string(text) + ":" + std::to_string(ntohs(v4->sin_port));
}

// No delay, and keep-alive probes after 15 s without traffic, every 15 s, giving up after 9. Set
// on the listening socket before it listens: Linux copies these options into every socket that
// accept() returns, with the probe timer already running, so a connection costs no call of its
// own for them. A failure leaves the connections without that one option.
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

// Waits up to `d` for `stopFd`; true when it became readable.
bool waitForStop(int stopFd, std::chrono::milliseconds d) {
  struct pollfd p = {stopFd, POLLIN, 0};
  const int n = ::poll(&p, 1, static_cast<int>(d.count()));
  return n > 0 && (p.revents & POLLIN) != 0;
}

}  // namespace

bool isRetriedAcceptError(int err) {
  switch (err) {
    case EINTR:
    case EMFILE:
    case ENFILE:
    case EAGAIN:
    case ETIMEDOUT:
    case ECONNRESET:
    case ECONNABORTED:
      return true;
    default:
      return false;
  }
}

std::chrono::milliseconds nextAcceptDelay(std::chrono::milliseconds previous) {
  constexpr std::chrono::milliseconds kFirstDelay(5);
  constexpr std::chrono::milliseconds kLongestDelay(1000);
  if (previous.count() == 0) return kFirstDelay;
  return std::min(previous * 2, kLongestDelay);
}

std::string formatDelay(std::chrono::milliseconds d) {
  if (d.count() % 1000 == 0 && d.count() != 0) return std::to_string(d.count() / 1000) + "s";
  return std::to_string(d.count()) + "ms";
}

int parseBacklog(std::string_view text) {
  long long v = 0;
  const auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), v);
  if (ec == std::errc::result_out_of_range && end != text.data() && text.front() != '-') {
    return INT_MAX;
  }
  if (ec != std::errc() || v <= 0) return kDefaultBacklog;
  return v > INT_MAX ? INT_MAX : static_cast<int>(v);
}

int listenBacklog() {
  const int fd = ::open("/proc/sys/net/core/somaxconn", O_RDONLY | O_CLOEXEC);
  if (fd < 0) return kDefaultBacklog;
  char buf[32];
  const ssize_t n = ::read(fd, buf, sizeof buf);
  ::close(fd);
  if (n <= 0) return kDefaultBacklog;
  return parseBacklog(std::string_view(buf, static_cast<size_t>(n)));
}

Listener::Listener() : failedFd_(::eventfd(0, EFD_NONBLOCK | EFD_CLOEXEC)) {}

std::string Listener::open(std::string_view address) {
  const std::string prefix = "listen tcp " + std::string(address) + ": ";
  const size_t colon = address.rfind(':');
  if (colon == std::string_view::npos) {
    return "listen tcp: address " + std::string(address) + ": missing port in address";
  }
  std::string_view host = address.substr(0, colon);
  const std::string_view portText = address.substr(colon + 1);
  if (host.size() >= 2 && host.front() == '[' && host.back() == ']') {
    host = host.substr(1, host.size() - 2);
  }
  unsigned port = 0;
  const auto [end, ec] = std::from_chars(portText.data(), portText.data() + portText.size(), port);
  if (portText.empty() || ec != std::errc() || end != portText.data() + portText.size() ||
      port > 65535) {
    return prefix + "address " + std::string(address) + ": invalid port";
  }
  ResolvedAddress where = resolve(host, static_cast<uint16_t>(port));
  if (!where.error.empty()) return prefix + where.error;

  base::UniqueFd fd;
  if (where.wildcard) {
    // One IPv6 socket that takes IPv4 clients too; an IPv4 socket where that is not possible.
    fd.reset(::socket(AF_INET6, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0));
    const int off = 0;
    if (fd.isOpen() && ::setsockopt(fd.get(), IPPROTO_IPV6, IPV6_V6ONLY, &off, sizeof off) < 0) {
      fd.reset();
    }
    auto* v6 = reinterpret_cast<struct sockaddr_in6*>(&where.addr);
    auto* v4 = reinterpret_cast<struct sockaddr_in*>(&where.addr);
    if (fd.isOpen()) {
      v6->sin6_family = AF_INET6;
      v6->sin6_addr = in6addr_any;
      v6->sin6_port = htons(static_cast<uint16_t>(port));
      where.len = sizeof *v6;
    } else {
      fd.reset(::socket(AF_INET, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0));
      v4->sin_family = AF_INET;
      v4->sin_addr.s_addr = htonl(INADDR_ANY);
      v4->sin_port = htons(static_cast<uint16_t>(port));
      where.len = sizeof *v4;
    }
  } else {
    fd.reset(::socket(where.addr.ss_family, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0));
    if (fd.isOpen() && where.addr.ss_family == AF_INET6) {
      const int on = 1;
      ::setsockopt(fd.get(), IPPROTO_IPV6, IPV6_V6ONLY, &on, sizeof on);
    }
  }
  if (!fd.isOpen()) return prefix + "socket: " + base::errnoText(errno);

  // Each failing step's text; the descriptor closes as it goes out of scope.
  const auto failed = [&prefix](const char* step) {
    return prefix + step + ": " + base::errnoText(errno);
  };
  const int on = 1;
  if (::setsockopt(fd.get(), SOL_SOCKET, SO_REUSEADDR, &on, sizeof on) < 0) {
    return failed("setsockopt");
  }
  setConnectionOptions(fd.get());
  if (::bind(fd.get(), reinterpret_cast<const struct sockaddr*>(&where.addr), where.len) < 0) {
    return failed("bind");
  }
  if (::listen(fd.get(), listenBacklog()) < 0) return failed("listen");
  struct sockaddr_storage bound = {};
  socklen_t boundLen = sizeof bound;
  if (::getsockname(fd.get(), reinterpret_cast<struct sockaddr*>(&bound), &boundLen) < 0) {
    return failed("getsockname");
  }
  fd_ = std::move(fd);
  local_ = formatAddress(bound);
  port_.store(bound.ss_family == AF_INET6
                  ? ntohs(reinterpret_cast<const struct sockaddr_in6*>(&bound)->sin6_port)
                  : ntohs(reinterpret_cast<const struct sockaddr_in*>(&bound)->sin_port),
              std::memory_order_relaxed);
  if (!failedFd_.isOpen()) return prefix + "eventfd: " + base::errnoText(EMFILE);
  return {};
}

void Listener::close() {
  fd_.reset();
  port_.store(0, std::memory_order_relaxed);
  local_.clear();
  resumeAtNs_.store(0, std::memory_order_relaxed);
  base::MutexLock lock(mu_);
  delay_ = std::chrono::milliseconds(0);
  failure_.clear();
  // The eventfd's count back to 0: a failure reported before the close must not end the next
  // wait. Non-blocking, so an unread count of 0 returns EAGAIN at once.
  uint64_t count;
  (void)!::read(failedFd_.get(), &count, sizeof count);
}

Listener::Accepted Listener::acceptOne() {
  if (resumeAtNs_.load(std::memory_order_acquire) == 0) {
    const int fd = ::accept4(fd_.get(), nullptr, nullptr, SOCK_NONBLOCK | SOCK_CLOEXEC);
    if (fd >= 0) return {.kind = Accepted::kConnection, .fd = fd};
    const int err = errno;
    if (err == EAGAIN || err == EWOULDBLOCK) return {.kind = Accepted::kEmpty};
    if (!isRetriedAcceptError(err)) return {.kind = Accepted::kFailed, .error = err};
    base::MutexLock lock(mu_);
    return retryLater(err);
  }
  // A failure is being retried: one accept at a time, so that each retry is one attempt and at
  // most one log line, whichever loop makes it.
  base::MutexLock lock(mu_);
  const int64_t resumeAt = resumeAtNs_.load(std::memory_order_relaxed);
  if (resumeAt > base::monotonicNs()) return {.kind = Accepted::kPaused, .resumeAtNs = resumeAt};
  const int fd = ::accept4(fd_.get(), nullptr, nullptr, SOCK_NONBLOCK | SOCK_CLOEXEC);
  if (fd >= 0) {
    delay_ = std::chrono::milliseconds(0);
    resumeAtNs_.store(0, std::memory_order_release);
    return {.kind = Accepted::kConnection, .fd = fd};
  }
  const int err = errno;
  // Nothing waiting is no success: the next failure goes on doubling the delay.
  if (err == EAGAIN || err == EWOULDBLOCK) return {.kind = Accepted::kEmpty};
  if (!isRetriedAcceptError(err)) return {.kind = Accepted::kFailed, .error = err};
  return retryLater(err);
}

Listener::Accepted Listener::retryLater(int err) {
  const int64_t now = base::monotonicNs();
  const int64_t running = resumeAtNs_.load(std::memory_order_relaxed);
  // Another loop began a delay while this accept ran: one accepting loop would have waited
  // instead of making this attempt, so it is not logged and does not double the delay.
  if (running > now) return {.kind = Accepted::kPaused, .resumeAtNs = running};
  delay_ = nextAcceptDelay(delay_);
  const int64_t resumeAt = now + std::chrono::nanoseconds(delay_).count();
  resumeAtNs_.store(resumeAt, std::memory_order_release);
  base::logFormatted("http: Accept error: " + failureText(err) + "; retrying in " +
                     formatDelay(delay_));
  return {.kind = Accepted::kPaused, .resumeAtNs = resumeAt};
}

std::string Listener::failureText(int error) const {
  return "accept tcp " + local_ + ": accept4: " + base::errnoText(error);
}

void Listener::reportFailure(std::string text) {
  {
    base::MutexLock lock(mu_);
    if (!failure_.empty()) return;
    failure_ = std::move(text);
  }
  const uint64_t one = 1;
  (void)!::write(failedFd_.get(), &one, sizeof one);
}

std::string Listener::waitForFailure(int stopFd) {
  struct pollfd p[2] = {{stopFd, POLLIN, 0}, {failedFd_.get(), POLLIN, 0}};
  for (;;) {
    if (::poll(p, 2, -1) < 0 && errno != EINTR) return "poll: " + base::errnoText(errno);
    if ((p[1].revents & POLLIN) != 0) {
      base::MutexLock lock(mu_);
      return failure_;
    }
    if ((p[0].revents & POLLIN) != 0) return {};
  }
}

std::string Listener::acceptLoop(int stopFd, const std::function<void(int)>& deliver) {
  for (;;) {
    const Accepted a = acceptOne();
    switch (a.kind) {
      case Accepted::kConnection:
        deliver(a.fd);
        break;
      case Accepted::kEmpty: {
        // Nothing pending: wait for a connection or for the stop.
        struct pollfd p[2] = {{fd_.get(), POLLIN, 0}, {stopFd, POLLIN, 0}};
        if (::poll(p, 2, -1) < 0 && errno != EINTR) {
          return "accept tcp " + local_ + ": poll: " + base::errnoText(errno);
        }
        if ((p[1].revents & POLLIN) != 0) return {};
        break;
      }
      case Accepted::kPaused: {
        const int64_t left = a.resumeAtNs - base::monotonicNs();
        if (left > 0 &&
            waitForStop(stopFd, std::chrono::milliseconds((left + 999'999) / 1'000'000))) {
          return {};
        }
        break;
      }
      case Accepted::kFailed:
        return failureText(a.error);
    }
  }
}

}  // namespace server
