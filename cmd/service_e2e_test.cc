// End-to-end tests: start the real binary on port 8080 (inside the private network namespace
// that tools/in-netns gives each group), talk raw HTTP to it, and end it with signals.

#include <dirent.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <sched.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <functional>
#include <iterator>
#include <memory>
#include <optional>
#include <regex>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "server/wire_test_util.h"

namespace {

using Clock = std::chrono::steady_clock;

std::string binaryPath(const char* variable) {
  const char* path = std::getenv(variable);
  return path != nullptr ? path : "";
}

// Reads everything from `fd` until EOF or `limit` passes.
std::string drain(int fd, std::chrono::milliseconds limit) {
  std::string out;
  const auto deadline = Clock::now() + limit;
  char buf[4096];
  while (Clock::now() < deadline) {
    pollfd p{fd, POLLIN, 0};
    const auto left =
        std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now()).count();
    if (::poll(&p, 1, static_cast<int>(std::max<long>(left, 1))) <= 0) break;
    const ssize_t n = ::read(fd, buf, sizeof buf);
    if (n <= 0) break;
    out.append(buf, static_cast<size_t>(n));
  }
  return out;
}

constexpr int kPort = 8080;

// Limits a child runs under: at most `cpus` of the test's processors (so as many event loops),
// at most `descriptors` open files, at most `addressSpace` bytes of address space. 0: as the test
// has it.
struct ChildLimits {
  int cpus = 0;
  rlim_t descriptors = 0;
  rlim_t addressSpace = 0;
};

// Applies `limits` in a forked child before exec: no allocation, no locks.
void applyLimits(const ChildLimits& limits) {
  if (limits.cpus > 0) {
    cpu_set_t have;
    cpu_set_t keep;
    CPU_ZERO(&keep);
    if (::sched_getaffinity(0, sizeof have, &have) == 0) {
      for (int cpu = 0, kept = 0; cpu < CPU_SETSIZE && kept < limits.cpus; ++cpu) {
        if (CPU_ISSET(cpu, &have)) {
          CPU_SET(cpu, &keep);
          ++kept;
        }
      }
      ::sched_setaffinity(0, sizeof keep, &keep);
    }
  }
  if (limits.descriptors > 0) {
    const struct rlimit r = {limits.descriptors, limits.descriptors};
    ::setrlimit(RLIMIT_NOFILE, &r);
  }
  if (limits.addressSpace > 0) {
    const struct rlimit r = {limits.addressSpace, limits.addressSpace};
    ::setrlimit(RLIMIT_AS, &r);
  }
}

// The service as a child process, its standard output and error captured.
class Service {
 public:
  explicit Service(const std::string& path = binaryPath("SERVICE_BINARY"),
                   ChildLimits limits = {}) {
    int out[2];
    if (::pipe2(out, O_CLOEXEC) != 0) return;
    pid_ = ::fork();
    if (pid_ == 0) {
      ::dup2(out[1], STDOUT_FILENO);
      ::dup2(out[1], STDERR_FILENO);
      applyLimits(limits);
      ::execl(path.c_str(), path.c_str(), static_cast<char*>(nullptr));
      ::_exit(127);
    }
    ::close(out[1]);
    output_ = out[0];
  }
  ~Service() {
    if (pid_ > 0 && !exited_) {
      ::kill(pid_, SIGKILL);
      ::waitpid(pid_, nullptr, 0);
    }
    if (output_ >= 0) ::close(output_);
  }
  Service(const Service&) = delete;
  Service& operator=(const Service&) = delete;

  // Waits (at most 10 s) until the service's port accepts connections and one of its loops
  // serves them: a probe that ends before a head is closed by the service without an answer.
  // The probe waits for that close, so that it is gone from the service's figures (its tasks,
  // its descriptors) before the test reads any; one merely connected could still count in them
  // while its loop has yet to see it end.
  [[nodiscard]] bool waitUntilAccepting() const {
    const auto deadline = Clock::now() + std::chrono::seconds(10);
    while (Clock::now() < deadline) {
      const int fd = server::testing::connectTo(kPort);
      if (fd >= 0) {
        ::shutdown(fd, SHUT_WR);
        const bool closed = server::testing::closedByPeer(
            fd, std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now()));
        ::close(fd);
        return closed;
      }
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    return false;
  }

