// idle_clients: opens many keep-alive connections to one loopback server and holds them idle, so
// that bench/run can read how much resident memory the server spends per idle connection.
//
//   idle_clients --port 8080 --connections 10000 [--host 127.0.0.1] [--warm] [--path /hello]
//                [--parallel 256] [--setup-seconds 30] [--hold-seconds 60]
//
// With --warm each connection sends one "GET <path>" and reads the whole answer before it counts
// as open, so the server has served a request on it and it is idle the way a keep-alive client
// leaves it. Once every connection is open (or the setup time is up) one line goes to stdout:
//
//   ready opened=N failed=F
//
// Then the connections are held, sending nothing, until SIGINT or SIGTERM or the hold time ends;
// on the way out a second line tells how many the server closed meanwhile:
//
//   done held=N closed_by_peer=K
//
// Exit status: 0 when every connection opened and stayed open, 1 otherwise, 2 for bad usage or a
// descriptor limit too low for the count asked. Everything is bounded by the two times above.

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <signal.h>
#include <sys/epoll.h>
#include <sys/resource.h>
#include <sys/signalfd.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <charconv>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <string_view>
#include <vector>

namespace {

struct Options {
  std::string host = "127.0.0.1";
  int port = 0;
  int connections = 0;
  bool warm = false;
  std::string path = "/hello";
  int parallel = 256;
  int setup_seconds = 30;
  int hold_seconds = 60;
};

enum class State { kUnused, kConnecting, kAwaitingAnswer, kIdle, kGone };

// One client connection. `answer` holds the bytes of the warm-up answer read so far and is
// released once the answer is complete, so the client's own memory stays small too.
struct Conn {
  int fd = -1;
  State state = State::kUnused;
  std::string answer;
};

using Clock = std::chrono::steady_clock;

constexpr std::size_t kMaxAnswerBytes = 64 * 1024;

void usage() {
  std::fprintf(stderr,
               "usage: idle_clients --port P --connections N [--host 127.0.0.1] [--warm] "
               "[--path /hello] [--parallel 256] [--setup-seconds 30] [--hold-seconds 60]\n");
}

[[nodiscard]] bool parseInt(std::string_view text, int min, int max, int& out) {
  int value = 0;
  auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), value);
  if (ec != std::errc() || end != text.data() + text.size() || value < min || value > max) {
    return false;
  }
  out = value;
  return true;
}

