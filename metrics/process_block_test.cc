/*
 * Checks the text block of process metrics that ProcessStatsBlock writes, first against fixture
 * files and then against the running process. The fixture tests follow one path: write start-up
 * files, make a block, change the files, scrape, then compare the text with kTypicalBlock or an
 * edited copy and the captured log with the exact messages. The order matters, because pressure
 * totals present when the block is made are its baseline and later ones count as growth. The
 * expected variants are derived from kTypicalBlock by small text helpers, so a change of the
 * output format starts there and in kFamilyTypes.
 */
#include "metrics/process_block.h"

#include <gtest/gtest.h>
#include <sys/mman.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <fstream>
#include <functional>
#include <iterator>
#include <latch>
#include <map>
#include <optional>
#include <set>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "base/quote.h"
#include "base/text_sink.h"
#include "metrics/lines_test_util.h"
#include "metrics/number_form.h"
#include "metrics/process_block_test_util.h"

namespace metrics {
namespace {

using testing::FixtureTree;
using testing::kPageSize;
using testing::kStartSeconds;
using testing::kTypicalIo;
using testing::kTypicalStat;
using testing::kTypicalStatAndStatusLines;
using testing::kTypicalStatus;
using testing::LogCapture;
using testing::MetadataSwitchScope;

// The block of the typical fixture tree, after the pressure totals grew from their baseline.
const std::string kTypicalBlock = std::string(kTypicalStatAndStatusLines) +
                                  "process_io_read_bytes_total 6976\n"
                                  "process_io_written_bytes_total 12\n"
                                  "process_io_read_syscalls_total 10\n"
                                  "process_io_write_syscalls_total 2\n"
                                  "process_io_storage_read_bytes_total 4096\n"
                                  "process_io_storage_written_bytes_total 8192\n"
                                  "process_pressure_cpu_waiting_seconds_total 2.5\n"
                                  "process_pressure_cpu_stalled_seconds_total 0.25\n"
                                  "process_pressure_io_waiting_seconds_total 0\n"
                                  "process_pressure_io_stalled_seconds_total 0\n"
                                  "process_pressure_memory_waiting_seconds_total 1\n"
                                  "process_pressure_memory_stalled_seconds_total 5e-06\n";

// The type word of each family, in block order.
const std::vector<std::pair<std::string, std::string>> kFamilyTypes = {
    {"process_cpu_seconds_system_total", "counter"},
    {"process_cpu_seconds_total", "counter"},
    {"process_cpu_seconds_user_total", "counter"},
    {"process_major_pagefaults_total", "counter"},
    {"process_minor_pagefaults_total", "counter"},
    {"process_num_threads", "gauge"},
    {"process_resident_memory_bytes", "gauge"},
    {"process_start_time_seconds", "gauge"},
    {"process_virtual_memory_bytes", "gauge"},
    {"process_virtual_memory_peak_bytes", "gauge"},
    {"process_resident_memory_peak_bytes", "gauge"},
    {"process_resident_memory_anon_bytes", "gauge"},
    {"process_resident_memory_file_bytes", "gauge"},
    {"process_resident_memory_shared_bytes", "gauge"},
    {"process_io_read_bytes_total", "gauge"},
    {"process_io_written_bytes_total", "gauge"},
    {"process_io_read_syscalls_total", "gauge"},
    {"process_io_write_syscalls_total", "gauge"},
    {"process_io_storage_read_bytes_total", "gauge"},
    {"process_io_storage_written_bytes_total", "gauge"},
    {"process_pressure_cpu_waiting_seconds_total", "counter"},
    {"process_pressure_cpu_stalled_seconds_total", "counter"},
    {"process_pressure_io_waiting_seconds_total", "counter"},
    {"process_pressure_io_stalled_seconds_total", "counter"},
    {"process_pressure_memory_waiting_seconds_total", "counter"},
    {"process_pressure_memory_stalled_seconds_total", "counter"},
};

const std::set<std::string> kMemoryFamilies = {
    "process_virtual_memory_peak_bytes", "process_resident_memory_peak_bytes",
    "process_resident_memory_anon_bytes", "process_resident_memory_file_bytes",
    "process_resident_memory_shared_bytes"};
// These six vanish together when the block has no pressure baseline or a scrape cannot read the
// totals. They stand last in kFamilyTypes, which lets the test on the real process cut its
// expected names to the first 20.
const std::set<std::string> kPressureFamilies = {"process_pressure_cpu_waiting_seconds_total",
                                                 "process_pressure_cpu_stalled_seconds_total",
                                                 "process_pressure_io_waiting_seconds_total",
                                                 "process_pressure_io_stalled_seconds_total",
                                                 "process_pressure_memory_waiting_seconds_total",
                                                 "process_pressure_memory_stalled_seconds_total"};

// Cuts at each newline and drops the newline itself: "a\nb\n" gives {"a", "b"}. Text after the
// last newline is lost, so callers pass blocks whose last line is terminated.
std::vector<std::string> splitLines(std::string_view text) {
  std::vector<std::string> lines;
  for (size_t end; (end = text.find('\n')) != std::string_view::npos; text.remove_prefix(end + 1)) {
    lines.emplace_back(text.substr(0, end));
  }
  return lines;
}

// With no space in the line, find gives npos and substr returns the whole line. A "# HELP" or "#
// TYPE" line gives "#".
std::string nameOf(std::string_view line) {
  return std::string(line.substr(0, line.find(' ')));
}

// `block` without the lines of `families`.
std::string without(std::string_view block, const std::set<std::string>& families) {
  std::string out;
  for (const std::string& line : splitLines(block)) {
    // Compares whole names, so process_resident_memory_bytes stays when
    // process_resident_memory_peak_bytes is dropped.
    if (!families.contains(nameOf(line))) out += line + "\n";
  }
  return out;
}

// `block` with the value of family `name` replaced.
std::string withValue(std::string_view block, std::string_view name, std::string_view value) {
  // A name that the block lacks leaves the text as it was, without any sign; a misspelled name
  // shows up as a mismatch with the scrape.
  std::string out;
  for (const std::string& line : splitLines(block)) {
    out += nameOf(line) == name ? std::string(name) + " " + std::string(value) : line;
    out += "\n";
  }
  return out;
}

// The values of the six pressure lines of `block`, in block order.
std::vector<std::string> pressureValues(std::string_view block) {
  std::vector<std::string> values;
  for (const std::string& line : splitLines(block)) {
    if (kPressureFamilies.contains(nameOf(line))) values.push_back(line.substr(line.find(' ') + 1));
  }
  return values;
}

// Goes through appendFloat so that a value computed in a test gets that function's spelling and
// not the one of std::to_string, which would turn 4 into 4.000000.
std::string floatForm(double v) {
  std::string text;
  appendFloat(text, v);
  return text;
}

// Gives each test the typical files, a control group "/svc" with the baseline totals, a log
// capture, and metadata lines switched off. No block is made here: a test calls makeBlock()
// itself, once the files hold what the block should see at start-up.
class ProcessStatsBlockTest : public ::testing::Test {
 protected:
  ProcessStatsBlockTest() {
    tree_.write("proc/stat", kTypicalStat);
    tree_.write("proc/status", kTypicalStatus);
    tree_.write("proc/io", kTypicalIo);
    // The first line names a controller. The second has an empty controller field, and its path
    // "/svc" is the one that leads to the pressure files under cgroup/svc.
    tree_.write("proc/cgroup", "1:cpu:/\n0::/svc\n");
    writePressure(1500000, 100000, 10, 20, 30, 40);
  }

