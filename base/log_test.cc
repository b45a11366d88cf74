/*
 * Checks the logger through its descriptor: the first two tests swap it for a LogCapture pipe and
 * read the lines back, the last swaps it in a forked child because logFatal ends the process.
 * Comparisons skip the first 20 bytes, the date and time, which change from run to run.
 */
#include "base/log.h"

#include <gtest/gtest.h>
#include <sys/wait.h>
#include <unistd.h>

#include <regex>
#include <string>
#include <thread>
#include <vector>

#include "base/log_test_util.h"

namespace base {
namespace {

using testing::LogCapture;

const std::regex kPrefix(R"(^\d{4}/\d{2}/\d{2} \d{2}:\d{2}:\d{2} )");

TEST(Log, linesCarryTheLocalDateAndTimePrefix) {
  struct Row {
    const char* name;
    bool formatted;
    std::string message;
    std::string wantAfterPrefix;
  };
  const Row rows[] = {
      {"print", false, "sample failure", "sample failure\n"},
      {"print keeps a trailing newline and adds one", false, "two\n", "two\n\n"},
      {"print of an empty text", false, "", "\n"},
      {"print keeps inner newlines", false, "a\nb", "a\nb\n"},
      {"formatted adds a newline", true, "text", "text\n"},
      {"formatted keeps its own newline", true, "text\n", "text\n"},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    LogCapture capture;
    if (row.formatted) {
      logFormatted(row.message);
    } else {
      logPrint(row.message);
    }
    const std::string out = capture.takeText();
    std::smatch m;
    ASSERT_TRUE(std::regex_search(out, m, kPrefix)) << out;
    EXPECT_EQ(out.substr(20), row.wantAfterPrefix);
  }
}

TEST(Log, concurrentLinesStayWhole) {
  LogCapture capture;
  const std::string payload(300, 'x');
  std::vector<std::thread> threads;
  for (int t = 0; t < 4; ++t) {
    threads.emplace_back([&] {
      for (int i = 0; i < 50; ++i) logPrint(payload);
    });
  }
  // Nobody reads until the writers have joined, so the pipe must hold everything: 200 lines of 20
  // + 300 + 1 bytes, 64,200 in all.
  for (auto& th : threads) th.join();
  const std::string out = capture.takeText();
  size_t lines = 0;
  size_t start = 0;
  while (start < out.size()) {
    const size_t end = out.find('\n', start);
    ASSERT_NE(end, std::string::npos);
    EXPECT_EQ(out.substr(start + 20, end - start - 20), payload);
    ++lines;
    start = end + 1;
  }
  EXPECT_EQ(lines, 200u);
}

TEST(Log, fatalWritesItsLineAndExitsWithStatusOne) {
  int fds[2];
  ASSERT_EQ(::pipe(fds), 0);
  const pid_t pid = ::fork();
  ASSERT_GE(pid, 0);
  if (pid == 0) {
    ::close(fds[0]);
    setLogDescriptor(fds[1]);
    // Does not return, so the child never runs on into the parent's half of the test.
    logFatal("listen tcp :8080: bind: address already in use");
  }
  ::close(fds[1]);
  // The read loop stops at end of file, which needs every copy of the writing end closed: the
  // parent's just above, the child's when it exits.
  std::string out;
  char buf[512];
  ssize_t n;
  while ((n = ::read(fds[0], buf, sizeof buf)) > 0) out.append(buf, static_cast<size_t>(n));
  ::close(fds[0]);
  int status = 0;
  ASSERT_EQ(::waitpid(pid, &status, 0), pid);
  ASSERT_TRUE(WIFEXITED(status));
  EXPECT_EQ(WEXITSTATUS(status), 1);
  // substr throws when its start lies past the end, so the length is checked first.
  ASSERT_GE(out.size(), 20u);
  EXPECT_EQ(out.substr(20), "listen tcp :8080: bind: address already in use\n");
}

}  // namespace
}  // namespace base