[[nodiscard]] bool parseOptions(int argc, char** argv, Options& opt) {
  for (int i = 1; i < argc; ++i) {
    std::string_view arg = argv[i];
    if (arg == "--warm") {
      opt.warm = true;
      continue;
    }
    if (i + 1 >= argc) return false;
    std::string_view value = argv[++i];
    bool ok = true;
    if (arg == "--host") {
      opt.host = value;
    } else if (arg == "--path") {
      opt.path = value;
      ok = !value.empty() && value[0] == '/';
    } else if (arg == "--port") {
      ok = parseInt(value, 1, 65535, opt.port);
    } else if (arg == "--connections") {
      ok = parseInt(value, 1, 1'000'000, opt.connections);
    } else if (arg == "--parallel") {
      ok = parseInt(value, 1, 100'000, opt.parallel);
    } else if (arg == "--setup-seconds") {
      ok = parseInt(value, 1, 3600, opt.setup_seconds);
    } else if (arg == "--hold-seconds") {
      ok = parseInt(value, 0, 3600, opt.hold_seconds);
    } else {
      ok = false;
    }
    if (!ok) return false;
  }
  return opt.port != 0 && opt.connections != 0;
}

// Raises the soft descriptor limit to the hard one and checks that `needed` descriptors fit.
[[nodiscard]] bool ensureDescriptors(int needed) {
  rlimit lim{};
  if (getrlimit(RLIMIT_NOFILE, &lim) != 0) return false;
  lim.rlim_cur = lim.rlim_max;
  if (setrlimit(RLIMIT_NOFILE, &lim) != 0) return false;
  if (lim.rlim_cur != RLIM_INFINITY && lim.rlim_cur < static_cast<rlim_t>(needed)) {
    std::fprintf(stderr, "idle_clients: descriptor limit %llu is below the %d needed\n",
                 static_cast<unsigned long long>(lim.rlim_cur), needed);
    return false;
  }
  return true;
}

// Case-insensitive search for a header name at the start of a head line.
[[nodiscard]] bool startsWithNoCase(std::string_view text, std::string_view prefix) {
  if (text.size() < prefix.size()) return false;
  for (std::size_t i = 0; i < prefix.size(); ++i) {
    char c = text[i];
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
    if (c != prefix[i]) return false;
  }
  return true;
}

enum class AnswerState { kPartial, kComplete, kBad };

// Decides whether `bytes` hold one whole answer with status 200: a head, then a body framed by
// Content-Length or, failing that, by the chunked closing "0\r\n\r\n".
[[nodiscard]] AnswerState checkAnswer(std::string_view bytes) {
  std::size_t head_end = bytes.find("\r\n\r\n");
  if (head_end == std::string_view::npos) {
    return bytes.size() > kMaxAnswerBytes ? AnswerState::kBad : AnswerState::kPartial;
  }
  std::string_view head = bytes.substr(0, head_end + 2);
  std::string_view body = bytes.substr(head_end + 4);
  if (!head.starts_with("HTTP/1.1 200 ") && !head.starts_with("HTTP/1.0 200 ")) {
    return AnswerState::kBad;
  }
  std::size_t pos = head.find("\r\n") + 2;
  while (pos < head.size()) {
    std::size_t eol = head.find("\r\n", pos);
    std::string_view line = head.substr(pos, eol - pos);
    pos = eol + 2;
    if (!startsWithNoCase(line, "content-length:")) continue;
    std::string_view value = line.substr(15);
    while (!value.empty() && (value.front() == ' ' || value.front() == '\t'))
      value.remove_prefix(1);
    std::size_t length = 0;
    auto [end, ec] = std::from_chars(value.data(), value.data() + value.size(), length);
    if (ec != std::errc()) return AnswerState::kBad;
    if (body.size() > length) return AnswerState::kBad;  // nothing was pipelined
    return body.size() == length ? AnswerState::kComplete : AnswerState::kPartial;
  }
  if (body.ends_with("0\r\n\r\n")) return AnswerState::kComplete;
  return bytes.size() > kMaxAnswerBytes ? AnswerState::kBad : AnswerState::kPartial;
}

[[nodiscard]] int remainingMs(Clock::time_point deadline) {
  auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now());
  return static_cast<int>(std::max<std::int64_t>(0, left.count()));
}

class IdleClients {
 public:
  explicit IdleClients(const Options& opt) : opt_(opt), conns_(opt.connections) {
    request_ = "GET " + opt_.path + " HTTP/1.1\r\nHost: " + opt_.host + "\r\n\r\n";
  }

  // Opens the connections; returns false if a system resource could not be had at all.
  [[nodiscard]] bool setUp(int signal_fd) {
    epoll_fd_ = epoll_create1(EPOLL_CLOEXEC);
    if (epoll_fd_ < 0) return false;
    epoll_event ev{};
    ev.events = EPOLLIN;
    ev.data.u64 = kSignalTag;
    if (epoll_ctl(epoll_fd_, EPOLL_CTL_ADD, signal_fd, &ev) != 0) return false;
    if (inet_pton(AF_INET, opt_.host.c_str(), &addr_.sin_addr) != 1) {
      std::fprintf(stderr, "idle_clients: --host must be an IPv4 address\n");
      return false;
    }
    addr_.sin_family = AF_INET;
    addr_.sin_port = htons(static_cast<std::uint16_t>(opt_.port));
    return true;
  }

