#include "server/listener.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netdb.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <charconv>
#include <climits>
#include <cstring>

#include "base/errno_text.h"
#include "base/log.h"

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

Listener::~Listener() {
  if (fd_ >= 0) ::close(fd_);
}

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

  int fd = -1;
  if (where.wildcard) {
    // One IPv6 socket that takes IPv4 clients too; an IPv4 socket where that is not possible.
    fd = ::socket(AF_INET6, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
    const int off = 0;
    if (fd >= 0 && ::setsockopt(fd, IPPROTO_IPV6, IPV6_V6ONLY, &off, sizeof off) < 0) {
      ::close(fd);
      fd = -1;
    }
    auto* v6 = reinterpret_cast<struct sockaddr_in6*>(&where.addr);
    auto* v4 = reinterpret_cast<struct sockaddr_in*>(&where.addr);
    if (fd >= 0) {
      v6->sin6_family = AF_INET6;
      v6->sin6_addr = in6addr_any;
      v6->sin6_port = htons(static_cast<uint16_t>(port));
      where.len = sizeof *v6;
    } else {
      fd = ::socket(AF_INET, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
      v4->sin_family = AF_INET;
      v4->sin_addr.s_addr = htonl(INADDR_ANY);
      v4->sin_port = htons(static_cast<uint16_t>(port));
      where.len = sizeof *v4;
    }
  } else {
    fd = ::socket(where.addr.ss_family, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
    if (fd >= 0 && where.addr.ss_family == AF_INET6) {
      const int on = 1;
      ::setsockopt(fd, IPPROTO_IPV6, IPV6_V6ONLY, &on, sizeof on);
    }
  }
  if (fd < 0) return prefix + "socket: " + base::errnoText(errno);

  const int on = 1;
  if (::setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &on, sizeof on) < 0) {
    const int err = errno;
    ::close(fd);
    return prefix + "setsockopt: " + base::errnoText(err);
  }
  if (::bind(fd, reinterpret_cast<const struct sockaddr*>(&where.addr), where.len) < 0) {
    const int err = errno;
    ::close(fd);
    return prefix + "bind: " + base::errnoText(err);
  }
  if (::listen(fd, listenBacklog()) < 0) {
    const int err = errno;
    ::close(fd);
    return prefix + "listen: " + base::errnoText(err);
  }
  struct sockaddr_storage bound = {};
  socklen_t boundLen = sizeof bound;
  if (::getsockname(fd, reinterpret_cast<struct sockaddr*>(&bound), &boundLen) < 0) {
    const int err = errno;
    ::close(fd);
    return prefix + "getsockname: " + base::errnoText(err);
  }
  fd_ = fd;
  local_ = formatAddress(bound);
  port_ = bound.ss_family == AF_INET6
              ? ntohs(reinterpret_cast<const struct sockaddr_in6*>(&bound)->sin6_port)
              : ntohs(reinterpret_cast<const struct sockaddr_in*>(&bound)->sin_port);
  return {};
}

std::string Listener::acceptLoop(int stopFd, const std::function<void(int)>& deliver) {
  std::chrono::milliseconds delay(0);
  for (;;) {
    const int fd = ::accept4(fd_, nullptr, nullptr, SOCK_NONBLOCK | SOCK_CLOEXEC);
    if (fd >= 0) {
      delay = std::chrono::milliseconds(0);
      deliver(fd);
      continue;
    }
    const int err = errno;
    if (err == EAGAIN || err == EWOULDBLOCK) {
      // Nothing pending: wait for a connection or for the stop.
      struct pollfd p[2] = {{fd_, POLLIN, 0}, {stopFd, POLLIN, 0}};
      if (::poll(p, 2, -1) < 0 && errno != EINTR) {
        return "accept tcp " + local_ + ": poll: " + base::errnoText(errno);
      }
      if ((p[1].revents & POLLIN) != 0) return {};
      continue;
    }
    const std::string text = "accept tcp " + local_ + ": accept4: " + base::errnoText(err);
    if (!isRetriedAcceptError(err)) return text;
    delay = nextAcceptDelay(delay);
    base::logFormatted("http: Accept error: " + text + "; retrying in " + formatDelay(delay));
    if (waitForStop(stopFd, delay)) return {};
  }
}

}  // namespace server
