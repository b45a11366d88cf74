#include "server/listener.h"

#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/eventfd.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <climits>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <mutex>
#include <regex>
#include <string>
#include <thread>
#include <vector>

#include "base/log_test_util.h"
#include "base/scheduler_stats.h"
#include "server/router.h"
#include "server/server.h"
#include "server/wire_test_util.h"

namespace server {
namespace {

using namespace std::chrono_literals;

TEST(Listener, doublesTheAcceptDelayUpToASecond) {
  const char* expected[] = {"5ms",   "10ms",  "20ms",  "40ms", "80ms",
                            "160ms", "320ms", "640ms", "1s",   "1s"};
  std::chrono::milliseconds d(0);
  for (const char* text : expected) {
    d = nextAcceptDelay(d);
    EXPECT_EQ(formatDelay(d), text);
  }
}

TEST(Listener, retriesOnlyPassingAcceptErrors) {
  for (int err : {EINTR, EMFILE, ENFILE, EAGAIN, ETIMEDOUT, ECONNRESET, ECONNABORTED}) {
    EXPECT_TRUE(isRetriedAcceptError(err)) << err;
  }
  for (int err : {EINVAL, EBADF, ENOTSOCK, ENOBUFS, ENOMEM, EPROTO, EPERM}) {
    EXPECT_FALSE(isRetriedAcceptError(err)) << err;
  }
}

TEST(Listener, readsTheBacklogFromTheSystemsText) {
  struct Row {
    const char* name;
    std::string_view text;
    int backlog;
  };
  const Row rows[] = {
      {"the usual file", "4096\n", 4096},
      {"no line feed", "128", 128},
      {"only the first number counts", "512 7\n", 512},
      {"empty", "", kDefaultBacklog},
      {"not a number", "many\n", kDefaultBacklog},
      {"zero", "0\n", kDefaultBacklog},
      {"negative", "-5\n", kDefaultBacklog},
      {"beyond int", "99999999999\n", INT_MAX},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    EXPECT_EQ(parseBacklog(row.text), row.backlog);
  }
  EXPECT_GT(listenBacklog(), 0);
}

TEST(Listener, reportsFailuresAsTheNetworkLayerDoes) {
  Listener first;
  ASSERT_EQ(first.open("127.0.0.1:0"), "");
  ASSERT_GT(first.port(), 0);
  EXPECT_EQ(first.localAddress(), "127.0.0.1:" + std::to_string(first.port()));

  const std::string taken = "127.0.0.1:" + std::to_string(first.port());
  struct Row {
    std::string address;
    std::string error;
  };
  const Row rows[] = {
      {taken, "listen tcp " + taken + ": bind: address already in use"},
      {"8080", "listen tcp: address 8080: missing port in address"},
      {":http", "listen tcp :http: address :http: invalid port"},
      {":70000", "listen tcp :70000: address :70000: invalid port"},
      {"192.0.2.1:0", "listen tcp 192.0.2.1:0: bind: cannot assign requested address"},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.address);
    Listener l;
    EXPECT_EQ(l.open(row.address), row.error);
  }
}

TEST(Listener, bindsIpv6LoopbackWhereThereIsOne) {
  Listener l;
  const std::string error = l.open("[::1]:0");
  if (error.find("cannot assign requested address") != std::string::npos ||
      error.find("address family not supported") != std::string::npos) {
    GTEST_SKIP() << error;
  }
  ASSERT_EQ(error, "");
  EXPECT_EQ(l.localAddress(), "[::1]:" + std::to_string(l.port()));
}

// A blocking socket connected to `host` (an IPv4 or IPv6 address) at `port`; -1 on failure.
int connectToAddress(const char* host, int port) {
  struct sockaddr_storage ss = {};
  socklen_t len = 0;
  auto* v4 = reinterpret_cast<struct sockaddr_in*>(&ss);
  auto* v6 = reinterpret_cast<struct sockaddr_in6*>(&ss);
  if (::inet_pton(AF_INET, host, &v4->sin_addr) == 1) {
    v4->sin_family = AF_INET;
    v4->sin_port = htons(static_cast<uint16_t>(port));
    len = sizeof *v4;
  } else if (::inet_pton(AF_INET6, host, &v6->sin6_addr) == 1) {
    v6->sin6_family = AF_INET6;
    v6->sin6_port = htons(static_cast<uint16_t>(port));
    len = sizeof *v6;
  } else {
    return -1;
  }
  const int fd = ::socket(ss.ss_family, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd >= 0 && ::connect(fd, reinterpret_cast<struct sockaddr*>(&ss), len) != 0) {
    ::close(fd);
    return -1;
  }
  return fd;
}

// Seconds until the keep-alive timer of the TCP socket with inode `inode` fires, from the
// kernel's socket tables; -1 when the socket is not there or no keep-alive timer runs on it.
//   "   1: 0100007F:A8C1 0100007F:D2F4 01 00000000:00000000 02:000005DB 00000000     0        0
//   733 1 ..." (timer 02 is the keep-alive timer; its time left is in clock ticks, in hex)
double keepAliveSecondsLeft(ino_t inode) {
  for (const char* table : {"/proc/net/tcp", "/proc/net/tcp6"}) {
    std::ifstream in(table);
    std::string line;
    std::getline(in, line);  // the column names
    while (std::getline(in, line)) {
      unsigned timer = 0;
      unsigned long ticks = 0;
      unsigned long ino = 0;
      if (std::sscanf(line.c_str(), "%*u: %*s %*s %*x %*x:%*x %x:%lx %*x %*u %*u %lu", &timer,
                      &ticks, &ino) != 3 ||
          ino != inode) {
        continue;
      }
      if (timer != 2) return -1;
      return static_cast<double>(ticks) / static_cast<double>(::sysconf(_SC_CLK_TCK));
    }
  }
  return -1;
}

// What a client of any accepted connection gets without the server setting anything on it:
// no Nagle delay, and keep-alive probes after 15 s without traffic, every 15 s, 9 at most, with
// the first one already timed. Each address family, and IPv4 clients of the dual-stack socket.
TEST(Listener, acceptedConnectionsStartWithNoDelayAndKeepAliveProbes) {
  struct Row {
    const char* listen;
    const char* client;
  } rows[] = {
      {"127.0.0.1:0", "127.0.0.1"},
      {":0", "127.0.0.1"},
      {":0", "::1"},
      {"[::1]:0", "::1"},
  };
  struct Option {
    const char* name;
    int level;
    int option;
    int expected;
  } options[] = {
      {"TCP_NODELAY", IPPROTO_TCP, TCP_NODELAY, 1},
      {"SO_KEEPALIVE", SOL_SOCKET, SO_KEEPALIVE, 1},
      {"TCP_KEEPIDLE", IPPROTO_TCP, TCP_KEEPIDLE, 15},
      {"TCP_KEEPINTVL", IPPROTO_TCP, TCP_KEEPINTVL, 15},
      {"TCP_KEEPCNT", IPPROTO_TCP, TCP_KEEPCNT, 9},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(std::string(row.listen) + " from " + row.client);
    Listener l;
    const std::string error = l.open(row.listen);
    if (error.find("cannot assign requested address") != std::string::npos) continue;  // no ::1
    ASSERT_EQ(error, "");
    const int client = connectToAddress(row.client, l.port());
    if (client < 0 && std::string_view(row.client) == "::1") continue;  // no IPv6 loopback
    ASSERT_GE(client, 0) << std::strerror(errno);
    struct pollfd p = {l.fd(), POLLIN, 0};
    ASSERT_EQ(::poll(&p, 1, 5000), 1);
    const Listener::Accepted a = l.acceptOne();
    ASSERT_EQ(a.kind, Listener::Accepted::kConnection);
    for (const Option& o : options) {
      int value = -1;
      socklen_t len = sizeof value;
      ASSERT_EQ(::getsockopt(a.fd, o.level, o.option, &value, &len), 0) << o.name;
      EXPECT_EQ(value != 0, o.expected != 0) << o.name;
      if (o.expected > 1) {
        EXPECT_EQ(value, o.expected) << o.name;
      }
    }
    struct stat st = {};
    ASSERT_EQ(::fstat(a.fd, &st), 0);
    // Timed from the handshake a moment ago: a slow machine may have used a few seconds of it.
    const double left = keepAliveSecondsLeft(st.st_ino);
    EXPECT_GT(left, 10.0);
    EXPECT_LE(left, 15.0);
    ::close(a.fd);
    ::close(client);
  }
}

// Captures the log, and starves the process of descriptors on demand.
class AcceptLogTest : public ::testing::Test {
 protected:
  void SetUp() override { ASSERT_EQ(::getrlimit(RLIMIT_NOFILE, &saved_), 0); }
  // Leaves no descriptor to be had (connecting a socket made before needs none).
  void starve() {
    const int lowestFree = ::dup(0);
    ::close(lowestFree);
    struct rlimit low = saved_;
    low.rlim_cur = static_cast<rlim_t>(lowestFree);
    ASSERT_EQ(::setrlimit(RLIMIT_NOFILE, &low), 0);
  }
  void unstarve() { ASSERT_EQ(::setrlimit(RLIMIT_NOFILE, &saved_), 0); }
  // The lines logged since the last one read, once accepting works again. Giving descriptors
  // back takes the test a moment, and a slow machine may let the loop retry before it is done:
  // then the same sequence goes on from `lastMs`, one line per retry. Nothing else may be there.
  void expectOnlyTheSequenceGoingOn(const std::string& error, int lastMs) {
    int ms = lastMs;
    for (const std::string& line : log_.take()) {
      ms = std::min(ms * 2, 1000);
      EXPECT_EQ(line, error + (ms < 1000 ? std::to_string(ms) + "ms" : "1s"));
    }
  }
  // The next log line, without its date prefix; empty when none came in time.
  std::string nextLogLine() {
    std::string line = log_.nextLine(std::chrono::seconds(5));
    lines_.push_back(line);
    return line.size() >= base::testing::LogCapture::kPrefixSize
               ? line.substr(base::testing::LogCapture::kPrefixSize)
               : line;
  }
  // Every line read so far began with the date and time. Not while descriptors are starved:
  // the sanitizers' checks of the regex machinery need one.
  void expectDatePrefixes() {
    static const std::regex kPrefix("^[0-9]{4}/[0-9]{2}/[0-9]{2} [0-9]{2}:[0-9]{2}:[0-9]{2} ");
    for (const std::string& line : lines_) EXPECT_TRUE(std::regex_search(line, kPrefix)) << line;
  }