  // Runs the setup phase until every connection is idle or gone, the setup time is up, or a
  // signal arrives. Returns false on a signal.
  [[nodiscard]] bool openAll() {
    auto deadline = Clock::now() + std::chrono::seconds(opt_.setup_seconds);
    std::vector<epoll_event> events(512);
    while (settled_ < opt_.connections) {
      while (in_flight_ < opt_.parallel && next_ < opt_.connections) startOne(next_++);
      if (settled_ == opt_.connections) break;
      int wait = remainingMs(deadline);
      if (wait == 0) break;
      int n = epoll_wait(epoll_fd_, events.data(), static_cast<int>(events.size()), wait);
      if (n < 0 && errno != EINTR) return true;
      for (int i = 0; i < n; ++i) {
        if (events[i].data.u64 == kSignalTag) return false;
        handleSetupEvent(static_cast<int>(events[i].data.u64), events[i].events);
      }
    }
    // Whatever has not settled by the deadline counts as failed.
    for (Conn& c : conns_) {
      if (c.state == State::kConnecting || c.state == State::kAwaitingAnswer) fail(c);
    }
    return true;
  }

  // Holds the idle connections until a signal or the hold time; counts those the peer closes.
  void hold() {
    auto deadline = Clock::now() + std::chrono::seconds(opt_.hold_seconds);
    std::vector<epoll_event> events(512);
    for (;;) {
      int wait = remainingMs(deadline);
      if (wait == 0) return;
      int n = epoll_wait(epoll_fd_, events.data(), static_cast<int>(events.size()), wait);
      if (n < 0 && errno != EINTR) return;
      for (int i = 0; i < n; ++i) {
        if (events[i].data.u64 == kSignalTag) return;
        Conn& c = conns_[events[i].data.u64];
        if (c.state != State::kIdle) continue;
        // An idle connection that turns readable was closed or written to by the server.
        ++closed_by_peer_;
        --idle_;
        close(c.fd);
        c.fd = -1;
        c.state = State::kGone;
      }
    }
  }

  [[nodiscard]] int idle() const { return idle_; }
  [[nodiscard]] int failed() const { return failed_; }
  [[nodiscard]] int closedByPeer() const { return closed_by_peer_; }

 private:
  static constexpr std::uint64_t kSignalTag = ~std::uint64_t{0};