  // Waits (at most 10 s) for the process to end; its wait status, or nullopt.
  std::optional<int> waitForExit() {
    const auto deadline = Clock::now() + std::chrono::seconds(10);
    while (Clock::now() < deadline) {
      int status = 0;
      if (::waitpid(pid_, &status, WNOHANG) == pid_) {
        exited_ = true;
        return status;
      }
      std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    return std::nullopt;
  }

  void signal(int sig) const { ::kill(pid_, sig); }
  pid_t pid() const { return pid_; }
  // What the process wrote, once it has exited (or within `limit` otherwise).
  std::string output(std::chrono::milliseconds limit = std::chrono::milliseconds(2000)) {
    std::string out = std::move(seen_);
    seen_.clear();
    return out + drain(output_, limit);
  }
  // Waits (at most 10 s) until the process has written `text`; what it wrote stays for output().
  [[nodiscard]] bool waitForOutput(std::string_view text) {
    const auto deadline = Clock::now() + std::chrono::seconds(10);
    while (seen_.find(text) == std::string::npos && Clock::now() < deadline) {
      seen_ += drain(output_, std::chrono::milliseconds(20));
    }
    return seen_.find(text) != std::string::npos;
  }

 private:
  pid_t pid_ = -1;
  int output_ = -1;
  bool exited_ = false;
  std::string seen_;  // written, read by waitForOutput, not yet returned by output()
};

using server::testing::Response;

// A connection to the service's port.
class Client : public server::testing::Client {
 public:
  Client() : server::testing::Client(kPort) {}
};

std::optional<Response> get(Client& c, const std::string& path) {
  if (!c.send("GET " + path + " HTTP/1.1\r\nHost: localhost\r\n\r\n")) return std::nullopt;
  return c.read();
}

std::string scrape() {
  Client c;
  auto r = get(c, "/metrics");
  return r ? r->body : "";
}

// The value of the sample line `name` in an exposition, or nullopt.
std::optional<std::string> sample(const std::string& text, const std::string& name) {
  const std::string key = "\n" + name + " ";
  const size_t at = ("\n" + text).find(key);
  if (at == std::string::npos) return std::nullopt;
  const size_t start = at + key.size() - 1;
  return text.substr(start, text.find('\n', start) - start);
}

// What the service logged beyond the start-up lines of its statistics blocks ("INFO: metrics: ...",
// for example on a machine whose control group has no pressure files).
std::string withoutStartupInfo(const std::string& log) {
  static const std::regex kStartupInfo(
      R"(\d{4}/\d{2}/\d{2} \d{2}:\d{2}:\d{2} INFO: metrics: [^\n]*\n)");
  return std::regex_replace(log, kStartupInfo, "");
}

const std::regex kDateLine(
    R"(Date: [A-Z][a-z]{2}, \d{2} [A-Z][a-z]{2} \d{4} \d{2}:\d{2}:\d{2} GMT)");

class ServiceTest : public ::testing::Test {
 protected:
  void SetUp() override { ASSERT_TRUE(service_.waitUntilAccepting()); }
  Service service_;
};

using Wire = ServiceTest;

TEST_F(Wire, fixedBodiesComeWithTheirHeadsInOrder) {
  struct Row {
    const char* path;
    std::string body;
  };
  const Row rows[] = {
      {"/", "Simple Tesvar metrics service"},
      {"/hello", "Hello!"},
      {"/foo", "Simple Tesvar metrics service"},
      {"/hello/", "Simple Tesvar metrics service"},
      {"/hell%6F", "Hello!"},
  };
  Client c;  // one keep-alive connection for every row
  for (const Row& row : rows) {
    SCOPED_TRACE(row.path);
    auto r = get(c, row.path);
    ASSERT_TRUE(r);
    EXPECT_EQ(r->statusLine, "HTTP/1.1 200 OK");
    ASSERT_EQ(r->headers.size(), 3u) << r->head;
    EXPECT_TRUE(std::regex_match(r->headers[0].first + ": " + r->headers[0].second, kDateLine))
        << r->head;
    EXPECT_EQ(r->headers[1],
              std::make_pair(std::string("Content-Length"), std::to_string(row.body.size())));
    EXPECT_EQ(r->headers[2], std::make_pair(std::string("Content-Type"),
                                            std::string("text/plain; charset=utf-8")));
    EXPECT_EQ(r->body, row.body);
  }
}

TEST_F(Wire, firstScrapeShowsZeroRequestsAndNoSummary) {
  Client c;
  auto r = get(c, "/metrics");
  ASSERT_TRUE(r);
  EXPECT_EQ(r->statusLine, "HTTP/1.1 200 OK");
  ASSERT_NE(r->header("Content-Type"), nullptr);
  EXPECT_EQ(*r->header("Content-Type"), "text/plain; charset=utf-8");
  ASSERT_NE(r->header("Transfer-Encoding"), nullptr);
  EXPECT_EQ(*r->header("Transfer-Encoding"), "chunked");
  EXPECT_EQ(r->header("Content-Length"), nullptr);
  const std::string& text = r->body;
  EXPECT_EQ(
      text.rfind("# HELP requests_total\n# TYPE requests_total counter\nrequests_total 0\n", 0), 0u)
      << text.substr(0, 200);
  EXPECT_EQ(text.find("requests_duration_seconds"), std::string::npos);
  // The connection is kept for the next request.
  auto again = get(c, "/hello");
  ASSERT_TRUE(again);
  EXPECT_EQ(again->body, "Hello!");
}

TEST_F(Wire, unreadableRequestGetsBadRequestAndTheNextConnectionIsServed) {
  {
    Client c;
    ASSERT_TRUE(c.send(std::string("\x01\x02 garbage\r\n\r\n", 14)));
    auto r = c.read();
    ASSERT_TRUE(r);
    EXPECT_EQ(r->statusLine.substr(0, 12), "HTTP/1.1 400");
    EXPECT_TRUE(c.closedByServer());
  }
  {
    Client vanishing;  // goes away in the middle of a scrape
    ASSERT_TRUE(vanishing.send("GET /metrics HTTP/1.1\r\nHost: x\r\n\r\n"));
  }
  Client c;
  auto r = get(c, "/hello");
  ASSERT_TRUE(r);
  EXPECT_EQ(r->body, "Hello!");
}

// Behind a front end that frames by Content-Length, the bytes after the chunked body would be the
// next client's request: they are never read as one.
TEST_F(Wire, aRequestWithTwoFramingsIsAnsweredAloneAndClosed) {
  const std::string smuggled = "0\r\n\r\nGET //smuggled HTTP/1.1\r\nHost: x\r\n\r\n";
  Client c;
  ASSERT_TRUE(c.send(
      "POST /hello HTTP/1.1\r\nHost: x\r\nContent-Length: " + std::to_string(smuggled.size()) +
      "\r\nTransfer-Encoding: chunked\r\n\r\n" + smuggled));
  auto r = c.read();
  ASSERT_TRUE(r);
  EXPECT_EQ(r->statusLine, "HTTP/1.1 200 OK");
  EXPECT_EQ(r->body, "Hello!");
  ASSERT_NE(r->header("Connection"), nullptr) << r->head;
  EXPECT_EQ(*r->header("Connection"), "close");
  EXPECT_TRUE(c.closedByServer());  // and no 301 for the smuggled request before the end
}

// Open descriptors of a process, from /proc/PID/fd.
int openDescriptors(pid_t pid) {
  int n = 0;
  DIR* dir = ::opendir(("/proc/" + std::to_string(pid) + "/fd").c_str());
  if (dir == nullptr) return -1;
  while (const dirent* e = ::readdir(dir)) {
    if (e->d_name[0] != '.') ++n;
  }
  ::closedir(dir);
  return n;
}

TEST_F(Wire, hostileClientsLeaveNoDescriptorBehindAndServiceGoesOn) {
  {
    Client warm;
    ASSERT_TRUE(get(warm, "/hello"));
  }
  // Wait until the warm-up connection is gone on the server side too.
  auto settle = [&](int want) {
    const auto deadline = Clock::now() + std::chrono::seconds(5);
    int n = openDescriptors(service_.pid());
    while (n != want && Clock::now() < deadline) {
      std::this_thread::sleep_for(std::chrono::milliseconds(20));
      n = openDescriptors(service_.pid());
    }
    return n;
  };
  std::this_thread::sleep_for(std::chrono::milliseconds(100));
  const int baseline = openDescriptors(service_.pid());
  ASSERT_GT(baseline, 0);

  uint64_t state = 42;
  auto next = [&] {
    state = state * 6364136223846793005ULL + 1442695040888963407ULL;
    return static_cast<uint32_t>(state >> 33);
  };
  const std::string shapes[] = {
      "GET /hello HTTP/1.1\r\nHost: x\r\n\r\n",
      "POST /hello HTTP/1.1\r\nHost: x\r\nContent-Length: 300000\r\n\r\n",
      "POST / HTTP/1.1\r\nHost: x\r\nTransfer-Encoding: chunked\r\n\r\n5\r\nab",
      "GET /metrics HTTP/1.1\r\nHost: x\r\n\r\n",
      "GET / HTTP/1.1\r\nHost: x\r\nX: ",
  };
  for (int i = 0; i < 300; ++i) {
    Client c;
    ASSERT_TRUE(c.isConnected());
    std::string bytes;
    switch (i % 3) {
      case 0:  // random bytes
        for (uint32_t n = next() % 600; n > 0; --n) bytes.push_back(static_cast<char>(next()));
        break;
      case 1:  // a request cut at a random point
        bytes = shapes[next() % std::size(shapes)];
        bytes.resize(next() % (bytes.size() + 1));
        break;
      default:  // a whole request with random bytes flipped
        bytes = shapes[next() % std::size(shapes)];
        for (int f = 0; f < 3; ++f) bytes[next() % bytes.size()] = static_cast<char>(next());
    }
    c.send(bytes);
    if (i % 2 == 0) c.closedByServer(std::chrono::milliseconds(20));  // else vanish at once
  }
  EXPECT_EQ(settle(baseline), baseline);
  Client after;
  auto r = get(after, "/hello");
  ASSERT_TRUE(r);
  EXPECT_EQ(r->body, "Hello!");
}

using Counting = ServiceTest;

TEST_F(Counting, everyRequestIsCountedAndTimedOnceAcrossConcurrentConnections) {
  constexpr int kConnections = 8;
  constexpr int kPerConnection = 250;
  std::atomic<int> answered{0};
  std::vector<std::thread> threads;
  for (int t = 0; t < kConnections; ++t) {
    threads.emplace_back([&, t] {
      Client c;
      for (int i = 0; i < kPerConnection; ++i) {
        auto r = get(c, (i + t) % 2 == 0 ? "/hello" : "/");
        if (r && r->statusLine == "HTTP/1.1 200 OK") ++answered;
        if (i % 50 == 0) scrape();  // scrapes in between are not counted
      }
    });
  }
  for (auto& th : threads) th.join();
  ASSERT_EQ(answered.load(), kConnections * kPerConnection);
  const std::string text = scrape();
  const std::string n = std::to_string(kConnections * kPerConnection);
  EXPECT_EQ(sample(text, "requests_total"), n) << text;
  EXPECT_EQ(sample(text, "requests_duration_seconds_count{path=\"/foobar/baz\"}"), n) << text;
  EXPECT_TRUE(sample(text, "requests_duration_seconds{path=\"/foobar/baz\",quantile=\"0.5\"}"));
}

// requests_total as a scrape shows it once it reaches `want` (within 5 s), else its last value.
std::string requestsTotalOnceAt(const std::string& want) {
  const auto deadline = Clock::now() + std::chrono::seconds(5);
  std::string seen;
  while (Clock::now() < deadline) {
    seen = sample(scrape(), "requests_total").value_or("");
    if (seen == want) break;
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  return seen;
}

TEST_F(Counting, aRequestIsCountedWhileItsBodyIsStillArriving) {
  struct Row {
    const char* name;
    std::string head;
    std::string part;  // of the body; the rest never comes
    std::string rest;
  };
  const Row rows[] = {
      {"declared length", "POST /hello HTTP/1.1\r\nHost: x\r\nContent-Length: 100\r\n\r\n",
       std::string(50, 'b'), std::string(50, 'b')},
      {"chunked", "POST / HTTP/1.1\r\nHost: x\r\nTransfer-Encoding: chunked\r\n\r\n", "a\r\n01234",
       "56789\r\n0\r\n\r\n"},
  };
  int counted = 0;
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    {
      // The client goes away before the body is complete: counted all the same.
      Client c;
      ASSERT_TRUE(c.send(row.head + row.part));
      ++counted;
      EXPECT_EQ(requestsTotalOnceAt(std::to_string(counted)), std::to_string(counted));
    }
    {
      // The answer written at the head waits for the body, and goes out once it is read.
      Client c;
      ASSERT_TRUE(c.send(row.head + row.part));
      ++counted;
      EXPECT_EQ(requestsTotalOnceAt(std::to_string(counted)), std::to_string(counted));
      EXPECT_FALSE(c.closedByServer(std::chrono::milliseconds(50)));  // no answer yet
      ASSERT_TRUE(c.send(row.rest));
      auto r = c.read();
      ASSERT_TRUE(r);
      EXPECT_EQ(r->statusLine, "HTTP/1.1 200 OK");
      auto again = get(c, "/hello");  // and the connection is kept
      ASSERT_TRUE(again);
      EXPECT_EQ(again->body, "Hello!");
      ++counted;
    }
  }
  EXPECT_EQ(sample(scrape(), "requests_total"), std::to_string(counted));
}

TEST(CountingFailures, failingHandlerIsCountedNotTimedLoggedOnceAndAnswered200) {
  Service service(binaryPath("SERVICE_TEST_ROUTES_BINARY"));
  ASSERT_TRUE(service.waitUntilAccepting());
  Client c;
  auto r = get(c, "/fail");
  ASSERT_TRUE(r);
  EXPECT_EQ(r->statusLine, "HTTP/1.1 200 OK");
  ASSERT_NE(r->header("Content-Length"), nullptr);
  EXPECT_EQ(*r->header("Content-Length"), "0");
  EXPECT_EQ(r->header("Content-Type"), nullptr);
  EXPECT_EQ(r->body, "");
  auto partial = get(c, "/fail-after-write");  // the same connection is still usable
  ASSERT_TRUE(partial);
  EXPECT_EQ(partial->body, "partial");

  const std::string text = scrape();
  EXPECT_EQ(sample(text, "requests_total"), "2") << text;
  EXPECT_EQ(text.find("requests_duration_seconds"), std::string::npos) << text;

  service.signal(SIGTERM);
  const auto status = service.waitForExit();
  ASSERT_TRUE(status);
  EXPECT_TRUE(WIFEXITED(*status) && WEXITSTATUS(*status) == 0);
  const std::string log = withoutStartupInfo(service.output());
  const std::regex want(R"(\d{4}/\d{2}/\d{2} \d{2}:\d{2}:\d{2} sample failure\n)"
                        R"(\d{4}/\d{2}/\d{2} \d{2}:\d{2}:\d{2} failed after writing\n)");
  EXPECT_TRUE(std::regex_match(log, want)) << log;
}

// Resident memory of a process, from /proc/PID/status, in bytes.
long residentBytes(pid_t pid) {
  std::ifstream in("/proc/" + std::to_string(pid) + "/status");
  const std::string status((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  const size_t at = status.find("VmRSS:");
  if (at == std::string::npos) return -1;
  return std::strtol(status.c_str() + at + 6, nullptr, 10) * 1024;
}

// Resident memory once it has stopped growing: the largest of readings 100 ms apart, taken
// until three in a row grow by less than 64 KiB (at most 5 s).
long settledResidentBytes(pid_t pid) {
  long last = residentBytes(pid);
  long highest = last;
  int quiet = 0;
  const auto deadline = Clock::now() + std::chrono::seconds(5);
  while (quiet < 3 && Clock::now() < deadline) {
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
    const long now = residentBytes(pid);
    quiet = now - last < 64 * 1024 ? quiet + 1 : 0;
    last = now;
    highest = std::max(highest, now);
  }
  return highest;
}

int usableCpus() {
  cpu_set_t set;
  CPU_ZERO(&set);
  if (::sched_getaffinity(0, sizeof set, &set) != 0) return 1;
  return std::max(1, CPU_COUNT(&set));
}

// Against the release binary only: AddressSanitizer keeps freed memory in quarantine, so a
// sanitizer build could not show memory given back.
using Memory = ServiceTest;

TEST_F(Memory, hostileHeadsOfShortLinesCostLittleAndAreGivenBack) {
  constexpr long kMiB = 1024 * 1024;
  {
    Client warm;
    ASSERT_TRUE(get(warm, "/hello"));
  }
  const long idle = settledResidentBytes(service_.pid());
  ASSERT_GT(idle, 0);
  // About a megabyte of "a:" lines, never finished; twice as many connections as the service
  // has loops, so that such a head goes through every loop's pool.
  std::string head = "GET / HTTP/1.1\r\nHost: x\r\n";
  for (int i = 0; i < 349'000; ++i) head += "a:\n";
  const int connections = std::max(10, 2 * usableCpus());
  std::vector<std::unique_ptr<Client>> held;
  for (int i = 0; i < connections; ++i) {
    held.push_back(std::make_unique<Client>());
    ASSERT_TRUE(held.back()->send(head));
  }
  const long holding = settledResidentBytes(service_.pid());
  const long perConnection = (holding - idle) / connections;
  EXPECT_LE(perConnection, 3 * kMiB) << "idle " << idle << ", holding " << holding;
  held.clear();

  // Given back within 15 s of the last close (the allocator's own delay included).
  const auto deadline = Clock::now() + std::chrono::seconds(15);
  long after = residentBytes(service_.pid());
  while (after > idle + 32 * kMiB && Clock::now() < deadline) {
    std::this_thread::sleep_for(std::chrono::milliseconds(200));
    after = residentBytes(service_.pid());
  }
  EXPECT_LE(after, idle + 32 * kMiB) << "idle " << idle << ", holding " << holding;
  std::printf("resident bytes: idle %ld, %d hostile heads held %ld (%ld each), after close %ld\n",
              idle, connections, holding, perConnection, after);
  Client next;
  auto r = get(next, "/hello");
  ASSERT_TRUE(r);
  EXPECT_EQ(r->body, "Hello!");
}

// The runtime block against the running service: its threads are the process's, its tasks
// follow the open connections, and its scheduling histogram counts what the loops served.
using Runtime = ServiceTest;

uint64_t sampleNumber(const std::string& text, const std::string& name) {
  const std::optional<std::string> v = sample(text, name);
  EXPECT_TRUE(v) << name << " missing";
  return v ? std::stoull(*v) : 0;
}

TEST_F(Runtime, threadsAreTheProcessThreads) {
  (void)scrape();  // the first scrape finds everything started
  const std::string text = scrape();
  EXPECT_EQ(sampleNumber(text, "cpp_threads"), sampleNumber(text, "process_num_threads"));
  EXPECT_GE(sampleNumber(text, "cpp_loop_threads"), 1u);
  EXPECT_EQ(sampleNumber(text, "cpp_loop_threads"), static_cast<uint64_t>(usableCpus()));
}

TEST_F(Runtime, tasksFollowOpenConnections) {
  // Scraped on one kept connection, which is one of the tasks it counts. A connection its client
  // has just closed counts until its loop sees the close, and the loops run apart from the one
  // that answers the scrape: a count is read once it holds still, within a bounded wait.
  Client scraper;
  const auto tasks = [&scraper] {
    const auto r = get(scraper, "/metrics");
    return r ? sampleNumber(r->body, "cpp_tasks") : 0;
  };
  const auto tasksOnce = [&tasks](const std::function<bool(uint64_t)>& settled) {
    const auto deadline = Clock::now() + std::chrono::seconds(5);
    uint64_t n = tasks();
    while (!settled(n) && Clock::now() < deadline) {
      std::this_thread::sleep_for(std::chrono::milliseconds(50));
      n = tasks();
    }
    return n;
  };
  // Settled once two reads 50 ms apart agree (the first read never does).
  uint64_t last = 0;
  const uint64_t before = tasksOnce([&last](uint64_t n) { return std::exchange(last, n) == n; });
  // The signal watch, the listener and the rotation task at least, besides the scrape.
  EXPECT_GE(before, 4u);
  constexpr int kOpen = 5;
  {
    std::vector<std::unique_ptr<Client>> open;
    for (int i = 0; i < kOpen; ++i) {
      open.push_back(std::make_unique<Client>());
      ASSERT_TRUE(get(*open.back(), "/hello"));  // served, so its loop has it
    }
    EXPECT_EQ(tasks(), before + kOpen);
  }
  // Closed by the clients; each loop notices at its next wake-up.
  EXPECT_EQ(tasksOnce([before](uint64_t n) { return n == before; }), before);
}

TEST_F(Runtime, schedulingHistogramCountsEveryEventServed) {
  const std::string inf = "cpp_sched_latencies_seconds_bucket{le=\"+Inf\"}";
  const uint64_t before = sampleNumber(scrape(), inf);
  constexpr int kRequests = 50;
  Client c;
  for (int i = 0; i < kRequests; ++i) ASSERT_TRUE(get(c, "/hello"));
  const uint64_t after = sampleNumber(scrape(), inf);
  // Each answered request was at least one event; the scrapes add a few of their own.
  EXPECT_GE(after - before, static_cast<uint64_t>(kRequests));
  EXPECT_LE(after - before, static_cast<uint64_t>(3 * kRequests));
}

// The messages of log lines, each checked for its date-and-time prefix and taken without it.
std::vector<std::string> logMessages(const std::string& log) {
  static const std::regex kLine(R"(\d{4}/\d{2}/\d{2} \d{2}:\d{2}:\d{2} ([^\n]*)\n)");
  std::vector<std::string> messages;
  auto at = log.cbegin();
  for (std::smatch m;
       std::regex_search(at, log.cend(), m, kLine, std::regex_constants::match_continuous);
       at = m[0].second) {
    messages.push_back(m[1]);
  }
  EXPECT_EQ(at, log.cend()) << "not a log line: " << std::string(at, log.cend());
  return messages;
}

// The runtime block failing in the middle of a scrape, over the routes of the test build that
// write the whole exposition through Recovery with a runtime block whose lock-wait figure breaks
// its kind. The registries and the scheduling histogram come first: with the summary's lines,
// they fill the response buffer, so the head has gone out before the failure.
TEST(RuntimeFailures, aScrapeThatFailsInTheRuntimeBlockEndsWhereTheFailingFigureStarts) {
  struct Row {
    const char* path;
    std::string logged;
  };
  const Row rows[] = {
      {"/metrics-kindless", R"(BUG: unexpected metric without a value kind: "locks.wait.seconds")"},
      {"/metrics-misshapen",
       "the number of buckets must be bigger than the number of counts by 1 in histogram "
       "cpp_sync_mutex_wait_seconds_total; got buckets=2, counts=0"},
  };
  // The histogram's counts go on with every event the loops serve.
  const auto withoutCounts = [](const std::string& text) {
    static const std::regex kBucketCount(
        R"((cpp_sched_latencies_seconds_bucket\{le="[^"]+"\}) \d+)");
    return std::regex_replace(text, kBucketCount, "$1 N");
  };
  Service service(binaryPath("SERVICE_TEST_ROUTES_BINARY"));
  ASSERT_TRUE(service.waitUntilAccepting());
  {
    Client c;
    for (int i = 0; i < 3; ++i) ASSERT_TRUE(get(c, "/hello"));
  }
  uint64_t hellos = 3;
  std::vector<std::string> wantLog;
  for (const Row& row : rows) {
    SCOPED_TRACE(row.path);
    Client c;
    const auto failed = get(c, row.path);
    ASSERT_TRUE(failed) << "no whole response";
    EXPECT_EQ(failed->statusLine, "HTTP/1.1 200 OK");
    ASSERT_NE(failed->header("Transfer-Encoding"), nullptr) << failed->head;
    EXPECT_EQ(*failed->header("Transfer-Encoding"), "chunked");
    EXPECT_EQ(failed->header("Connection"), nullptr);
    wantLog.push_back(row.logged);

    // The next scrape, on a connection of its own, is whole; up to the lock-wait figure it is
    // what the failed one delivered.
    const std::string whole = scrape();
    const size_t failingFigure = whole.find("# HELP cpp_sync_mutex_wait_seconds_total\n");
    ASSERT_NE(failingFigure, std::string::npos) << whole;
    EXPECT_NE(whole.find("\nprocess_start_time_seconds "), std::string::npos);
    EXPECT_EQ(sample(whole, "requests_total"), std::to_string(hellos));
    EXPECT_EQ(withoutCounts(failed->body), withoutCounts(whole.substr(0, failingFigure)));
    // Its last line is the scheduling histogram's last.
    EXPECT_TRUE(std::regex_search(
        failed->body, std::regex(R"(\ncpp_sched_latencies_seconds_bucket\{le="\+Inf"\} \d+\n$)")))
        << failed->body;
    EXPECT_EQ(failed->body.find("process_"), std::string::npos);

    // The failed scrape's connection is kept, as after any answer.
    const auto next = get(c, "/hello");
    ASSERT_TRUE(next);
    EXPECT_EQ(next->body, "Hello!");
    ++hellos;
  }

  service.signal(SIGTERM);
  const auto status = service.waitForExit();
  ASSERT_TRUE(status);
  EXPECT_TRUE(WIFEXITED(*status) && WEXITSTATUS(*status) == 0) << *status;
  EXPECT_EQ(logMessages(withoutStartupInfo(service.output())), wantLog);
}

// Against the release binary only: a sanitizer build's check of a virtual call may open a pipe
// to test the object's memory, which fails like any other open once descriptors run out, and
// that check then ends the process although the object is sound.
TEST(Descriptors, runningOutDelaysClientsAndNeverEndsTheService) {
  // Two loops, so that the service's own descriptors leave room for a few clients below 32.
  Service service(binaryPath("SERVICE_BINARY"), {.cpus = 2, .descriptors = 32});
  ASSERT_TRUE(service.waitUntilAccepting());
  // Keep-alive clients hold their descriptors in the service until they close.
  constexpr int kClients = 52;
  std::vector<pollfd> waiting;
  for (int i = 0; i < kClients; ++i) {
    const int fd = server::testing::connectTo(kPort);
    ASSERT_GE(fd, 0);
    ASSERT_TRUE(server::testing::sendAll(fd, "GET /hello HTTP/1.1\r\nHost: x\r\n\r\n"));
    waiting.push_back({fd, POLLIN, 0});
  }
  // No answer is read before the service has run out and said so: a client quick to read and
  // close would free descriptors as fast as the service takes them, and the limit might never be
  // reached.
  ASSERT_TRUE(service.waitForOutput("accept4: too many open files; retrying in 5ms\n"))
      << service.output();
  // Each answered client closes, which lets the service take the next one from the backlog.
  int answered = 0;
  const auto deadline = Clock::now() + std::chrono::seconds(60);
  while (!waiting.empty() && Clock::now() < deadline) {
    if (::poll(waiting.data(), waiting.size(), 1000) < 0) break;
    for (size_t i = 0; i < waiting.size();) {
      if (waiting[i].revents == 0) {
        ++i;
        continue;
      }
      const std::string answer = server::testing::readResponse(waiting[i].fd);
      EXPECT_EQ(answer.substr(answer.size() - std::min<size_t>(answer.size(), 8)), "\r\nHello!")
          << answer;
      ::close(waiting[i].fd);
      waiting[i] = waiting.back();
      waiting.pop_back();
      ++answered;
    }
  }
  for (const pollfd& p : waiting) ::close(p.fd);
  EXPECT_EQ(answered, kClients);
  {
    Client next;
    auto r = get(next, "/hello");
    EXPECT_TRUE(r && r->body == "Hello!");
  }
  service.signal(SIGTERM);
  const std::optional<int> status = service.waitForExit();
  ASSERT_TRUE(status);
  const std::string log = service.output();
  EXPECT_TRUE(WIFEXITED(*status) && WEXITSTATUS(*status) == 0) << *status << "\n" << log;
}

// Against the release binary only: a sanitizer's shadow memory alone is far beyond any limit of
// address space. Two loops take about 70 MiB (their stacks, the allocator's arenas, the binary);
// the counters' cells must add little to that, whatever the most cells there could be.
TEST(AddressSpace, aServiceUnderALimitOfAddressSpaceStartsAnswersAndEndsWithStatusZero) {
  constexpr rlim_t kLimit = rlim_t{256} << 20;
  Service service(binaryPath("SERVICE_BINARY"), {.cpus = 2, .addressSpace = kLimit});
  ASSERT_TRUE(service.waitUntilAccepting()) << service.output();
  Client c;
  auto hello = get(c, "/hello");
  ASSERT_TRUE(hello);
  EXPECT_EQ(hello->statusLine, "HTTP/1.1 200 OK");
  EXPECT_EQ(hello->body, "Hello!");
  auto r = get(c, "/metrics");
  ASSERT_TRUE(r);
  EXPECT_EQ(r->statusLine, "HTTP/1.1 200 OK");
  const std::string& text = r->body;
  EXPECT_NE(text.find("\n# TYPE requests_total counter\nrequests_total 1\n"), std::string::npos)
      << text;
  EXPECT_EQ(sample(text, "requests_duration_seconds_count{path=\"/foobar/baz\"}"), "1") << text;
  const std::optional<std::string> size = sample(text, "process_virtual_memory_bytes");
  ASSERT_TRUE(size) << text;
  EXPECT_LT(std::stoull(*size), kLimit);
  service.signal(SIGTERM);
  const std::optional<int> status = service.waitForExit();
  ASSERT_TRUE(status);
  const std::string log = service.output();
  EXPECT_TRUE(WIFEXITED(*status) && WEXITSTATUS(*status) == 0) << *status << "\n" << log;
  EXPECT_EQ(withoutStartupInfo(log), "");
}

TEST(Lifecycle, signalsEndTheServiceWithStatusZeroAndNoOutput) {
  for (const int sig : {SIGTERM, SIGINT}) {
    SCOPED_TRACE(sig);
    Service service;
    ASSERT_TRUE(service.waitUntilAccepting());
    Client idle1, idle2;  // idle keep-alive connections do not hold the exit up
    ASSERT_TRUE(get(idle1, "/hello"));
    ASSERT_TRUE(idle2.isConnected());
    service.signal(sig);
    const auto status = service.waitForExit();
    ASSERT_TRUE(status);
    ASSERT_TRUE(WIFEXITED(*status)) << *status;
    EXPECT_EQ(WEXITSTATUS(*status), 0);
    EXPECT_EQ(withoutStartupInfo(service.output()), "");
  }
}

TEST(Lifecycle, takenPortGivesOneLogLineAndStatusOne) {
  Service first;
  ASSERT_TRUE(first.waitUntilAccepting());
  Service second;
  const auto status = second.waitForExit();
  ASSERT_TRUE(status);
  ASSERT_TRUE(WIFEXITED(*status));
  EXPECT_EQ(WEXITSTATUS(*status), 1);
  const std::string log = withoutStartupInfo(second.output());
  EXPECT_TRUE(std::regex_match(
      log,
      std::regex(
          R"(\d{4}/\d{2}/\d{2} \d{2}:\d{2}:\d{2} listen tcp :8080: bind: address already in use\n)")))
      << log;
  first.signal(SIGTERM);
  ASSERT_TRUE(first.waitForExit());
}

}  // namespace
