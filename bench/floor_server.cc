// floor_server: the least an HTTP/1 keep-alive server can do on loopback, so that bench/run can
// show how close a real server comes to what the kernel allows.
//
//   floor_server --port P --answer FILE [--host 127.0.0.1] [--loops N]
//
// Every request's empty line ("\r\n\r\n") is answered with the bytes of FILE, unchanged: nothing
// is parsed, routed, counted or timed. There are N event loops (default: one per CPU the process
// may run on), each with its own epoll set and its own listening socket on the same port
// (SO_REUSEPORT, so the kernel spreads connections over the loops and no loop hands anything to
// another). A loop shares no memory with the others after start-up. Answers owed to a connection
// are a count, not a queue: a client that pipelines thousands of requests costs no memory, and a
// connection whose answers do not drain stops being read until they do.
//
// It runs until SIGINT or SIGTERM. Exit status 2 for bad usage or an unreadable answer file, 1
// when a listening socket cannot be opened.

#include <arpa/inet.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sched.h>
#include <sys/epoll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <charconv>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <iterator>
#include <memory>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

namespace {

struct Options {
  std::string host = "127.0.0.1";
  int port = 0;
  std::string answerFile;
  int loops = 0;
};

// One connection: how far the scan for "\r\n\r\n" has matched, and the answers still owed, the
// first of them `sent` bytes on its way.
struct Conn {
  bool open = false;
  bool waitingToWrite = false;
  std::uint8_t matched = 0;
  std::uint64_t owed = 0;
  std::size_t sent = 0;
};

constexpr std::size_t kReadBytes = 64 * 1024;
constexpr std::size_t kAnswersPerWrite = 64;  // pipelined answers go out in one send of this many

void usage() {
  std::fprintf(stderr,
               "usage: floor_server --port P --answer FILE [--host 127.0.0.1] [--loops N]\n");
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

[[nodiscard]] bool parseArgs(int argc, char** argv, Options& o) {
  for (int i = 1; i < argc; ++i) {
    std::string_view arg = argv[i];
    if (i + 1 >= argc) return false;
    std::string_view value = argv[++i];
    if (arg == "--port") {
      if (!parseInt(value, 1, 65535, o.port)) return false;
    } else if (arg == "--answer") {
      o.answerFile = value;
    } else if (arg == "--host") {
      o.host = value;
    } else if (arg == "--loops") {
      if (!parseInt(value, 1, 1024, o.loops)) return false;
    } else {
      return false;
    }
  }
  return o.port != 0 && !o.answerFile.empty();
}

int usableCpus() {
  cpu_set_t set;
  CPU_ZERO(&set);
  if (::sched_getaffinity(0, sizeof set, &set) != 0) return 1;
  int n = CPU_COUNT(&set);
  return n > 0 ? n : 1;
}

// A non-blocking listening socket of its own for one loop; -1 after printing why.
int openListener(const Options& o) {
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_port = htons(static_cast<std::uint16_t>(o.port));
  if (::inet_pton(AF_INET, o.host.c_str(), &addr.sin_addr) != 1) {
    std::fprintf(stderr, "floor_server: bad IPv4 address %s\n", o.host.c_str());
    return -1;
  }
  int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
  int on = 1;
  if (fd < 0 || ::setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &on, sizeof on) != 0 ||
      ::setsockopt(fd, SOL_SOCKET, SO_REUSEPORT, &on, sizeof on) != 0 ||
      ::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0 || ::listen(fd, 4096) != 0) {
    std::fprintf(stderr, "floor_server: listen on %s:%d: %s\n", o.host.c_str(), o.port,
                 std::strerror(errno));
    if (fd >= 0) ::close(fd);
    return -1;
  }
  return fd;
}

class Loop {
 public:
  Loop(int listenFd, std::string_view answer) : listenFd_(listenFd), answer_(answer) {
    // The whole answer repeated, so that pipelined requests are answered with one send.
    for (std::size_t i = 0; i < kAnswersPerWrite; ++i) batch_.append(answer_);
  }

  [[nodiscard]] bool init() {
    epollFd_ = ::epoll_create1(EPOLL_CLOEXEC);
    if (epollFd_ < 0) return false;
    epoll_event ev{};
    ev.events = EPOLLIN;
    ev.data.fd = listenFd_;
    return ::epoll_ctl(epollFd_, EPOLL_CTL_ADD, listenFd_, &ev) == 0;
  }

  void run() {
    std::vector<epoll_event> events(512);
    for (;;) {
      int n = ::epoll_wait(epollFd_, events.data(), static_cast<int>(events.size()), -1);
      if (n < 0) {
        if (errno == EINTR) continue;
        std::perror("floor_server: epoll_wait");
        return;
      }
      for (int i = 0; i < n; ++i) {
        int fd = events[static_cast<std::size_t>(i)].data.fd;
        if (fd == listenFd_) {
          acceptAll();
          continue;
        }
        Conn& c = conns_[static_cast<std::size_t>(fd)];
        if (!c.open) continue;
        std::uint32_t what = events[static_cast<std::size_t>(i)].events;
        if (c.waitingToWrite) {
          if ((what & (EPOLLOUT | EPOLLERR | EPOLLHUP)) != 0) writeOwed(fd, c);
        } else if ((what & (EPOLLIN | EPOLLERR | EPOLLHUP)) != 0) {
          readRequests(fd, c);
        }
      }
    }
  }

