#pragma once

// Pure parsers of the kernel files the process statistics block reads: "/proc/self/stat",
// "/proc/self/status", "/proc/self/io", "/proc/self/cgroup" and a control group's "*.pressure"
// files. They take the file's content (and, where a message names it, the path it was read from)
// and never touch the file system, so every rule can be tested with a literal string and fuzzed.
//
// The parsers accept any bytes: truncated, empty, binary or hostile content gives an error text or
// a 0, never a crash or an exception other than std::bad_alloc. Error texts are built only on
// failure; a successful parse allocates nothing.
//
// All functions are pure and safe from any thread.

#include <cstdint>
#include <string>
#include <string_view>

namespace metrics {

// What every parser here returns: a value, or the text of why it could not be had. `error` is
// never empty on failure, and `value` is then left at its default unless the parser says
// otherwise. Error texts are whole sentences for a log line, without its level and subsystem
// words (see metrics/messages.h), and never hold a line feed but between the reasons of a parser
// that reports more than one.
template <typename T>
struct ReadResult {
  T value{};
  std::string error;

  [[nodiscard]] bool ok() const { return error.empty(); }
};

// Values 3 to 24 of "/proc/self/stat", numbered as proc(5) numbers them (1 is the process ID,
// 2 the command name in parentheses).
struct StatRecord {
  char state = 0;           // 3
  int64_t ppid = 0;         // 4
  int64_t pgrp = 0;         // 5
  int64_t session = 0;      // 6
  int64_t ttyNr = 0;        // 7
  int64_t tpgid = 0;        // 8
  uint64_t flags = 0;       // 9
  uint64_t minflt = 0;      // 10
  uint64_t cminflt = 0;     // 11
  uint64_t majflt = 0;      // 12
  uint64_t cmajflt = 0;     // 13
  uint64_t utime = 0;       // 14, clock ticks
  uint64_t stime = 0;       // 15, clock ticks
  int64_t cutime = 0;       // 16
  int64_t cstime = 0;       // 17
  int64_t priority = 0;     // 18
  int64_t nice = 0;         // 19
  int64_t numThreads = 0;   // 20
  int64_t itrealvalue = 0;  // 21
  uint64_t starttime = 0;   // 22
  uint64_t vsize = 0;       // 23, bytes
  int64_t rss = 0;          // 24, pages

  bool operator==(const StatRecord&) const = default;
};

// The numbers of "/proc/self/stat" that follow the state: fields 4 to 24.
inline constexpr int kStatFirstNumberField = 4;
inline constexpr int kStatNumberFields = 21;

// Parses the content of "/proc/self/stat", read from `path` (named in error texts only). The
// command name ends at the last ") ", since the name may itself hold ") ". After it come one
// character and 21 decimal integers, each preceded by one or more spaces; a signed field takes an
// optional '+' or '-', an unsigned field digits only, and each must fit its 64-bit type. Whatever
// follows field 24 is ignored. Errors: "cannot find command in parentheses in <content quoted>
// read from <path>" when there is no ") "; "cannot parse <the text after the last ') ' quoted>
// read from <path>: <reason>" when the values do not parse, the reason naming the first bad
// field, such as "field 24 (rss) is missing".
[[nodiscard]] ReadResult<StatRecord> parseProcStat(std::string_view content, std::string_view path);

// Byte counts from "/proc/self/status" ("VmPeak:  1000 kB" gives 1024000); 0 until seen.
struct MemoryStatus {
  uint64_t virtualPeakBytes = 0;     // "VmPeak:"
  uint64_t residentPeakBytes = 0;    // "VmHWM:"
  uint64_t residentAnonBytes = 0;    // "RssAnon:"
  uint64_t residentFileBytes = 0;    // "RssFile:"
  uint64_t residentSharedBytes = 0;  // "RssShmem:"

  bool operator==(const MemoryStatus&) const = default;
};

// Parses the content of "/proc/self/status". Every line that starts with "Vm" or "Rss" must be
// "<key> <unsigned number> kB" (fields split at runs of ASCII white space); the first one that is
// not ends the parse with its error text. The five kept keys take number * 1024 (modulo 2^64); a
// later line with the same key replaces an earlier one.
[[nodiscard]] ReadResult<MemoryStatus> parseMemoryStatus(std::string_view content);

// The six values of "/proc/self/io" the block reports, as the kernel's signed numbers; 0 until
// seen.
struct IoCounters {
  int64_t readChars = 0;            // "rchar: "
  int64_t writtenChars = 0;         // "wchar: "
  int64_t readSyscalls = 0;         // "syscr: "
  int64_t writeSyscalls = 0;        // "syscw: "
  int64_t storageReadBytes = 0;     // "read_bytes: "
  int64_t storageWrittenBytes = 0;  // "write_bytes: "

  bool operator==(const IoCounters&) const = default;
};

// Parses the content of "/proc/self/io", read from `path` (named in error texts only). Each line
// is trimmed; its start picks the value it sets; the rest must be exactly a signed decimal number.
// Lines of other keys (cancelled_write_bytes) are ignored; a later line of a key replaces an
// earlier one. A value that does not parse is 0 and adds one line to `error`, in line order:
// "cannot parse <line> at <path>: <reason>" with the line and path quoted. Unlike the other
// parsers, `value` holds every value that did parse also on failure.
[[nodiscard]] ReadResult<IoCounters> parseIo(std::string_view content, std::string_view path);

// Cumulative stall microseconds of one pressure file.
struct PressurePair {
  uint64_t some = 0;
  uint64_t full = 0;

  bool operator==(const PressurePair&) const = default;
};

// Parses the content of a pressure file read from `path` (named in error texts only):
//   "some avg10=0.00 avg60=0.00 avg300=0.00 total=1234"
//   "full avg10=0.00 avg60=0.00 avg300=0.00 total=567"
// Trimmed lines starting with "some " or "full " must end in "total=<unsigned number>"; other
// lines are ignored. A total without a line stays 0; a later line replaces an earlier one.
[[nodiscard]] ReadResult<PressurePair> parsePressureFile(std::string_view content,
                                                         std::string_view path);

// The control group's directory from the content of "/proc/self/cgroup": `cgroupRoot` joined with
// the trimmed text after the content's first "::", less one trailing '/'. "0::/\n" gives
// `cgroupRoot` itself, "0::/a/b\n" gives `cgroupRoot` + "/a/b". Empty when there is no "::".
[[nodiscard]] std::string controlGroupDirFromContent(std::string_view content,
                                                     std::string_view cgroupRoot);

// Number parsing shared by the parsers: the whole text must be the number, else the error says
// why ("not an unsigned decimal number", "out of the unsigned 64-bit range", ...).
[[nodiscard]] ReadResult<uint64_t> parseUnsignedDecimal(std::string_view text);
// As parseUnsignedDecimal, with one optional leading '+' or '-'.
[[nodiscard]] ReadResult<int64_t> parseSignedDecimal(std::string_view text);

// The ASCII white space the parsers split and trim at: space, \t, \n, \v, \f, \r.
[[nodiscard]] std::string_view trimSpace(std::string_view text);

}  // namespace metrics