  struct rlimit saved_ = {};
  base::testing::LogCapture log_;
  std::vector<std::string> lines_;
};

// Runs the accept loop on a thread of its own, collecting what it delivers.
class AcceptLoopTest : public AcceptLogTest {
 protected:
  void SetUp() override {
    AcceptLogTest::SetUp();
    ASSERT_EQ(listener_.open("127.0.0.1:0"), "");
    stopFd_ = ::eventfd(0, EFD_CLOEXEC);
    ASSERT_GE(stopFd_, 0);
  }
  void TearDown() override {
    const uint64_t one = 1;
    (void)!::write(stopFd_, &one, sizeof one);
    if (loop_.joinable()) loop_.join();
    for (int fd : delivered_) ::close(fd);
    ::close(stopFd_);
  }
  // Returns once the loop's thread runs: a sanitizer checking a thread's start needs a
  // descriptor, and some tests leave none to be had.
  void startLoop() {
    std::atomic<bool> started{false};
    loop_ = std::thread([this, &started] {
      started.store(true);
      started.notify_one();
      result_ = listener_.acceptLoop(stopFd_, [this](int fd) {
        std::lock_guard<std::mutex> lock(mu_);
        delivered_.push_back(fd);
      });
    });
    started.wait(false);
  }
  size_t deliveredCount() {
    std::lock_guard<std::mutex> lock(mu_);
    return delivered_.size();
  }