  // The arguments are raw running totals in microseconds, a "some" and "full" pair for each file.
  // The avg fields stay at 0.00, as the tests change nothing but total.
  void writePressure(uint64_t cpuSome, uint64_t cpuFull, uint64_t ioSome, uint64_t ioFull,
                     uint64_t memSome, uint64_t memFull) {
    auto content = [](uint64_t some, uint64_t full) {
      return "some avg10=0.00 avg60=0.00 avg300=0.00 total=" + std::to_string(some) +
             "\nfull avg10=0.00 avg60=0.00 avg300=0.00 total=" + std::to_string(full) + "\n";
    };
    tree_.write("cgroup/svc/cpu.pressure", content(cpuSome, cpuFull));
    tree_.write("cgroup/svc/io.pressure", content(ioSome, ioFull));
    tree_.write("cgroup/svc/memory.pressure", content(memSome, memFull));
  }
  // The totals behind kTypicalBlock's pressure lines, given the constructor's baseline.
  void writeGrownPressure() { writePressure(4000000, 350000, 10, 20, 1000030, 45); }

  // The constructor takes the pressure totals of that moment as the baseline, so what a test
  // writes before this call sets the zero point and what it writes afterwards shows as growth. The
  // fixed page size and start second keep the output independent of the machine.
  std::unique_ptr<ProcessStatsBlock> makeBlock() {
    return std::make_unique<ProcessStatsBlock>(tree_.sources(), kPageSize, kStartSeconds);
  }
  static std::string scrape(ProcessStatsBlock& block) {
    base::StringSink sink;
    block.write(sink);
    return sink.text();
  }

