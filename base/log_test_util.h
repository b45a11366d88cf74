#pragma once

// A scoped capture of the line logger, for tests. While a LogCapture lives, the logger writes
// into a pipe that the capture reads; its destructor gives the logger back the descriptor it had.
// One capture at a time. Any thread may log meanwhile; only the test's own thread reads.
//
// The pipe holds a mebibyte and its writing end never blocks: a logger is never held up by a
// test that reads late, and lines beyond that between two reads are lost, which any comparison
// of the lines then shows.

#include <fcntl.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <string>
#include <vector>

#include "base/log.h"

namespace base::testing {

class LogCapture {
 public:
  // "YYYY/MM/DD HH:MM:SS " before every message.
  static constexpr size_t kPrefixSize = 20;

  LogCapture() {
    if (::pipe2(fds_, O_CLOEXEC) != 0) {
      ADD_FAILURE() << "pipe2: " << errno;
      return;
    }
    // A mebibyte is the most an unprivileged process may ask for; less is no failure.
    (void)::fcntl(fds_[1], F_SETPIPE_SZ, 1 << 20);
    (void)::fcntl(fds_[0], F_SETFL, O_NONBLOCK);
    (void)::fcntl(fds_[1], F_SETFL, O_NONBLOCK);
    previous_ = setLogDescriptor(fds_[1]);
  }
  ~LogCapture() {
    setLogDescriptor(previous_);
    ::close(fds_[0]);
    ::close(fds_[1]);
  }
  LogCapture(const LogCapture&) = delete;
  LogCapture& operator=(const LogCapture&) = delete;

  // Everything logged since the capture began or the last read, prefixes and line feeds as
  // written. A line logged before the call returned is in it.
  std::string takeText() {
    drain();
    std::string out;
    out.swap(pending_);
    return out;
  }

  // The whole lines logged since the last read, each without its line feed and its prefix.
  std::vector<std::string> take() {
    drain();
    std::vector<std::string> out;
    size_t start = 0;
    for (size_t end; (end = pending_.find('\n', start)) != std::string::npos; start = end + 1) {
      out.push_back(strip(pending_.substr(start, end - start)));
    }
    pending_.erase(0, start);
    return out;
  }

  // Waits up to `limit` for the next whole line, logged by any thread, and returns it with its
  // prefix and without its line feed; empty when none came in time.
  std::string nextLine(std::chrono::milliseconds limit) {
    const auto deadline = std::chrono::steady_clock::now() + limit;
    drain();
    while (pending_.find('\n') == std::string::npos) {
      const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
          deadline - std::chrono::steady_clock::now());
      struct pollfd p = {fds_[0], POLLIN, 0};
      if (left.count() <= 0 || ::poll(&p, 1, static_cast<int>(left.count())) <= 0) return {};
      drain();
    }
    const size_t end = pending_.find('\n');
    std::string line = pending_.substr(0, end);
    pending_.erase(0, end + 1);
    return line;
  }

  // A line without its prefix; a line too short to have one fails the test and stays whole.
  static std::string strip(const std::string& line) {
    EXPECT_GE(line.size(), kPrefixSize) << line;
    return line.size() >= kPrefixSize ? line.substr(kPrefixSize) : line;
  }

 private:
  void drain() {
    char buf[4096];
    ssize_t n;
    while ((n = ::read(fds_[0], buf, sizeof buf)) > 0) pending_.append(buf, static_cast<size_t>(n));
  }

  int fds_[2] = {-1, -1};
  int previous_ = STDERR_FILENO;
  std::string pending_;
};

}  // namespace base::testing