  Listener listener_;
  int stopFd_ = -1;
  std::thread loop_;
  std::string result_;
  std::mutex mu_;
  std::vector<int> delivered_;
};

TEST_F(AcceptLoopTest, logsAndRetriesWhenOutOfDescriptors) {
  startLoop();
  // Clients made while descriptors are still to be had; connecting needs none.
  const int a = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  const int b = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  ASSERT_GE(a, 0);
  ASSERT_GE(b, 0);
  struct sockaddr_in addr = {};
  addr.sin_family = AF_INET;
  addr.sin_port = htons(static_cast<uint16_t>(listener_.port()));
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);

  const std::string error = "http: Accept error: accept tcp " + listener_.localAddress() +
                            ": accept4: too many open files; retrying in ";

  starve();
  ASSERT_EQ(::connect(a, reinterpret_cast<struct sockaddr*>(&addr), sizeof addr), 0);
  EXPECT_EQ(nextLogLine(), error + "5ms");
  EXPECT_EQ(nextLogLine(), error + "10ms");
  EXPECT_EQ(nextLogLine(), error + "20ms");
  unstarve();
  for (int i = 0; i < 500 && deliveredCount() < 1; ++i) std::this_thread::sleep_for(2ms);
  EXPECT_EQ(deliveredCount(), 1u);
  expectOnlyTheSequenceGoingOn(error, 20);

  // A success resets the delay.
  starve();
  ASSERT_EQ(::connect(b, reinterpret_cast<struct sockaddr*>(&addr), sizeof addr), 0);
  EXPECT_EQ(nextLogLine(), error + "5ms");
  unstarve();
  for (int i = 0; i < 500 && deliveredCount() < 2; ++i) std::this_thread::sleep_for(2ms);
  EXPECT_EQ(deliveredCount(), 2u);
  expectOnlyTheSequenceGoingOn(error, 5);
  expectDatePrefixes();
  ::close(a);
  ::close(b);
}

