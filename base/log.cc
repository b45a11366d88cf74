/*
 * Builds each line whole in a local string, then writes it to the current descriptor while holding
 * one process-wide lock. The three logging calls go through writeLine and differ in when a line
 * feed is added and whether the process ends afterwards.
 */
#include "base/log.h"

#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <ctime>
#include <string>

#include "base/ascii.h"
#include "base/mutex.h"

namespace base {
namespace {

std::atomic<int> logFd{STDERR_FILENO};

// Never deleted, so a thread that still logs while static objects are destroyed at exit finds a
// live lock.
Mutex& outputLock() {
  static auto* mu = new Mutex;
  return *mu;
}

// "2025/03/02 09:15:07 " is 20 bytes.
void appendPrefix(std::string& line) {
  const time_t now = ::time(nullptr);
  struct tm t {};
  ::localtime_r(&now, &t);
  char buf[20];
  const int year = t.tm_year + 1900;
  putTwoDigits(buf, year / 100);
  putTwoDigits(buf + 2, year % 100);
  buf[4] = '/';
  putTwoDigits(buf + 5, t.tm_mon + 1);
  buf[7] = '/';
  putTwoDigits(buf + 8, t.tm_mday);
  buf[10] = ' ';
  putTwoDigits(buf + 11, t.tm_hour);
  buf[13] = ':';
  putTwoDigits(buf + 14, t.tm_min);
  buf[16] = ':';
  putTwoDigits(buf + 17, t.tm_sec);
  buf[19] = ' ';
  line.append(buf, sizeof buf);
}

void writeLine(std::string_view message, bool alwaysNewline) {
  std::string line;
  // 20 bytes of prefix and one line feed, so the appends do not reallocate.
  line.reserve(message.size() + 21);
  appendPrefix(line);
  line.append(message);
  if (alwaysNewline || message.empty() || message.back() != '\n') line.push_back('\n');

  // A write may take only part of the line; the lock spans the whole loop so that the remainder
  // follows directly.
  MutexLock lock(outputLock());
  const int fd = logFd.load(std::memory_order_relaxed);  // only tests change it, before logging
  const char* p = line.data();
  size_t left = line.size();
  while (left > 0) {
    const ssize_t n = ::write(fd, p, left);
    if (n < 0) {
      // An interrupted call wrote nothing, so the same bytes are tried again.
      if (errno == EINTR) continue;
      return;  // the line is lost; a broken pipe has already raised SIGPIPE
    }
    p += n;
    left -= static_cast<size_t>(n);
  }
}

}  // namespace

void logPrint(std::string_view message) {
  writeLine(message, true);
}

void logFormatted(std::string_view text) {
  writeLine(text, false);
}

void logFatal(std::string_view message) {
  writeLine(message, true);
  ::_exit(1);
}

int setLogDescriptor(int fd) {
  return logFd.exchange(fd, std::memory_order_relaxed);
}

}  // namespace base