 private:
  void acceptAll() {
    for (;;) {
      int fd = ::accept4(listenFd_, nullptr, nullptr, SOCK_NONBLOCK | SOCK_CLOEXEC);
      if (fd < 0) {
        if (errno == EINTR || errno == ECONNABORTED) continue;
        return;  // EAGAIN, or out of descriptors: the rest waits in the queue
      }
      int on = 1;
      ::setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &on, sizeof on);
      if (static_cast<std::size_t>(fd) >= conns_.size())
        conns_.resize(static_cast<std::size_t>(fd) * 2 + 64);
      conns_[static_cast<std::size_t>(fd)] = Conn{.open = true};
      epoll_event ev{};
      ev.events = EPOLLIN;
      ev.data.fd = fd;
      if (::epoll_ctl(epollFd_, EPOLL_CTL_ADD, fd, &ev) != 0) closeConn(fd);
    }
  }

  void readRequests(int fd, Conn& c) {
    for (;;) {
      ssize_t got = ::recv(fd, buf_, sizeof buf_, 0);
      if (got == 0) {
        closeConn(fd);
        return;
      }
      if (got < 0) {
        if (errno == EINTR) continue;
        if (errno != EAGAIN && errno != EWOULDBLOCK) closeConn(fd);
        break;
      }
      c.owed += countEmptyLines(c, std::string_view(buf_, static_cast<std::size_t>(got)));
      if (static_cast<std::size_t>(got) < sizeof buf_) break;
    }
    if (c.open && c.owed != 0) writeOwed(fd, c);
  }

  // Counts the ends of request heads in `data`, carrying a match that spans two reads.
  static std::uint64_t countEmptyLines(Conn& c, std::string_view data) {
    static constexpr char kEnd[] = "\r\n\r\n";
    std::uint64_t found = 0;
    for (char ch : data) {
      if (ch == kEnd[c.matched]) {
        if (++c.matched == 4) {
          ++found;
          c.matched = 0;
        }
      } else {
        c.matched = ch == '\r' ? 1 : 0;
      }
    }
    return found;
  }

  void writeOwed(int fd, Conn& c) {
    while (c.owed != 0) {
      std::uint64_t whole = c.owed < kAnswersPerWrite ? c.owed : kAnswersPerWrite;
      std::size_t len = static_cast<std::size_t>(whole) * answer_.size() - c.sent;
      ssize_t put = ::send(fd, batch_.data() + c.sent, len, MSG_NOSIGNAL);
      if (put < 0) {
        if (errno == EINTR) continue;
        if (errno == EAGAIN || errno == EWOULDBLOCK) {
          setWaiting(fd, c, true);
          return;
        }
        closeConn(fd);
        return;
      }
      std::size_t done = c.sent + static_cast<std::size_t>(put);
      c.owed -= done / answer_.size();
      c.sent = done % answer_.size();
    }
    setWaiting(fd, c, false);
  }

  // A connection whose answers wait for room is watched for writing only; reading resumes when
  // they are out, so its peer cannot make it owe without bound faster than it reads.
  void setWaiting(int fd, Conn& c, bool waiting) {
    if (c.waitingToWrite == waiting) return;
    c.waitingToWrite = waiting;
    epoll_event ev{};
    ev.events = waiting ? EPOLLOUT : EPOLLIN;
    ev.data.fd = fd;
    if (::epoll_ctl(epollFd_, EPOLL_CTL_MOD, fd, &ev) != 0) closeConn(fd);
  }

  void closeConn(int fd) {
    conns_[static_cast<std::size_t>(fd)].open = false;
    ::close(fd);  // also drops it from the epoll set
  }

  int listenFd_;
  int epollFd_ = -1;
  std::string_view answer_;
  std::string batch_;
  std::vector<Conn> conns_;
  char buf_[kReadBytes];
};

}  // namespace

int main(int argc, char** argv) {
  Options o;
  if (!parseArgs(argc, argv, o)) {
    usage();
    return 2;
  }
  std::ifstream in(o.answerFile, std::ios::binary);
  const std::string answer{std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
  if (!in.good() && !in.eof()) {
    std::fprintf(stderr, "floor_server: cannot read %s\n", o.answerFile.c_str());
    return 2;
  }
  if (answer.empty()) {
    std::fprintf(stderr, "floor_server: %s is empty\n", o.answerFile.c_str());
    return 2;
  }
  const int loops = o.loops > 0 ? o.loops : usableCpus();

  std::vector<std::unique_ptr<Loop>> all;
  for (int i = 0; i < loops; ++i) {
    int fd = openListener(o);
    if (fd < 0) return 1;
    all.push_back(std::make_unique<Loop>(fd, answer));
    if (!all.back()->init()) {
      std::perror("floor_server: epoll");
      return 1;
    }
  }
  std::vector<std::thread> threads;
  for (std::size_t i = 1; i < all.size(); ++i)
    threads.emplace_back([l = all[i].get()] { l->run(); });
  all[0]->run();
  for (auto& t : threads) t.join();
  return 1;
}