  FixtureTree tree_;
  // Tests rely on take() leaving the capture empty: they take again after a later step and expect
  // just the new messages.
  LogCapture log_;
  MetadataSwitchScope metadata_{false};
};

TEST_F(ProcessStatsBlockTest, writesTheFourSectionsInOrder) {
  auto block = makeBlock();
  // The cpu "some" total grows by 4000000 - 1500000 = 2500000 microseconds, printed as 2.5, and
  // memory "full" by 45 - 40 = 5, printed as 5e-06. The io totals stay at 10 and 20, so both io
  // lines are 0.
  writeGrownPressure();
  EXPECT_EQ(scrape(*block), kTypicalBlock);
  EXPECT_EQ(log_.take(), std::vector<std::string>{});
}

TEST_F(ProcessStatsBlockTest, metadataPairPrecedesEveryLine) {
  auto block = makeBlock();
  writeGrownPressure();
  const std::vector<std::string> lines = splitLines(kTypicalBlock);
  ASSERT_EQ(lines.size(), kFamilyTypes.size());
  std::string want;
  for (size_t i = 0; i < lines.size(); ++i) {
    const auto& [family, type] = kFamilyTypes[i];
    ASSERT_EQ(nameOf(lines[i]), family);
    want += "# HELP " + family + "\n# TYPE " + family + " " + type + "\n" + lines[i] + "\n";
  }
  // The block was made while the switch was off, so a match also shows that the switch is read
  // when the block is written, not when it is made.
  MetadataSwitchScope on(true);
  EXPECT_EQ(scrape(*block), want);
}

// Rewrites the files between two scrapes of one block. process_start_time_seconds is not among the
// new values below: it keeps the second given to the constructor although field 22 changes.
TEST_F(ProcessStatsBlockTest, everyScrapeRereadsTheFilesButNotTheStartUpValues) {
  auto block = makeBlock();
  writeGrownPressure();
  ASSERT_EQ(scrape(*block), kTypicalBlock);

  // New ticks, a new starttime field (22), and signed fields with negative values, whose 64-bit
  // pattern is what goes out: rss -1 pages is 2^64 - 4096 bytes.
  tree_.write("proc/stat",
              "4242 (svc) S 1 4242 4242 0 -1 4194560 2171 5 4 0 300 50 0 0 20 0 -1 0 999 626003968 "
              "-1\n");
  tree_.write("proc/status", "VmPeak:\t2 kB\n");
  // The signed value -5 comes out as 2^64 - 5 = 18446744073709551611. The counters absent from the
  // file read as 0 without a message, and so do the sizes absent from the status file above.
  tree_.write("proc/io", "rchar: -5\n");
  // Growth counts from the start-up baseline, not from the scrape before: cpu "some" gives
  // (4500000 - 1500000) / 1000000 = 3, not 0.5. The three "full" totals repeat the last ones, so
  // their lines do not change.
  writePressure(4500000, 350000, 1000010, 20, 2000030, 45);
  // Ticks become seconds at 100 to the second: 300 user ticks and 50 system ticks give 3 and 0.5,
  // and 3.5 for their sum. VmPeak of 2 kB gives 2 * 1024 = 2048 bytes.
  std::string want(kTypicalBlock);
  for (const auto& [name, value] : std::vector<std::pair<std::string, std::string>>{
           {"process_cpu_seconds_system_total", "0.5"},
           {"process_cpu_seconds_total", "3.5"},
           {"process_cpu_seconds_user_total", "3"},
           {"process_major_pagefaults_total", "4"},
           {"process_minor_pagefaults_total", "2171"},
           {"process_num_threads", "18446744073709551615"},
           {"process_resident_memory_bytes", "18446744073709547520"},
           {"process_virtual_memory_peak_bytes", "2048"},
           {"process_resident_memory_peak_bytes", "0"},
           {"process_resident_memory_anon_bytes", "0"},
           {"process_resident_memory_file_bytes", "0"},
           {"process_resident_memory_shared_bytes", "0"},
           {"process_io_read_bytes_total", "18446744073709551611"},
           {"process_io_written_bytes_total", "0"},
           {"process_io_read_syscalls_total", "0"},
           {"process_io_write_syscalls_total", "0"},
           {"process_io_storage_read_bytes_total", "0"},
           {"process_io_storage_written_bytes_total", "0"},
           {"process_pressure_cpu_waiting_seconds_total", "3"},
           {"process_pressure_io_waiting_seconds_total", "1"},
           {"process_pressure_memory_waiting_seconds_total", "2"},
       }) {
    want = withValue(want, name, value);
  }
  EXPECT_EQ(scrape(*block), want);
  EXPECT_EQ(log_.take(), std::vector<std::string>{});
}

// The block cannot do without the stat file: when that fails, the output is empty although the
// other files are readable, and a single message is logged.
TEST_F(ProcessStatsBlockTest, statFailureWritesNothingOfTheBlock) {
  struct Row {
    const char* name;
    std::function<void(FixtureTree&)> setUp;
    std::string wantMessage;  // "<stat>" stands for the stat file's path
  };
  // The rows go from a file that cannot be read to text that cannot be parsed. The last one needs
  // the explicit length 8, since its string holds a zero byte. After ") " the byte \xff is taken
  // as field 3, and \x01 follows where a space is required.
  const std::vector<Row> rows = {
      {"missing file", [](FixtureTree& t) { t.remove("proc/stat"); },
       "ERROR: metrics: cannot open <stat>: No such file or directory"},
      {"read fails", [](FixtureTree& t) { t.replaceWithDir("proc/stat"); },
       "ERROR: metrics: cannot open <stat>: read failed: Is a directory"},
      {"larger than the read limit",
       [](FixtureTree& t) {
         // Appends 2^21 = 2097152 spaces, twice the limit that the message names, so the size
         // alone fails the read although the text in front is valid.
         t.write("proc/stat", std::string(kTypicalStat) + std::string(1 << 21, ' '));
       },
       "ERROR: metrics: cannot open <stat>: larger than 1048576 bytes"},
      {"no parentheses", [](FixtureTree& t) { t.write("proc/stat", "4242 svc S 1\n"); },
       R"(ERROR: metrics: cannot find command in parentheses in "4242 svc S 1\n" read from <stat>)"},
      {"empty file", [](FixtureTree& t) { t.write("proc/stat", ""); },
       R"(ERROR: metrics: cannot find command in parentheses in "" read from <stat>)"},
      {"values stop after field 23",
       [](FixtureTree& t) {
         // Fields 3 (S) to 23 (626003968) follow the parenthesis, so field 24 is the first one
         // missing. The message quotes the text from field 3 on.
         t.write("proc/stat",
                 "4242 (svc) S 1 4242 4242 0 -1 4194560 2170 5 3 0 1 9 0 0 20 0 5 0 2749510 "
                 "626003968\n");
       },
       "ERROR: metrics: cannot parse \"S 1 4242 4242 0 -1 4194560 2170 5 3 0 1 9 0 0 20 0 5 0 "
       "2749510 626003968\\n\" read from <stat>: field 24 (rss) is missing"},
      {"binary content",
       [](FixtureTree& t) { t.write("proc/stat", std::string("1 (\0) \xff\x01", 8)); },
       R"(ERROR: metrics: cannot parse "\xff\x01" read from <stat>: field 4 (ppid) is not )"
       "preceded by a space"},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    // Each row gets its own tree, so a stat path turned into a directory by one row cannot affect
    // the next. The log is the fixture's, emptied by take() at the end of each row.
    FixtureTree tree;
    tree.write("proc/stat", kTypicalStat);
    tree.write("proc/status", kTypicalStatus);
    tree.write("proc/io", kTypicalIo);
    tree.write("proc/cgroup", "0::/\n");
    tree.write("cgroup/cpu.pressure", "some total=1\n");
    tree.write("cgroup/io.pressure", "some total=1\n");
    tree.write("cgroup/memory.pressure", "some total=1\n");
    row.setUp(tree);
    ProcessStatsBlock block(tree.sources(), kPageSize, kStartSeconds);
    // Without a baseline the pressure lines would be absent anyway, and the empty output below
    // would prove nothing about them.
    ASSERT_TRUE(block.hasPressureBaseline());
    EXPECT_EQ(scrape(block), "");
    std::string want = row.wantMessage;
    // 6 is the length of "<stat>". The stat messages carry the bare path, while the other messages
    // in these tests have it in quotes.
    want.replace(want.find("<stat>"), 6, tree.path("proc/stat"));
    EXPECT_EQ(log_.take(), std::vector<std::string>{want});
  }
}

// A missing status file or one malformed line in it costs these five lines, while the stat, io and
// pressure lines still come out. No metric of the block shows VmSwap, yet a malformed VmSwap line
// fails the whole section.
TEST_F(ProcessStatsBlockTest, memoryStatusFailureLeavesOutOnlyItsFiveLines) {
  struct Row {
    const char* name;
    std::function<void(FixtureTree&)> setUp;
    std::string wantError;  // "<status>" stands for the quoted path
  };
  // Replaces the VmSwap line but not its newline, so the lines after it are untouched. The typical
  // status must contain such a line: if find gave npos, replace would throw std::out_of_range.
  auto withSwap = [](std::string_view swapLine) {
    std::string status(kTypicalStatus);
    const size_t at = status.find("VmSwap:");
    status.replace(at, status.find('\n', at) - at, swapLine);
    return status;
  };
  const std::vector<Row> rows = {
      {"VmSwap with another unit",
       [&](FixtureTree& t) { t.write("proc/status", withSwap("VmSwap:\t       0 MB")); },
       R"(expecting kB value in "VmSwap:\t       0 MB"; got "MB")"},
      {"VmSwap with two fields",
       [&](FixtureTree& t) { t.write("proc/status", withSwap("VmSwap: 0")); },
       R"(unexpected number of fields found in "VmSwap: 0"; got 2; want 3)"},
      {"VmSwap with four fields",
       [&](FixtureTree& t) { t.write("proc/status", withSwap("VmSwap: 0 kB 0")); },
       R"(unexpected number of fields found in "VmSwap: 0 kB 0"; got 4; want 3)"},
      {"missing file", [](FixtureTree& t) { t.remove("proc/status"); },
       "cannot read <status>: No such file or directory"},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    tree_.write("proc/status", kTypicalStatus);
    // The previous row left the grown totals behind. Without this write the new block would take
    // them as its baseline, and its pressure lines would read 0.
    writePressure(1500000, 100000, 10, 20, 30, 40);
    auto block = makeBlock();
    writeGrownPressure();
    row.setUp(tree_);
    EXPECT_EQ(scrape(*block), without(kTypicalBlock, kMemoryFamilies));
    std::string want = "ERROR: metrics: cannot determine memory status: " + row.wantError;
    if (const size_t at = want.find("<status>"); at != std::string::npos) {
      want.replace(at, 8, base::quoted(tree_.path("proc/status")));
    }
    EXPECT_EQ(log_.take(), std::vector<std::string>{want});
  }
}

// An unreadable io file keeps its six lines in the block with the value 0, in contrast to the
// status file, whose lines vanish. The message is logged once per block, so the new block of the
// second row logs it again.
TEST_F(ProcessStatsBlockTest, unreadableIoIsZeroOnEveryScrapeAndLoggedOnce) {
  struct Row {
    const char* name;
    std::function<void(FixtureTree&)> setUp;
    std::string wantReason;
  };
  const std::vector<Row> rows = {
      {"missing file", [](FixtureTree& t) { t.remove("proc/io"); }, "No such file or directory"},
      {"read fails", [](FixtureTree& t) { t.replaceWithDir("proc/io"); },
       "read failed: Is a directory"},
  };
  std::string zeros(kTypicalBlock);
  for (const char* name :
       {"process_io_read_bytes_total", "process_io_written_bytes_total",
        "process_io_read_syscalls_total", "process_io_write_syscalls_total",
        "process_io_storage_read_bytes_total", "process_io_storage_written_bytes_total"}) {
    zeros = withValue(zeros, name, "0");
  }
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    // The previous row ended with the io file removed and the pressure totals grown. Both go back
    // to their start before the next block is made.
    tree_.write("proc/io", kTypicalIo);
    writePressure(1500000, 100000, 10, 20, 30, 40);
    auto block = makeBlock();
    writeGrownPressure();
    row.setUp(tree_);
    for (int i = 0; i < 3; ++i) EXPECT_EQ(scrape(*block), zeros) << "scrape " << i;
    const std::string want =
        "ERROR: metrics: cannot read process_io_* metrics from " +
        base::quoted(tree_.path("proc/io")) +
        ", so these metrics won't be updated until the error is fixed; see "
        "https://man7.org/linux/man-pages/man5/proc_pid_io.5.html ; The error: " +
        row.wantReason;
    EXPECT_EQ(log_.take(), std::vector<std::string>{want});
    // Readable again, then unreadable again: the message stays spent for this block's life.
    tree_.remove("proc/io");
    // The removal above has to come first, because the second row left a directory at this path.
    tree_.write("proc/io", kTypicalIo);
    EXPECT_EQ(scrape(*block), kTypicalBlock);
    tree_.remove("proc/io");
    EXPECT_EQ(scrape(*block), zeros);
    EXPECT_EQ(log_.take(), std::vector<std::string>{});
  }
}

// A readable file with one bad value differs from an unreadable file in two ways: the loss is
// limited to that value, and the message comes on each scrape instead of once.
TEST_F(ProcessStatsBlockTest, badIoValueIsZeroAndLoggedOnEveryScrape) {
  auto block = makeBlock();
  writeGrownPressure();
  std::string io(kTypicalIo);
  // 11 is the length of "rchar: 6976", so the rest of the file stays as it is. The number still
  // stands in front, but the trailing word makes the value invalid, and it becomes 0, not 6976.
  io.replace(io.find("rchar: 6976"), 11, "rchar: 6976 bytes");
  tree_.write("proc/io", io);
  const std::string want = "ERROR: metrics: cannot parse \"rchar: 6976 bytes\" at " +
                           base::quoted(tree_.path("proc/io")) + ": not a decimal number";
  for (int i = 0; i < 2; ++i) {
    EXPECT_EQ(scrape(*block), withValue(kTypicalBlock, "process_io_read_bytes_total", "0"));
    EXPECT_EQ(log_.take(), std::vector<std::string>{want});
  }
}

// If one of the three pressure files fails while the block is made, the block writes no pressure
// lines, even once the files are good again. The constructor logs the reason as one INFO line.
TEST_F(ProcessStatsBlockTest, baselineFailureAtStartUpTurnsPressureOffForGood) {
  struct Row {
    const char* name;
    std::function<void(FixtureTree&)> setUp;
    std::string wantError;  // "<dir>" stands for the control group's directory
  };
  // Each row breaks a single file. A line that is present but lacks its total is an error, unlike
  // a line that is absent altogether, which counts as 0.
  const std::vector<Row> rows = {
      {"cpu.pressure missing", [](FixtureTree& t) { t.remove("cgroup/svc/cpu.pressure"); },
       R"(cannot read "<dir>/cpu.pressure": No such file or directory)"},
      {"io.pressure unreadable", [](FixtureTree& t) { t.replaceWithDir("cgroup/svc/io.pressure"); },
       R"(cannot read "<dir>/io.pressure": read failed: Is a directory)"},
      {"memory.pressure total unparsable",
       [](FixtureTree& t) { t.write("cgroup/svc/memory.pressure", "some total=12x\n"); },
       R"(cannot parse total="12x" at "<dir>/memory.pressure": not an unsigned decimal number)"},
      {"cpu.pressure without total",
       [](FixtureTree& t) { t.write("cgroup/svc/cpu.pressure", "full avg10=1.00\n"); },
       R"(cannot find total from the line "full avg10=1.00" at "<dir>/cpu.pressure")"},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    // The second row leaves a directory here, so the path is cleared before the file is written
    // again.
    tree_.remove("cgroup/svc/io.pressure");
    writePressure(1500000, 100000, 10, 20, 30, 40);
    // The damage comes before makeBlock(), the reverse of the tests of a failing scrape, since
    // here the baseline read has to fail.
    row.setUp(tree_);
    auto block = makeBlock();
    EXPECT_FALSE(block->hasPressureBaseline());
    std::string want =
        "INFO: metrics: disable exposing PSI metrics because of failed init: " + row.wantError;
    want.replace(want.find("<dir>"), 5, tree_.path("cgroup/svc"));
    EXPECT_EQ(log_.take(), std::vector<std::string>{want});
    // Readable files later change nothing.
    tree_.remove("cgroup/svc/io.pressure");
    writeGrownPressure();
    EXPECT_EQ(scrape(*block), without(kTypicalBlock, kPressureFamilies));
    EXPECT_EQ(log_.take(), std::vector<std::string>{});
  }
}

// With no line that has an empty controller field, or no cgroup file at all, the pressure lines
// are left out in silence. An unreadable pressure file at start-up, by contrast, logs its reason.
TEST_F(ProcessStatsBlockTest, noControlGroupMeansNoPressureLinesAndNoMessage) {
  struct Row {
    const char* name;
    std::function<void(FixtureTree&)> setUp;
  };
  const std::vector<Row> rows = {
      {"every line names a controller",
       [](FixtureTree& t) { t.write("proc/cgroup", "4:memory:/svc\n1:cpu:/svc\n"); }},
      {"cgroup file missing", [](FixtureTree& t) { t.remove("proc/cgroup"); }},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    tree_.write("proc/cgroup", "0::/svc\n");
    row.setUp(tree_);
    auto block = makeBlock();
    EXPECT_FALSE(block->hasPressureBaseline());
    tree_.write("proc/cgroup", "0::/svc\n");  // a group appearing later turns nothing on
    writeGrownPressure();
    EXPECT_EQ(scrape(*block), without(kTypicalBlock, kPressureFamilies));
    EXPECT_EQ(log_.take(), std::vector<std::string>{});
  }
}

// An absent "full" line reads as 0 in the baseline and again at the scrape, so its counter is 0 -
// 0 = 0 and neither an error nor a reset is logged.
TEST_F(ProcessStatsBlockTest, missingFullLineCountsAsZero) {
  tree_.write("cgroup/svc/cpu.pressure", "some avg10=0.00 avg60=0.00 avg300=0.00 total=1500000\n");
  auto block = makeBlock();
  writeGrownPressure();
  // writeGrownPressure() has just put a "full" line back, so the file is replaced once more
  // without it. With it the counter would grow from 0 to 350000 microseconds.
  tree_.write("cgroup/svc/cpu.pressure", "some avg10=0.00 avg60=0.00 avg300=0.00 total=4000000\n");
  EXPECT_EQ(scrape(*block),
            withValue(kTypicalBlock, "process_pressure_cpu_stalled_seconds_total", "0"));
  EXPECT_EQ(log_.take(), std::vector<std::string>{});
}

// A total that goes back, or totals from another group, restart the counters at 0 once; they
// then grow with the new totals, and no value wraps to 2^64 microseconds. Each file's first reset
// logs one INFO line, later ones none.
TEST_F(ProcessStatsBlockTest, pressureResetRestartsTheCountersOnce) {
  struct Row {
    const char* name;
    bool grownFirst;                        // scrape the grown totals before the reset
    const char* cgroupLine;                 // "/proc/self/cgroup" from the reset on
    const char* dir;                        // the group's directory in the tree
    PressureTotals totals;                  // the raw totals at the reset
    bool cpuFullLineLost;                   // cpu.pressure has no "full" line from the reset on
    std::vector<std::string> wantAtReset;   // the six values at the reset
    std::vector<std::string> wantMessages;  // "<root>" stands for the tree's root
  };
  const std::string moved = ": its pressure counters restart from 0";
  // In the second row the io totals equal the baseline, so io logs nothing; a message shows both
  // totals even if one alone went back. In the third the counters of one file part ways: "some"
  // goes on to (4500000 - 1500000) / 1000000 = 3 while "full" drops to 0. In the last two the new
  // totals are larger, so the change of directory, not a falling total, causes the restart.
  const std::vector<Row> rows = {
      {"group re-created under its path",
       true,
       "0::/svc\n",
       "cgroup/svc",
       {{1000, 0}, {5, 0}, {7, 0}},
       false,
       {"0", "0", "0", "0", "0", "0"},
       {R"(INFO: metrics: the stall totals in "<root>/cgroup/svc/cpu.pressure" went back )"
        "(some 4000000 to 1000, full 350000 to 0 microseconds)" +
            moved,
        R"(INFO: metrics: the stall totals in "<root>/cgroup/svc/io.pressure" went back )"
        "(some 10 to 5, full 20 to 0 microseconds)" +
            moved,
        R"(INFO: metrics: the stall totals in "<root>/cgroup/svc/memory.pressure" went back )"
        "(some 1000030 to 7, full 45 to 0 microseconds)" +
            moved}},
      {"below the start-up baseline at the first scrape",
       false,
       "0::/svc\n",
       "cgroup/svc",
       {{1000, 100000}, {10, 20}, {30, 0}},
       false,
       {"0", "0", "0", "0", "0", "0"},
       {R"(INFO: metrics: the stall totals in "<root>/cgroup/svc/cpu.pressure" went back )"
        "(some 1500000 to 1000, full 100000 to 100000 microseconds)" +
            moved,
        R"(INFO: metrics: the stall totals in "<root>/cgroup/svc/memory.pressure" went back )"
        "(some 30 to 30, full 40 to 0 microseconds)" +
            moved}},
      {"cpu.pressure loses its full line",
       true,
       "0::/svc\n",
       "cgroup/svc",
       {{4500000, 0}, {10, 20}, {1000030, 45}},
       true,
       {"3", "0", "0", "0", "1", "5e-06"},
       {R"(INFO: metrics: the stall totals in "<root>/cgroup/svc/cpu.pressure" went back )"
        "(some 4000000 to 4500000, full 350000 to 0 microseconds)" +
        moved}},
      {"moved to a sibling group with larger totals",
       true,
       "0::/other\n",
       "cgroup/other",
       {{9000000, 500000}, {100, 200}, {2000000, 50}},
       false,
       {"0", "0", "0", "0", "0", "0"},
       {R"(INFO: metrics: the stall totals now come from "<root>/cgroup/other/cpu.pressure", )"
        R"(another control group than "<root>/cgroup/svc")" +
            moved,
        R"(INFO: metrics: the stall totals now come from "<root>/cgroup/other/io.pressure", )"
        R"(another control group than "<root>/cgroup/svc")" +
            moved,
        R"(INFO: metrics: the stall totals now come from "<root>/cgroup/other/memory.pressure", )"
        R"(another control group than "<root>/cgroup/svc")" +
            moved}},
      {"the root group's totals once /proc/self/cgroup reads 0::/",
       true,
       "0::/\n",
       "cgroup",
       {{50000000, 100}, {1000, 1000}, {1000, 1000}},
       false,
       {"0", "0", "0", "0", "0", "0"},
       {R"(INFO: metrics: the stall totals now come from "<root>/cgroup/cpu.pressure", )"
        R"(another control group than "<root>/cgroup/svc")" +
            moved,
        R"(INFO: metrics: the stall totals now come from "<root>/cgroup/io.pressure", )"
        R"(another control group than "<root>/cgroup/svc")" +
            moved,
        R"(INFO: metrics: the stall totals now come from "<root>/cgroup/memory.pressure", )"
        R"(another control group than "<root>/cgroup/svc")" +
            moved}},
  };
  // Adds the same amount to each total of the row. A plus of 0 gives the reset, 1000000 a second
  // of stall after it, and 0 again makes the totals go back.
  auto writeTotals = [&](const Row& row, uint64_t plus) {
    auto content = [plus](PressurePair pair, bool withFull) {
      std::string text =
          "some avg10=0.00 avg60=0.00 avg300=0.00 total=" + std::to_string(pair.some + plus) + "\n";
      if (withFull) {
        text += "full avg10=0.00 avg60=0.00 avg300=0.00 total=" + std::to_string(pair.full + plus) +
                "\n";
      }
      return text;
    };
    const std::string dir(row.dir);
    tree_.write(dir + "/cpu.pressure", content(row.totals.cpu, !row.cpuFullLineLost));
    tree_.write(dir + "/io.pressure", content(row.totals.io, true));
    tree_.write(dir + "/memory.pressure", content(row.totals.memory, true));
    tree_.write("proc/cgroup", row.cgroupLine);
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    // The previous row may have moved to another group. The block has to start in "/svc" for this
    // row's move to count as one.
    tree_.write("proc/cgroup", "0::/svc\n");
    writePressure(1500000, 100000, 10, 20, 30, 40);
    auto block = makeBlock();
    // After a grown scrape the reset is measured against its totals, 4000000 to 1000 in the first
    // row. Without one the start-up baseline is the last reading, 1500000 to 1000 in the second.
    if (row.grownFirst) {
      writeGrownPressure();
      ASSERT_EQ(scrape(*block), kTypicalBlock);
    }

    writeTotals(row, 0);
    EXPECT_EQ(pressureValues(scrape(*block)), row.wantAtReset);
    std::vector<std::string> want = row.wantMessages;
    for (std::string& message : want) {
      // 7 is the length of "/cgroup", so what remains is the tree's root without a slash at its
      // end.
      const std::string root = tree_.path("cgroup").substr(0, tree_.path("cgroup").size() - 7);
      // Loops because a message about another control group names the root twice, once for the new
      // file and once for the old directory.
      for (size_t at; (at = message.find("<root>")) != std::string::npos;) {
        message.replace(at, 6, root);
      }
    }
    EXPECT_EQ(log_.take(), want);

    // A second of stall on every total: each counter grows by exactly that from its restart.
    writeTotals(row, 1000000);
    std::vector<std::string> grown;
    for (const std::string& value : row.wantAtReset) {
      grown.push_back(floatForm(std::stod(value) + 1));
    }
    // The cpu "full" line is still absent, so its counter, at index 1 in block order, has nothing
    // to add.
    if (row.cpuFullLineLost) grown[1] = "0";
    EXPECT_EQ(pressureValues(scrape(*block)), grown);

    // Back again: every counter restarts, and a file that logged its first reset logs no more
    // (the others log theirs now).
    writeTotals(row, 0);
    // The totals drop by 1000000, also in files that had not reset before, so the six counters
    // read 0. In the third row this takes cpu "some" from 4 to 0.
    EXPECT_EQ(pressureValues(scrape(*block)),
              (std::vector<std::string>{"0", "0", "0", "0", "0", "0"}));
    const std::vector<std::string> later = log_.take();
    for (const char* file : {"/cpu.pressure\"", "/io.pressure\"", "/memory.pressure\""}) {
      const auto names = [file](const std::string& m) { return m.find(file) != m.npos; };
      // A file that logged nothing at the first reset, such as io.pressure in the second row,
      // still has its one message to give and is left out of the check.
      if (std::none_of(want.begin(), want.end(), names)) continue;
      EXPECT_TRUE(std::none_of(later.begin(), later.end(), names)) << file;
    }
  }
}

// A failed read during a scrape drops the six lines from that scrape and logs an ERROR each time,
// but the baseline stays. A failure at start-up would instead turn pressure off for the block's
// life.
TEST_F(ProcessStatsBlockTest, pressureFailureAtAScrapeLeavesOutThatScrapeOnly) {
  auto block = makeBlock();
  ASSERT_TRUE(block->hasPressureBaseline());
  writeGrownPressure();
  const std::string memoryPath = base::quoted(tree_.path("cgroup/svc/memory.pressure"));
  const std::string withoutPressure = without(kTypicalBlock, kPressureFamilies);

  // The memory file alone is bad, yet the cpu and io pressure lines go too: the three files count
  // as one set.
  tree_.write("cgroup/svc/memory.pressure", "some total=abc\nfull total=45\n");
  EXPECT_EQ(scrape(*block), withoutPressure);
  EXPECT_EQ(log_.take(),
            std::vector<std::string>{"ERROR: metrics: cannot expose PSI metrics: cannot parse "
                                     "total=\"abc\" at " +
                                     memoryPath + ": not an unsigned decimal number"});

  tree_.remove("cgroup/svc/memory.pressure");
  EXPECT_EQ(scrape(*block), withoutPressure);
  EXPECT_EQ(log_.take(), std::vector<std::string>{"ERROR: metrics: cannot expose PSI metrics: "
                                                  "cannot read " +
                                                  memoryPath + ": No such file or directory"});

  // The group no longer shows in "/proc/self/cgroup": left out, without a message.
  writeGrownPressure();
  tree_.write("proc/cgroup", "1:cpu:/\n");
  EXPECT_EQ(scrape(*block), withoutPressure);
  EXPECT_EQ(log_.take(), std::vector<std::string>{});

  // The values are again those measured from the start-up baseline, and the log is empty, so none
  // of the skipped scrapes moved the reference or counted as a reset.
  tree_.write("proc/cgroup", "0::/svc\n");
  EXPECT_EQ(scrape(*block), kTypicalBlock);
  EXPECT_EQ(log_.take(), std::vector<std::string>{});
}

// Tests the reader without a block. Its result takes three forms: ok without a value when there is
// no control group, ok with totals, or an error text.
TEST(ProcessStatsReaders, readPressureTotalsGivesAbsentErrorOrTotals) {
  FixtureTree tree;
  const ProcessStatsSources sources = tree.sources();
  // No "/proc/self/cgroup": absent, no error.
  ReadResult<std::optional<PressureTotals>> got = readPressureTotals(sources);
  EXPECT_TRUE(got.ok());
  EXPECT_FALSE(got.value.has_value());

  tree.write("proc/cgroup", "0::/\n");
  EXPECT_EQ(findControlGroupDir(sources), tree.path("cgroup"));
  // A missing line gives 0 for its side of the pair: io becomes {3, 0} and memory {0, 6}.
  tree.write("cgroup/cpu.pressure", "some total=1\nfull total=2\n");
  tree.write("cgroup/io.pressure", "some total=3\n");
  tree.write("cgroup/memory.pressure", "full total=6\n");
  got = readPressureTotals(sources);
  ASSERT_TRUE(got.ok()) << got.error;
  ASSERT_TRUE(got.value.has_value());
  EXPECT_TRUE(got.value->cpu == (PressurePair{1, 2}));
  EXPECT_TRUE(got.value->io == (PressurePair{3, 0}));
  EXPECT_TRUE(got.value->memory == (PressurePair{0, 6}));

  // The first file that fails is the error, though a later one fails too.
  tree.write("cgroup/io.pressure", "some avg10=1.00\n");
  tree.remove("cgroup/memory.pressure");
  got = readPressureTotals(sources);
  EXPECT_EQ(got.error, "cannot find total from the line \"some avg10=1.00\" at " +
                           base::quoted(tree.path("cgroup/io.pressure")));
}

// Reads "/proc/self/stat" and "/proc/self/status" the plain way, to check the block against.
struct OwnView {
  uint64_t minflt = 0;
  uint64_t majflt = 0;
  int64_t threads = 0;
};

OwnView readOwnView() {
  OwnView view;
  std::ifstream statFile("/proc/self/stat");
  std::string stat((std::istreambuf_iterator<char>(statFile)), std::istreambuf_iterator<char>());
  // The command in field 2 may itself hold spaces and parentheses, so the split starts after the
  // last ") ", not the first.
  std::istringstream fields(stat.substr(stat.rfind(") ") + 2));
  std::vector<std::string> values((std::istream_iterator<std::string>(fields)),
                                  std::istream_iterator<std::string>());
  // values[0] is field 3.
  view.minflt = std::stoull(values.at(10 - 3));
  // The list starts at field 3, so field 12 lies at index 9. at() throws if the file has fewer
  // fields.
  view.majflt = std::stoull(values.at(12 - 3));
  std::ifstream status("/proc/self/status");
  for (std::string line; std::getline(status, line);) {
    if (line.starts_with("Threads:")) view.threads = std::stoll(line.substr(8));
  }
  return view;
}

// Works with metadata on or off, as lines that start with "#" are skipped. If a name came twice
// the later value would win, so the map hides duplicates and loses the block's order; names and
// order are checked separately.
std::map<std::string, std::string> valuesOf(std::string_view block) {
  std::map<std::string, std::string> values;
  for (const std::string& line : splitLines(block)) {
    if (line.starts_with("#")) continue;
    values[nameOf(line)] = line.substr(line.find(' ') + 1);
  }
  return values;
}

// The live files give no values known in advance, so most checks use bounds taken from direct
// readings before and after the first scrape. The second scrape follows page faults caused on
// purpose, to see the counter move.
TEST(ProcessStatsReal, figuresMatchWhatTheProcessReadsItself) {
  MetadataSwitchScope metadataOff(false);
  // Two parked threads make the thread count something to get right.
  std::latch release(1);
  std::vector<std::thread> parked;
  for (int i = 0; i < 2; ++i) parked.emplace_back([&release] { release.wait(); });

  const auto clockSeconds = [] {
    return std::chrono::duration_cast<std::chrono::seconds>(
               std::chrono::system_clock::now().time_since_epoch())
        .count();
  };
  const int64_t before = clockSeconds();
  std::unique_ptr<ProcessStatsBlock> block = ProcessStatsBlock::createForProcess({});
  const int64_t after = clockSeconds();
  EXPECT_LE(after - before, 1);
  // The start second must lie between two clock readings taken around the creation, so it is the
  // moment the block was made, not the time the kernel started the process.
  EXPECT_GE(block->processStartSeconds(), before);
  EXPECT_LE(block->processStartSeconds(), after);
  EXPECT_EQ(block->systemPageSize(), ::sysconf(_SC_PAGESIZE));

  const OwnView own = readOwnView();
  base::StringSink first;
  block->write(first);
  const OwnView ownAfter = readOwnView();
  std::map<std::string, std::string> v1 = valuesOf(first.text());

  // The names, in order: the pressure six only where this machine's control group has them.
  std::vector<std::string> names;
  for (const std::string& line : splitLines(first.text())) names.push_back(nameOf(line));
  std::vector<std::string> wantNames;
  for (const auto& [family, type] : kFamilyTypes) wantNames.push_back(family);
  // Without a baseline the last six of the 26 families are absent, which leaves 20.
  if (!block->hasPressureBaseline()) wantNames.resize(20);
  EXPECT_EQ(names, wantNames);

  // The equality check on the next line holds only if the number of threads stayed the same during
  // the scrape, so that is settled first.
  ASSERT_EQ(own.threads, ownAfter.threads) << "a thread started or ended while scraping";
  EXPECT_EQ(std::stoll(v1["process_num_threads"]), own.threads);
  EXPECT_GE(own.threads, 3);
  // Reading the files can cause faults of its own, so an exact match cannot be expected. The count
  // must lie between the two direct readings.
  EXPECT_GE(std::stoull(v1["process_minor_pagefaults_total"]), own.minflt);
  EXPECT_LE(std::stoull(v1["process_minor_pagefaults_total"]), ownAfter.minflt);
  EXPECT_GE(std::stoull(v1["process_major_pagefaults_total"]), own.majflt);
  EXPECT_EQ(std::stoll(v1["process_start_time_seconds"]), block->processStartSeconds());
  EXPECT_GT(std::stoull(v1["process_virtual_memory_bytes"]), 0u);
  const uint64_t resident = std::stoull(v1["process_resident_memory_bytes"]);
  EXPECT_GT(resident, 0u);
  EXPECT_EQ(resident % static_cast<uint64_t>(::sysconf(_SC_PAGESIZE)), 0u);
  EXPECT_GT(std::stoull(v1["process_virtual_memory_peak_bytes"]), 0u);
  EXPECT_NEAR(std::stod(v1["process_cpu_seconds_total"]),
              std::stod(v1["process_cpu_seconds_user_total"]) +
                  std::stod(v1["process_cpu_seconds_system_total"]),
              1e-9);

  // Fresh pages, each touched once, are minor faults the next scrape must count.
  constexpr size_t kPages = 64;
  const size_t page = static_cast<size_t>(::sysconf(_SC_PAGESIZE));
  void* mem =
      ::mmap(nullptr, kPages * page, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
  ASSERT_NE(mem, MAP_FAILED);
  // One written byte per page makes the kernel map it, and volatile keeps the writes from being
  // optimized away. The check below asks for more faults, not for 64 more, since one fault may map
  // several pages.
  for (size_t i = 0; i < kPages; ++i) static_cast<volatile char*>(mem)[i * page] = 1;

  MetadataSwitchScope metadataOn(true);
  base::StringSink second;
  block->write(second);
  ::munmap(mem, kPages * page);
  std::map<std::string, std::string> v2 = valuesOf(second.text());
  EXPECT_GT(std::stoull(v2["process_minor_pagefaults_total"]),
            std::stoull(v1["process_minor_pagefaults_total"]));
  EXPECT_GE(std::stoull(v2["process_major_pagefaults_total"]),
            std::stoull(v1["process_major_pagefaults_total"]));
  EXPECT_GE(std::stod(v2["process_cpu_seconds_total"]), std::stod(v1["process_cpu_seconds_total"]));
  EXPECT_EQ(v2["process_start_time_seconds"], v1["process_start_time_seconds"]);

  // With the switch on, every line follows its own "# HELP" and "# TYPE" pair.
  const std::vector<std::string> lines = splitLines(second.text());
  // The loop relies on this count, as it steps through the lines three at a time, one group for
  // each family.
  ASSERT_EQ(lines.size(), 3 * wantNames.size());
  for (size_t i = 0; i < wantNames.size(); ++i) {
    const std::string& family = wantNames[i];
    SCOPED_TRACE(family);
    EXPECT_EQ(lines[3 * i], "# HELP " + family);
    EXPECT_EQ(lines[3 * i + 1], "# TYPE " + family + " " + kFamilyTypes[i].second);
    EXPECT_EQ(nameOf(lines[3 * i + 2]), family);
  }

  // The parked threads must be let go before the join, which would otherwise wait forever.
  release.count_down();
  for (std::thread& t : parked) t.join();
}

// Goes through the process-wide functions instead of a block of its own. The start second depends
// on when that state was set up, so two scrapes are compared with each other and not with a fixed
// value.
TEST(ProcessStatsReal, processWideBlockKeepsItsStartSecond) {
  MetadataSwitchScope metadataOff(false);
  initProcessStats();
  base::StringSink first;
  writeProcessStatsBlock(first);
  initProcessStats();  // a second call changes nothing
  base::StringSink second;
  writeProcessStatsBlock(second);
  const std::map<std::string, std::string> v1 = valuesOf(first.text());
  const std::map<std::string, std::string> v2 = valuesOf(second.text());
  ASSERT_TRUE(v1.contains("process_start_time_seconds")) << first.text();
  EXPECT_EQ(v1.at("process_start_time_seconds"), v2.at("process_start_time_seconds"));
  // 20 is the count without the six pressure lines, which depend on the machine's control group.
  EXPECT_GE(v1.size(), 20u);
}

}  // namespace
}  // namespace metrics
