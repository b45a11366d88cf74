#pragma once

// Test helpers for the process statistics block: a fixture tree that stands in for "/proc/self"
// and "/sys/fs/cgroup", and a capture of the line logger's messages. Tests only.

#include <fcntl.h>
#include <ftw.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <string_view>
#include <vector>

#include "base/log_test_util.h"
#include "metrics/process_block.h"

namespace metrics::testing {

// A typical process: utime 1, stime 9, rss 100 pages, 5 threads.
inline constexpr std::string_view kTypicalStat =
    "4242 (svc) S 1 4242 4242 0 -1 4194560 2170 5 3 0 1 9 0 0 20 0 5 0 2749510 626003968 100 "
    "18446744073709551615 1 1 0 0 0 0 0 0 0 0 0 0 17 3 0 0 0 0 0\n";

inline constexpr std::string_view kTypicalStatus =
    "Name:\tsvc\n"
    "State:\tS (sleeping)\n"
    "VmPeak:\t    1000 kB\n"
    "VmSize:\t  611332 kB\n"
    "VmLck:\t       0 kB\n"
    "VmHWM:\t    2000 kB\n"
    "VmRSS:\t    8848 kB\n"
    "RssAnon:\t     300 kB\n"
    "RssFile:\t     400 kB\n"
    "RssShmem:\t       5 kB\n"
    "VmSwap:\t       0 kB\n"
    "HugetlbPages:\t       0 kB\n"
    "Threads:\t5\n";

inline constexpr std::string_view kTypicalIo =
    "rchar: 6976\n"
    "wchar: 12\n"
    "syscr: 10\n"
    "syscw: 2\n"
    "read_bytes: 4096\n"
    "write_bytes: 8192\n"
    "cancelled_write_bytes: 77\n";

// The page size and start time the tests give the block.
inline constexpr int64_t kPageSize = 4096;
inline constexpr int64_t kStartSeconds = 1700000000;

// The lines the block begins with for the typical stat and status files, with that page size and
// start time.
inline constexpr std::string_view kTypicalStatAndStatusLines =
    "process_cpu_seconds_system_total 0.09\n"
    "process_cpu_seconds_total 0.1\n"
    "process_cpu_seconds_user_total 0.01\n"
    "process_major_pagefaults_total 3\n"
    "process_minor_pagefaults_total 2170\n"
    "process_num_threads 5\n"
    "process_resident_memory_bytes 409600\n"
    "process_start_time_seconds 1700000000\n"
    "process_virtual_memory_bytes 626003968\n"
    "process_virtual_memory_peak_bytes 1024000\n"
    "process_resident_memory_peak_bytes 2048000\n"
    "process_resident_memory_anon_bytes 307200\n"
    "process_resident_memory_file_bytes 409600\n"
    "process_resident_memory_shared_bytes 5120\n";

// A temporary directory with "proc" (the process directory) and "cgroup" (the control-group
// root) below it; removed with everything in it at the end.
class FixtureTree {
 public:
  FixtureTree() {
    std::string pattern = ::testing::TempDir() + "process_block_XXXXXX";
    if (::mkdtemp(pattern.data()) == nullptr) ADD_FAILURE() << "mkdtemp: " << errno;
    root_ = pattern;
    makeDir("proc");
    makeDir("cgroup");
  }
  ~FixtureTree() {
    ::nftw(
        root_.c_str(),
        [](const char* p, const struct stat*, int, struct FTW*) { return ::remove(p); }, 16,
        FTW_DEPTH | FTW_PHYS);
  }
  FixtureTree(const FixtureTree&) = delete;
  FixtureTree& operator=(const FixtureTree&) = delete;

  [[nodiscard]] std::string path(std::string_view relative) const {
    return root_ + "/" + std::string(relative);
  }
  [[nodiscard]] ProcessStatsSources sources() const { return {path("proc"), path("cgroup")}; }

  // Writes `content` as the whole file, replacing what was there; creates missing directories.
  void write(std::string_view relative, std::string_view content) {
    makeParents(relative);
    const std::string p = path(relative);
    ::remove(p.c_str());
    const int fd = ::open(p.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
    ASSERT_GE(fd, 0) << p;
    size_t done = 0;
    while (done < content.size()) {
      const ssize_t n = ::write(fd, content.data() + done, content.size() - done);
      ASSERT_GT(n, 0) << p;
      done += static_cast<size_t>(n);
    }
    ::close(fd);
  }
  void makeDir(std::string_view relative) {
    makeParents(relative);
    ::mkdir(path(relative).c_str(), 0755);
  }
  // A directory where a file is expected: open succeeds and read fails (EISDIR). Unlike a file
  // without permissions, this stays unreadable for a test that runs as root.
  void replaceWithDir(std::string_view relative) {
    remove(relative);
    makeDir(relative);
  }
  void remove(std::string_view relative) { ::remove(path(relative).c_str()); }

 private:
  void makeParents(std::string_view relative) {
    for (size_t at = relative.find('/'); at != std::string_view::npos;
         at = relative.find('/', at + 1)) {
      ::mkdir(path(relative.substr(0, at)).c_str(), 0755);
    }
  }

  std::string root_;
};

using base::testing::LogCapture;

}  // namespace metrics::testing