TEST_F(AcceptLoopTest, returnsAnErrorThatIsNotRetried) {
  startLoop();
  const int client = testing::connectTo(listener_.port());
  for (int i = 0; i < 500 && deliveredCount() < 1; ++i) std::this_thread::sleep_for(2ms);
  ASSERT_EQ(deliveredCount(), 1u);
  // A listening socket shut down refuses accept with EINVAL.
  ::shutdown(listener_.fd(), SHUT_RDWR);
  loop_.join();
  EXPECT_EQ(result_, "accept tcp " + listener_.localAddress() + ": accept4: invalid argument");
  EXPECT_EQ(log_.takeText(), "");  // nothing was logged
  ::close(client);
}

// Four loops accept from one socket, yet an operator sees one accepting loop: one line per failed
// accept, one delay sequence, reset by a success, and every connection served once accepting
// comes back.
TEST_F(AcceptLogTest, everyLoopWaitsOutOneSharedDelay) {
  Router router;
  router.handle("/hello", [](ResponseWriter& w, const Request&) { w.write("Hello!"); });
  Server server(router, Server::Options{.loops = 4});
  ASSERT_EQ(server.listen("127.0.0.1:0"), "");
  const uint64_t tasksBefore = base::liveTasks();
  server.start();
  // Starting a thread needs a descriptor under the sanitizers: every loop's thread and the
  // listener task run before any descriptor is withheld.
  const std::vector<int> held = testing::connectUntilEveryLoopHolds(server, 16, 50);
  const std::vector<int> perLoop = server.openConnectionsPerLoop();
  ASSERT_GT(*std::min_element(perLoop.begin(), perLoop.end()), 0);
  // The held connections and the listener task (tasksBefore is at least 1, the clamp of none).
  const uint64_t running = held.size() + tasksBefore;
  for (int i = 0; i < 5000 && base::liveTasks() < running; ++i) std::this_thread::sleep_for(1ms);
  ASSERT_GE(base::liveTasks(), running);
  const std::string error =
      "http: Accept error: accept tcp 127.0.0.1:" + std::to_string(server.port()) +
      ": accept4: too many open files; retrying in ";
  // Connects each socket (made before) with no descriptor left; 0 when all connected.
  const auto connectWhileStarved = [&](std::initializer_list<int> fds) {
    struct sockaddr_in addr = {};
    addr.sin_family = AF_INET;
    addr.sin_port = htons(static_cast<uint16_t>(server.port()));
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    starve();
    int result = 0;
    for (int fd : fds) {
      if (result == 0) {
        result = ::connect(fd, reinterpret_cast<struct sockaddr*>(&addr), sizeof addr);
      }
    }
    return result;
  };
  const auto answered = [](int fd) {
    return testing::sendAll(fd, "GET /hello HTTP/1.1\r\nHost: x\r\n\r\n") &&
           testing::readResponse(fd).ends_with("\r\n\r\nHello!");
  };
  // Several clients at once, so that each new connection wakes another loop into the failure.
  int a[8];
  for (int& fd : a) {
    fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    ASSERT_GE(fd, 0);
  }
  const int b = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  ASSERT_GE(b, 0);

  // Compared once descriptors are back: a failing check's message needs one.
  const int connected = connectWhileStarved({a[0], a[1], a[2], a[3], a[4], a[5], a[6], a[7]});
  const std::string first[] = {nextLogLine(), nextLogLine(), nextLogLine()};
  unstarve();
  ASSERT_EQ(connected, 0);
  EXPECT_EQ(first[0], error + "5ms");
  EXPECT_EQ(first[1], error + "10ms");
  EXPECT_EQ(first[2], error + "20ms");
  for (int fd : a) EXPECT_TRUE(answered(fd));
  expectOnlyTheSequenceGoingOn(error, 20);

  // A success reset the delay.
  const int connectedB = connectWhileStarved({b});
  const std::string again = nextLogLine();
  unstarve();
  ASSERT_EQ(connectedB, 0);
  EXPECT_EQ(again, error + "5ms");
  EXPECT_TRUE(answered(b));
  expectOnlyTheSequenceGoingOn(error, 5);
  expectDatePrefixes();
  for (int fd : a) ::close(fd);
  ::close(b);
  // Held to the end: their descriptors, closed earlier, would free the server some below the
  // limit the starving sets.
  for (int fd : held) ::close(fd);
  server.stop();
}

}  // namespace
}  // namespace server