  void startOne(int index) {
    Conn& c = conns_[index];
    c.fd = socket(AF_INET, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
    if (c.fd < 0) {
      std::fprintf(stderr, "idle_clients: socket: %s\n", std::strerror(errno));
      fail(c);
      return;
    }
    int one = 1;
    setsockopt(c.fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
    ++in_flight_;
    c.state = State::kConnecting;
    if (connect(c.fd, reinterpret_cast<const sockaddr*>(&addr_), sizeof addr_) != 0 &&
        errno != EINPROGRESS) {
      noteError("connect", errno);
      fail(c);
      return;
    }
    epoll_event ev{};
    ev.events = EPOLLOUT;
    ev.data.u64 = static_cast<std::uint64_t>(index);
    if (epoll_ctl(epoll_fd_, EPOLL_CTL_ADD, c.fd, &ev) != 0) fail(c);
  }

  void handleSetupEvent(int index, std::uint32_t events) {
    Conn& c = conns_[index];
    if (c.state == State::kConnecting) {
      int err = 0;
      socklen_t len = sizeof err;
      if (getsockopt(c.fd, SOL_SOCKET, SO_ERROR, &err, &len) != 0) err = errno;
      if (err != 0) {
        noteError("connect", err);
        fail(c);
        return;
      }
      if (!opt_.warm) {
        becomeIdle(c, index);
        return;
      }
      // The request is a few dozen bytes, so one send on a fresh socket takes it whole.
      ssize_t sent = send(c.fd, request_.data(), request_.size(), MSG_NOSIGNAL);
      if (sent != static_cast<ssize_t>(request_.size())) {
        noteError("send", sent < 0 ? errno : EAGAIN);
        fail(c);
        return;
      }
      c.state = State::kAwaitingAnswer;
      epoll_event ev{};
      ev.events = EPOLLIN;
      ev.data.u64 = static_cast<std::uint64_t>(index);
      if (epoll_ctl(epoll_fd_, EPOLL_CTL_MOD, c.fd, &ev) != 0) fail(c);
      return;
    }
    if (c.state != State::kAwaitingAnswer) return;
    char buf[4096];
    for (;;) {
      ssize_t got = recv(c.fd, buf, sizeof buf, 0);
      if (got > 0) {
        c.answer.append(buf, static_cast<std::size_t>(got));
        continue;
      }
      if (got < 0 && errno == EINTR) continue;
      if (got < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) break;
      noteError("recv", got == 0 ? ECONNRESET : errno);
      fail(c);
      return;
    }
    switch (checkAnswer(c.answer)) {
      case AnswerState::kPartial:
        if ((events & (EPOLLHUP | EPOLLERR)) != 0) fail(c);
        return;
      case AnswerState::kBad:
        std::fprintf(stderr, "idle_clients: unexpected answer: %.80s\n", c.answer.c_str());
        fail(c);
        return;
      case AnswerState::kComplete:
        becomeIdle(c, index);
        return;
    }
  }

  void becomeIdle(Conn& c, int index) {
    std::string().swap(c.answer);
    c.state = State::kIdle;
    --in_flight_;
    ++settled_;
    ++idle_;
    // From now on only a close or unexpected bytes from the server wake this connection.
    epoll_event ev{};
    ev.events = EPOLLIN | EPOLLRDHUP;
    ev.data.u64 = static_cast<std::uint64_t>(index);
    if (epoll_ctl(epoll_fd_, EPOLL_CTL_MOD, c.fd, &ev) != 0) {
      --idle_;
      ++failed_;
      close(c.fd);
      c.fd = -1;
      c.state = State::kGone;
    }
  }

  void fail(Conn& c) {
    if (c.state == State::kConnecting || c.state == State::kAwaitingAnswer) --in_flight_;
    if (c.fd >= 0) close(c.fd);
    c.fd = -1;
    std::string().swap(c.answer);
    c.state = State::kGone;
    ++settled_;
    ++failed_;
  }

  // The first few errors are worth a line each; a flood of them is not.
  void noteError(const char* what, int err) {
    if (errors_logged_++ < 5) {
      std::fprintf(stderr, "idle_clients: %s: %s\n", what, std::strerror(err));
    }
  }

  const Options& opt_;
  std::vector<Conn> conns_;
  std::string request_;
  sockaddr_in addr_{};
  int epoll_fd_ = -1;
  int next_ = 0;
  int in_flight_ = 0;
  int settled_ = 0;
  int idle_ = 0;
  int failed_ = 0;
  int closed_by_peer_ = 0;
  int errors_logged_ = 0;
};

}  // namespace

int main(int argc, char** argv) {
  Options opt;
  if (!parseOptions(argc, argv, opt)) {
    usage();
    return 2;
  }
  if (!ensureDescriptors(opt.connections + 16)) return 2;

  // The signals arrive through a descriptor so that both phases can wait on one epoll set.
  sigset_t mask;
  sigemptyset(&mask);
  sigaddset(&mask, SIGINT);
  sigaddset(&mask, SIGTERM);
  if (sigprocmask(SIG_BLOCK, &mask, nullptr) != 0) return 2;
  int signal_fd = signalfd(-1, &mask, SFD_CLOEXEC | SFD_NONBLOCK);
  if (signal_fd < 0) return 2;

  IdleClients clients(opt);
  if (!clients.setUp(signal_fd)) return 2;
  bool go_on = clients.openAll();
  std::printf("ready opened=%d failed=%d\n", clients.idle(), clients.failed());
  std::fflush(stdout);
  if (go_on) clients.hold();
  std::printf("done held=%d closed_by_peer=%d\n", clients.idle(), clients.closedByPeer());
  std::fflush(stdout);
  return clients.failed() == 0 && clients.closedByPeer() == 0 ? 0 : 1;
}
