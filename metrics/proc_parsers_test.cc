/*
 * Pins the kernel-file parsers with literal content; no file is opened. Tables of rows give the
 * content and the expected record or the exact error text, and SCOPED_TRACE names the row that
 * fails. Stat lines, and some of the status and I/O contents, are made from a typical text by
 * swapping fields or lines (withFields, replaceLine), so that a row shows just what it changes.
 * The typical texts and the records expected from them are written separately and have to be
 * changed together.
 */
#include "metrics/proc_parsers.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "base/quote.h"
#include "metrics/process_block_test_util.h"

namespace metrics {
namespace {

using testing::kTypicalIo;

// Only echoed in error texts, so the tests do not depend on the platform having such a file.
constexpr std::string_view kStatPath = "/proc/self/stat";

// Fields 3 to 24 of a typical stat line, then the fields after 24 that the parser ignores.
constexpr std::string_view kStatValues =
    "S 1 4242 4242 0 -1 4194560 2170 5 3 0 1 9 0 0 20 0 5 0 2749510 626003968 100";
// Begins with the space that ends field 24. It holds no ") ", so the last one in a line built from
// it is still the one behind the command name.
constexpr std::string_view kStatTail =
    " 18446744073709551615 1 1 0 0 0 0 0 0 0 0 0 0 17 3 0 0 0 0 0\n";

// Spells out kStatValues field by field. Neighbours with different numbers, such as 2170, 5, 3 and
// 0 for fields 10 to 13, make a mix-up between them show.
StatRecord typicalRecord() {
  StatRecord r;
  r.state = 'S';
  r.ppid = 1;
  r.pgrp = 4242;
  r.session = 4242;
  r.ttyNr = 0;
  r.tpgid = -1;
  r.flags = 4194560;
  r.minflt = 2170;
  r.cminflt = 5;
  r.majflt = 3;
  r.cmajflt = 0;
  r.utime = 1;
  r.stime = 9;
  r.cutime = 0;
  r.cstime = 0;
  r.priority = 20;
  r.nice = 0;
  r.numThreads = 5;
  r.itrealvalue = 0;
  r.starttime = 2749510;
  r.vsize = 626003968;
  r.rss = 100;
  return r;
}

// The caller passes the parentheses as part of `command`, which lets a row use odd names such as
// "(a) b) (c)". The space added behind it completes the ") " that the parser looks for.
std::string statLine(std::string_view command, std::string_view values,
                     std::string_view tail = kStatTail) {
  return "4242 " + std::string(command) + " " + std::string(values) + std::string(tail);
}

// kStatValues with the values of some fields (numbered 3..24) replaced.
std::string withFields(std::initializer_list<std::pair<int, std::string_view>> changes) {
  // Changes are made one after another on the same copy, and each one looks up its field afresh,
  // so an earlier value of another length does no harm. A value that itself holds a space would
  // shift the fields behind it.
  std::string values(kStatValues);
  for (const auto& [number, value] : changes) {
    size_t start = 0;
    // Steps over number - 3 spaces. Field 3 starts at 0; for field 5 the start goes from 0 to 2
    // and then to 4, where the first "4242" stands. Numbers past 24 must not be passed: find would
    // give npos, and adding 1 wraps the start back to 0.
    for (int f = 3; f < number; ++f) start = values.find(' ', start) + 1;
    const size_t end = values.find(' ', start);
    // The last field has no space behind it, so for field 24 the replacement runs to the end of
    // the string.
    values.replace(start, end == std::string::npos ? std::string::npos : end - start, value);
  }
  return values;
}

std::string withField(int number, std::string_view value) {
  return withFields({{number, value}});
}

TEST(ProcStatParse, acceptsWellFormedLines) {
  struct Row {
    const char* name;
    std::string content;
    StatRecord want;
  };
  // Takes the edges of both 64-bit types, with one signed field at each end of its range and an
  // unsigned one at its maximum.
  StatRecord extremes = typicalRecord();
  extremes.ppid = INT64_MIN;
  extremes.tpgid = 5;
  extremes.minflt = UINT64_MAX;
  extremes.rss = INT64_MAX;
  // In the row with several spaces, the first double space comes after the state: the state is the
  // one character right behind ") ", so a further space there would itself be taken as the state.
  const std::vector<Row> rows = {
      {"typical", statLine("(svc)", kStatValues), typicalRecord()},
      {"command name holding \") \"", statLine("(a) b) (c)", kStatValues), typicalRecord()},
      {"empty command name", statLine("()", kStatValues), typicalRecord()},
      {"several spaces between fields",
       "4242 (svc) S  1   4242 4242 0 -1 4194560 2170 5 3 0 1 9 0 0 20 0 5 0 2749510 626003968 "
       "100\n",
       typicalRecord()},
      {"nothing after field 24", statLine("(svc)", kStatValues, ""), typicalRecord()},
      {"newline right after field 24", statLine("(svc)", kStatValues, "\n"), typicalRecord()},
      {"range edges and a '+' on a signed field",
       statLine("(svc)", withFields({{4, "-9223372036854775808"},
                                     {8, "+5"},
                                     {10, "18446744073709551615"},
                                     {24, "9223372036854775807"}})),
       extremes},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    const ReadResult<StatRecord> got = parseProcStat(row.content, kStatPath);
    // Stops at a failed parse, as its default record would only add a second, less telling
    // failure.
    ASSERT_TRUE(got.ok()) << got.error;
    EXPECT_TRUE(got.value == row.want);
  }
}

TEST(ProcStatParse, rejectsBadValueTextWithItsReason) {
  struct Row {
    const char* name;
    std::string content;
    std::string wantReason;
  };
  // Cutting kStatValues at its last space removes " 100", which is field 24. In the tab row both
  // numbers form one token, so field 5 is malformed. In the row with a newline inside the values,
  // field 15 still reads as 9, and the line feed then ends the fields, so the reason names field
  // 16. The longer state "SS" puts a letter where the space before field 4 is needed.
  const std::vector<Row> rows = {
      {"values stop after field 23",
       statLine("(svc)", kStatValues.substr(0, kStatValues.rfind(' ')), "\n"),
       "field 24 (rss) is missing"},
      {"values stop after field 23 without a newline",
       statLine("(svc)", kStatValues.substr(0, kStatValues.rfind(' ')), ""),
       "field 24 (rss) is missing"},
      {"spaces but no field 24",
       statLine("(svc)", kStatValues.substr(0, kStatValues.rfind(' ')), "   \n"),
       "field 24 (rss) is missing"},
      {"nothing after the command", "4242 (svc) ", "field 3 (state) is missing"},
      {"state only", "4242 (svc) S\n", "field 4 (ppid) is missing"},
      {"state longer than one character", statLine("(svc)", "S" + std::string(kStatValues)),
       "field 4 (ppid) is not preceded by a space"},
      {"unsigned field out of range", statLine("(svc)", withField(10, "18446744073709551616")),
       R"(field 10 (minflt) is "18446744073709551616": out of the unsigned 64-bit range)"},
      {"signed field above its range", statLine("(svc)", withField(4, "9223372036854775808")),
       R"(field 4 (ppid) is "9223372036854775808": out of the signed 64-bit range)"},
      {"signed field below its range", statLine("(svc)", withField(24, "-9223372036854775809")),
       R"(field 24 (rss) is "-9223372036854775809": out of the signed 64-bit range)"},
      {"'+' on an unsigned field", statLine("(svc)", withField(14, "+1")),
       R"(field 14 (utime) is "+1": not an unsigned decimal number)"},
      {"'-' on an unsigned field", statLine("(svc)", withField(9, "-1")),
       R"(field 9 (flags) is "-1": not an unsigned decimal number)"},
      {"a bare sign", statLine("(svc)", withField(19, "-")),
       R"(field 19 (nice) is "-": no digits where a number is expected)"},
      {"letters after digits", statLine("(svc)", withField(12, "3x")),
       R"(field 12 (majflt) is "3x": not an unsigned decimal number)"},
      {"a tab between fields", statLine("(svc)", withField(5, "4242\t4242")),
       R"(field 5 (pgrp) is "4242\t4242": not a decimal number)"},
      {"a newline inside the values", statLine("(svc)", withField(15, "9\n0")),
       "field 16 (cutime) is missing"},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    const ReadResult<StatRecord> got = parseProcStat(row.content, kStatPath);
    // The value text is everything after the last ") ".
    const std::string values = row.content.substr(row.content.rfind(") ") + 2);
    // The message quotes all the text behind the command, including the ignored tail and its line
    // feed, so the expected text is built from the row and not written out.
    EXPECT_EQ(got.error, "cannot parse " + base::quoted(values) + " read from " +
                             std::string(kStatPath) + ": " + row.wantReason);
    EXPECT_TRUE(got.value == StatRecord{}) << "a failed parse reports no values";
  }
}

TEST(ProcStatParse, needsAClosingParenthesisAndSpace) {
  // None of these holds a ")" followed by a space: two have no space behind it, and the others
  // have no parenthesis at all.
  for (std::string_view content : {"", "4242 svc S 1 2 3\n", "4242 (svc)S 1 2 3\n", "(svc)"}) {
    SCOPED_TRACE(content);
    EXPECT_EQ(parseProcStat(content, kStatPath).error, "cannot find command in parentheses in " +
                                                           base::quoted(content) + " read from " +
                                                           std::string(kStatPath));
  }
}

// The five kept lines have different numbers (1000, 2000, 300, 400 and 5), so a value stored under
// the wrong key shows. "Groups:" has far more than three fields and passes only because lines
// without the "Vm" or "Rss" start are not checked.
constexpr std::string_view kStatus =
    "Name:\tservice\n"
    "Umask:\t0022\n"
    "State:\tS (sleeping)\n"
    "Tgid:\t4242\n"
    "FDSize:\t64\n"
    "Groups:\t0 1 2 3 4 6 10 11 20 26 27\n"
    "VmPeak:\t    1000 kB\n"
    "VmSize:\t  611332 kB\n"
    "VmLck:\t       0 kB\n"
    "VmPin:\t       0 kB\n"
    "VmHWM:\t    2000 kB\n"
    "VmRSS:\t    8848 kB\n"
    "RssAnon:\t     300 kB\n"
    "RssFile:\t     400 kB\n"
    "RssShmem:\t       5 kB\n"
    "VmData:\t   74068 kB\n"
    "VmStk:\t     132 kB\n"
    "VmExe:\t    1260 kB\n"
    "VmLib:\t    4852 kB\n"
    "VmPTE:\t     128 kB\n"
    "VmSwap:\t       0 kB\n"
    "HugetlbPages:\t       0 kB\n"
    "Threads:\t5\n"
    "SigQ:\t0/63419\n"
    "Cpus_allowed_list:\t0-15\n";

// Replaces from the first place where `key` is found up to the line feed, which stays, so `line`
// is given without one. The key must be present: otherwise `start` is npos and
// std::string::replace throws std::out_of_range.
std::string replaceLine(std::string_view content, std::string_view key, std::string_view line) {
  std::string out(content);
  const size_t start = out.find(key);
  const size_t end = out.find('\n', start);
  out.replace(start, end - start, line);
  return out;
}

TEST(ProcMemoryStatusParse, keepsTheFiveKeysInBytes) {
  struct Row {
    const char* name;
    std::string content;
    MemoryStatus want;
  };
  // The numbers of kStatus times 1024, in member order: 1000 kB is 1024000, 2000 kB is 2048000,
  // 300 kB is 307200, 400 kB is 409600 and 5 kB is 5120.
  const MemoryStatus typical{1024000, 2048000, 307200, 409600, 5120};
  MemoryStatus noShmem = typical;
  noShmem.residentSharedBytes = 0;
  // In the wrap row, 18014398509481984 is 2^54, so times 1024 it is 2^64 and becomes 0; one more
  // kB leaves 1024. The digits themselves fit 64 bits, so neither line is an error.
  const std::vector<Row> rows = {
      {"the VmPeak example", "VmPeak:\t    1000 kB\n", {1024000, 0, 0, 0, 0}},
      {"typical", std::string(kStatus), typical},
      {"no RssShmem line", replaceLine(kStatus, "RssShmem:", "Threads:\t5"), noShmem},
      {"no line feed at the end", "VmHWM: 2 kB", {0, 2048, 0, 0, 0}},
      {"a later line replaces an earlier one", "VmPeak: 1 kB\nVmPeak: 2 kB\n", {2048, 0, 0, 0, 0}},
      {"other lines are not validated", "Name:\ta b c d\nThreads: x\nvmPeak: 1 2 3 4\n", {}},
      {"a line is not trimmed before the test", " VmPeak: not a number\n", {}},
      {"bytes wrap modulo 2^64",
       "RssAnon: 18014398509481984 kB\nRssFile: 18014398509481985 kB\n",
       {0, 0, 0, 1024, 0}},
      {"empty", "", {}},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    const ReadResult<MemoryStatus> got = parseMemoryStatus(row.content);
    ASSERT_TRUE(got.ok()) << got.error;
    EXPECT_TRUE(got.value == row.want);
  }
}

TEST(ProcMemoryStatusParse, rejectsTheFirstBadVmOrRssLine) {
  struct Row {
    const char* name;
    std::string content;
    std::string wantError;
  };
  // VmSwap is not one of the kept keys, yet a bad VmSwap line fails the whole parse. In kStatus it
  // stands behind all five kept lines, so those rows also show that values already read are
  // cleared. Where a line has two faults, the expected text fixes the order of the checks: count,
  // then number, then unit.
  const std::vector<Row> rows = {
      {"VmSwap with another unit", replaceLine(kStatus, "VmSwap:", "VmSwap:\t       0 MB"),
       R"(expecting kB value in "VmSwap:\t       0 MB"; got "MB")"},
      {"VmSwap with two fields", replaceLine(kStatus, "VmSwap:", "VmSwap:\t0"),
       R"(unexpected number of fields found in "VmSwap:\t0"; got 2; want 3)"},
      {"VmSwap with four fields", replaceLine(kStatus, "VmSwap:", "VmSwap:\t0 kB more"),
       R"(unexpected number of fields found in "VmSwap:\t0 kB more"; got 4; want 3)"},
      {"a key alone", "RssAnon:\n",
       R"(unexpected number of fields found in "RssAnon:"; got 1; want 3)"},
      {"a number with letters", "VmSize: 12a kB\n",
       R"(cannot parse number from "VmSize: 12a kB": not an unsigned decimal number)"},
      {"a signed number", "VmSize: +12 kB\n",
       R"(cannot parse number from "VmSize: +12 kB": not an unsigned decimal number)"},
      {"a number out of range", "VmSize: 18446744073709551616 kB\n",
       R"(cannot parse number from "VmSize: 18446744073709551616 kB": out of the unsigned 64-bit range)"},
      {"the field count is tested before the number", "VmSize: x\n",
       R"(unexpected number of fields found in "VmSize: x"; got 2; want 3)"},
      {"the number is tested before the unit", "VmSize: x MB\n",
       R"(cannot parse number from "VmSize: x MB": not an unsigned decimal number)"},
      {"the first bad line wins", "VmSize: 1 MB\nVmPeak: 1\n",
       R"(expecting kB value in "VmSize: 1 MB"; got "MB")"},
      {"binary bytes are quoted", std::string("VmX:\x01\xff kB\n"),
       R"(unexpected number of fields found in "VmX:\x01\xff kB"; got 2; want 3)"},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    const ReadResult<MemoryStatus> got = parseMemoryStatus(row.content);
    EXPECT_EQ(got.error, row.wantError);
    // Holds for every row, including those where good lines came before the bad one.
    EXPECT_TRUE(got.value == MemoryStatus{}) << "a failed parse reports no values";
  }
}

TEST(ProcIoParse, setsTheSixValuesAndReportsBadOnes) {
  struct Row {
    const char* name;
    std::string content;
    IoCounters want;
    std::vector<std::string> wantErrors;  // one line of the error each
  };
  constexpr IoCounters typical{6976, 12, 10, 2, 4096, 8192};
  // Only the bad value drops to 0; the other five must survive the error, unlike in the stat and
  // status parsers.
  IoCounters noRchar = typical;
  noRchar.readChars = 0;
  // A key takes exactly one space with it, so "wchar:  5" leaves " 5", which is no number. "syscr:
  // " loses its space to the trimming and then matches no key, hence no error. In the row with the
  // bad later line, the 1 read first is overwritten with 0 and not kept.
  const std::vector<Row> rows = {
      {"typical, with cancelled_write_bytes", std::string(kTypicalIo), typical, {}},
      {"cancelled_write_bytes alone sets nothing", "cancelled_write_bytes: 5\n", {}, {}},
      {"a value with a trailing word",
       replaceLine(kTypicalIo, "rchar:", "rchar: 6976 bytes"),
       noRchar,
       {R"(cannot parse "rchar: 6976 bytes" at "/proc/self/io": not a decimal number)"}},
      {"an extra space before the value",
       "wchar:  5\n",
       {},
       {R"(cannot parse "wchar:  5" at "/proc/self/io": not a decimal number)"}},
      {"trimming takes the space of an empty value's key",
       "syscr: \nsyscw: 4\n",
       {0, 0, 0, 4, 0, 0},
       {}},
      {"a value out of range",
       "read_bytes: 9223372036854775808\n",
       {},
       {R"(cannot parse "read_bytes: 9223372036854775808" at "/proc/self/io": )"
        "out of the signed 64-bit range"}},
      {"lines are trimmed", "  syscr: 5 \t\r\n\tsyscw: -3\n", {0, 0, 5, -3, 0, 0}, {}},
      {"a later line replaces an earlier one", "rchar: 1\nrchar: 2\n", {2, 0, 0, 0, 0, 0}, {}},
      {"a bad later line makes the value 0",
       "write_bytes: 1\nwrite_bytes: x\n",
       {},
       {R"(cannot parse "write_bytes: x" at "/proc/self/io": not a decimal number)"}},
      {"a key without its space is ignored", "rchar:5\n", {}, {}},
      {"one message per bad value",
       "rchar: a\nwchar: b\n",
       {},
       {R"(cannot parse "rchar: a" at "/proc/self/io": not a decimal number)",
        R"(cannot parse "wchar: b" at "/proc/self/io": not a decimal number)"}},
      {"empty", "", {}, {}},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    const ReadResult<IoCounters> got = parseIo(row.content, "/proc/self/io");
    // Checked on failing rows as well, because the values that did parse are part of what parseIo
    // promises.
    EXPECT_TRUE(got.value == row.want);
    std::string wantError;
    // Joins the reasons as parseIo does, with a line feed between two of them and none at the end.
    // A row without errors gives an empty text, so the comparison below also covers success.
    for (const std::string& line : row.wantErrors) {
      if (!wantError.empty()) wantError += '\n';
      wantError += line;
    }
    EXPECT_EQ(got.error, wantError);
  }
}

TEST(ProcPressureParse, readsSomeAndFullTotals) {
  struct Row {
    const char* name;
    std::string content;
    PressurePair want;
    std::string wantError;
  };
  constexpr std::string_view kPath = "/sys/fs/cgroup/svc/cpu.pressure";
  // "sometotal=1" lacks the space behind "some" and "partial" is another word, so both lines are
  // skipped and the bad total "x" goes unreported. In the row with two totals the text is cut at
  // the first "total=", which leaves "1 total=2" as the number.
  const std::vector<Row> rows = {
      {"typical",
       "some avg10=0.00 avg60=0.00 avg300=0.00 total=1500000\n"
       "full avg10=0.00 avg60=0.00 avg300=0.00 total=250000\n",
       {1500000, 250000},
       ""},
      {"no full line", "some avg10=0.12 avg60=0.05 avg300=0.01 total=42\n", {42, 0}, ""},
      {"lines are trimmed", "  full total=7 \t\n", {0, 7}, ""},
      {"other lines are ignored", "partial total=x\nsometotal=1\n\n", {}, ""},
      {"a later line replaces an earlier one", "some total=1\nsome total=2\n", {2, 0}, ""},
      {"no total",
       "some avg10=0.00 avg60=0.00\n",
       {},
       R"(cannot find total from the line "some avg10=0.00 avg60=0.00" at )"
       R"("/sys/fs/cgroup/svc/cpu.pressure")"},
      {"an unparsable total",
       "some avg10=0.00 total=12x\n",
       {},
       R"(cannot parse total="12x" at "/sys/fs/cgroup/svc/cpu.pressure": )"
       "not an unsigned decimal number"},
      {"an empty total",
       "full total=\n",
       {},
       R"(cannot parse total="" at "/sys/fs/cgroup/svc/cpu.pressure": )"
       "empty text where a number is expected"},
      {"a total out of range",
       "full total=18446744073709551616\n",
       {},
       R"(cannot parse total="18446744073709551616" at "/sys/fs/cgroup/svc/cpu.pressure": )"
       "out of the unsigned 64-bit range"},
      {"the first total= splits the line",
       "some total=1 total=2\n",
       {},
       R"(cannot parse total="1 total=2" at "/sys/fs/cgroup/svc/cpu.pressure": )"
       "not an unsigned decimal number"},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    const ReadResult<PressurePair> got = parsePressureFile(row.content, kPath);
    EXPECT_EQ(got.error, row.wantError);
    // EXPECT_TRUE by itself reports only that the comparison was false, so both totals are added
    // to the message.
    EXPECT_TRUE(got.value == row.want) << got.value.some << " " << got.value.full;
  }
}

TEST(ProcControlGroupDir, joinsTheTextAfterTheFirstDoubleColon) {
  struct Row {
    const char* content;
    const char* want;
  };
  // "4:memory:/x" has only single colons, so the search passes over it and finds the "::" of the
  // next line; content with no such line gives an empty result. For "0::/" the root is joined with
  // "/", and the slash is then removed again.
  const Row rows[] = {
      {"0::/\n", "/sys/fs/cgroup"},
      {"0::/a/b\n", "/sys/fs/cgroup/a/b"},
      {"0::/a/b/\n", "/sys/fs/cgroup/a/b"},
      {"4:memory:/x\n1:cpu:/\n", ""},
      {"4:memory:/x\n0::/svc\n", "/sys/fs/cgroup/svc"},
      {"0:: \t/svc \n", "/sys/fs/cgroup/svc"},
      {"", ""},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.content);
    EXPECT_EQ(controlGroupDirFromContent(row.content, "/sys/fs/cgroup"), row.want);
  }
}

TEST(ProcNumberParse, acceptsExactlyTheDecimalsOfTheRange) {
  struct Row {
    const char* text;
    bool unsignedOk;
    uint64_t unsignedValue;
    bool signedOk;
    int64_t signedValue;
  };
  // Both parsers see the same text, so a row shows where they part. 9223372036854775808 fits the
  // unsigned type but is one too many for the signed one, while with a '-' it is exactly
  // INT64_MIN. A '+' or '-' is refused by the unsigned parser even before 0 or 1. White space at
  // either end is an error, as trimming is left to the caller.
  const Row rows[] = {
      {"0", true, 0, true, 0},
      {"007", true, 7, true, 7},
      {"18446744073709551615", true, UINT64_MAX, false, 0},
      {"18446744073709551616", false, 0, false, 0},
      {"99999999999999999999999", false, 0, false, 0},
      {"9223372036854775807", true, 9223372036854775807u, true, INT64_MAX},
      {"9223372036854775808", true, 9223372036854775808u, false, 0},
      {"-9223372036854775808", false, 0, true, INT64_MIN},
      {"-9223372036854775809", false, 0, false, 0},
      {"+1", false, 0, true, 1},
      {"-0", false, 0, true, 0},
      {"", false, 0, false, 0},
      {"-", false, 0, false, 0},
      {"+-1", false, 0, false, 0},
      {" 1", false, 0, false, 0},
      {"1 ", false, 0, false, 0},
      {"1e3", false, 0, false, 0},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.text);
    const ReadResult<uint64_t> u = parseUnsignedDecimal(row.text);
    EXPECT_EQ(u.ok(), row.unsignedOk) << u.error;
    // Also checked for refused texts, where the value must be 0 and not the digits read before the
    // fault.
    EXPECT_EQ(u.value, row.unsignedValue);
    const ReadResult<int64_t> s = parseSignedDecimal(row.text);
    EXPECT_EQ(s.ok(), row.signedOk) << s.error;
    EXPECT_EQ(s.value, row.signedValue);
  }
}

}  // namespace
}  // namespace metrics
