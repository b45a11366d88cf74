/*
 * Turns the text of kernel files into plain records, either from one line of space-separated
 * values (parseProcStat) or line by line through forEachLine. Numeric tokens are cut out as views
 * and go through parseUnsignedDecimal or parseSignedDecimal, whose error text, empty on success,
 * becomes the tail of a longer message. The line callbacks share the result with their parser by
 * reference. forEachLine cannot be stopped early, so parseMemoryStatus and parsePressureFile also
 * share a `failed` flag that makes the callback pass over the remaining lines, and they clear the
 * half-filled values at the end.
 */
#include "metrics/proc_parsers.h"

#include <limits>

#include "base/quote.h"
#include "metrics/number_form.h"

namespace metrics {
namespace {

// "/proc/self/status" counts memory in kB, which the kernel means as KiB.
constexpr uint64_t kBytesPerKibibyte = 1024;

// Written out instead of calling std::isspace, whose answer depends on the C locale and which is
// undefined for negative char values other than EOF, such as bytes above 0x7f where char is
// signed.
bool isSpace(char c) {
  return c == ' ' || c == '\t' || c == '\n' || c == '\v' || c == '\f' || c == '\r';
}

// Calls fn(line) for each piece of `content` between line feeds, the last piece included (an
// empty one after a final line feed too; no parser takes an empty line).
template <typename Fn>
void forEachLine(std::string_view content, Fn&& fn) {
  // Each round removes at least the line feed it found, so the loop ends. "a\nb" gives fn("a") and
  // then fn("b") through the branch without a line feed.
  while (true) {
    const size_t end = content.find('\n');
    if (end == std::string_view::npos) {
      fn(content);
      return;
    }
    fn(content.substr(0, end));
    content.remove_prefix(end + 1);
  }
}

// Fields 4 to 24 of the stat line: name and signedness, as proc(5) gives them.
struct StatField {
  const char* name;
  // Picks the number parser for the field. It has to agree with the type of the StatRecord member
  // that parseProcStat fills from the same field.
  bool isSigned;
};
// Entry f describes field f + 4, so the order must stay that of the stat line: entry 0 is field 4
// (ppid), entry 20 is field 24 (rss).
constexpr StatField kStatFields[kStatNumberFields] = {
    {"ppid", true},        {"pgrp", true},        {"session", true},    {"tty_nr", true},
    {"tpgid", true},       {"flags", false},      {"minflt", false},    {"cminflt", false},
    {"majflt", false},     {"cmajflt", false},    {"utime", false},     {"stime", false},
    {"cutime", true},      {"cstime", true},      {"priority", true},   {"nice", true},
    {"num_threads", true}, {"itrealvalue", true}, {"starttime", false}, {"vsize", false},
    {"rss", true},
};

// fieldReason(24, "rss", "is missing") gives "field 24 (rss) is missing". The number comes from
// the loop over the table and is never negative, so the cast keeps its value.
std::string fieldReason(int number, const char* name, std::string_view what) {
  std::string reason = "field ";
  appendUnsigned(reason, static_cast<uint64_t>(number));
  reason += " (";
  reason += name;
  reason += ") ";
  reason += what;
  return reason;
}

// Parses fields 4 to 24 from `text`, which starts right behind field 3. Returns an empty string on
// success, else the reason. `raw` receives each value's 64-bit pattern.
std::string parseStatNumbers(std::string_view text, uint64_t (&raw)[kStatNumberFields]) {
  size_t i = 0;
  for (int f = 0; f < kStatNumberFields; ++f) {
    const StatField& field = kStatFields[f];
    const int number = f + kStatFirstNumberField;
    const size_t spacesStart = i;
    while (i < text.size() && text[i] == ' ') ++i;
    // Tested before the missing space, so that text which simply stops is reported as a missing
    // field. A line feed ends the fields even if more text follows it.
    if (i == text.size() || text[i] == '\n') return fieldReason(number, field.name, "is missing");
    // Can only be true for field 4: every later field starts where the previous token stopped,
    // which is at a space, a line feed or the end. It catches a state longer than one character,
    // such as "SS 1".
    if (i == spacesStart) {
      return fieldReason(number, field.name, "is not preceded by a space");
    }
    const size_t tokenStart = i;
    while (i < text.size() && text[i] != ' ' && text[i] != '\n') ++i;
    // Only a space or a line feed ends a token, so a tab stays inside it and the number parser
    // turns the token down.
    const std::string_view token = text.substr(tokenStart, i - tokenStart);
    std::string why;
    if (field.isSigned) {
      ReadResult<int64_t> v = parseSignedDecimal(token);
      // Keeps the two's complement pattern, so that signed and unsigned fields can share one
      // array. A tpgid of -1 is stored as 2^64 - 1, and the cast back in parseProcStat makes it -1
      // again.
      raw[f] = static_cast<uint64_t>(v.value);
      why = std::move(v.error);
    } else {
      ReadResult<uint64_t> v = parseUnsignedDecimal(token);
      raw[f] = v.value;
      why = std::move(v.error);
    }
    if (!why.empty()) {
      std::string what = "is ";
      base::appendQuoted(what, token);
      what += ": ";
      what += why;
      return fieldReason(number, field.name, what);
    }
  }
  return {};
}

}  // namespace

// The result is a view into the caller's bytes, not a copy, and must not outlive them. Text of
// nothing but white space gives an empty view.
std::string_view trimSpace(std::string_view text) {
  while (!text.empty() && isSpace(text.front())) text.remove_prefix(1);
  while (!text.empty() && isSpace(text.back())) text.remove_suffix(1);
  return text;
}

ReadResult<uint64_t> parseUnsignedDecimal(std::string_view text) {
  if (text.empty()) return {.value = 0, .error = "empty text where a number is expected"};
  // All characters are checked before any arithmetic, so a long text with a stray letter at its
  // end is reported as malformed and not as out of range.
  for (char c : text) {
    if (c < '0' || c > '9') return {.value = 0, .error = "not an unsigned decimal number"};
  }
  uint64_t v = 0;
  for (char c : text) {
    const auto digit = static_cast<uint64_t>(c - '0');
    // Tested before the multiplication, since unsigned overflow would wrap silently. With v =
    // 1844674407370955161, the digit 5 gives the limit 1844674407370955161 and passes, reaching
    // the largest value; the digit 6 gives 1844674407370955160 and is refused.
    if (v > (std::numeric_limits<uint64_t>::max() - digit) / 10) {
      return {.value = 0, .error = "out of the unsigned 64-bit range"};
    }
    v = v * 10 + digit;
  }
  return {.value = v, .error = {}};
}

ReadResult<int64_t> parseSignedDecimal(std::string_view text) {
  constexpr std::string_view kOutOfRange = "out of the signed 64-bit range";
  bool negative = false;
  // Takes off one sign at most: "+-1" leaves "-1", which then fails the digit check.
  if (!text.empty() && (text.front() == '+' || text.front() == '-')) {
    negative = text.front() == '-';
    text.remove_prefix(1);
  }
  if (text.empty()) return {.value = 0, .error = "no digits where a number is expected"};
  for (char c : text) {
    if (c < '0' || c > '9') return {.value = 0, .error = "not a decimal number"};
  }
  const ReadResult<uint64_t> magnitude = parseUnsignedDecimal(text);
  // The text is known to be non-empty and all digits here, so the unsigned parser can fail only on
  // range. Its message is replaced by the one that names the signed range.
  if (!magnitude.ok()) return {.value = 0, .error = std::string(kOutOfRange)};
  // `negative` counts as 1, since the negative side reaches one further: 9223372036854775808 is
  // allowed after a '-', but only 9223372036854775807 without one.
  const uint64_t limit = static_cast<uint64_t>(std::numeric_limits<int64_t>::max()) + negative;
  if (magnitude.value > limit) return {.value = 0, .error = std::string(kOutOfRange)};
  // Two's complement negation in unsigned arithmetic keeps -2^63 defined.
  return {.value = static_cast<int64_t>(negative ? ~magnitude.value + 1 : magnitude.value),
          .error = {}};
}

// "1234 (service) S 1 1234 1234 0 -1 4194560 2170 0 0 0 3 1 0 0 20 0 5 0 2749510 626003968 2212
// ..."
ReadResult<StatRecord> parseProcStat(std::string_view content, std::string_view path) {
  ReadResult<StatRecord> result;
  const size_t close = content.rfind(") ");
  if (close == std::string_view::npos) {
    result.error = "cannot find command in parentheses in ";
    base::appendQuoted(result.error, content);
    result.error += " read from ";
    result.error += path;
    return result;
  }
  // When ") " ends the content, close + 2 equals its size; substr allows that and gives an empty
  // view, which is reported as a missing state.
  const std::string_view values = content.substr(close + 2);
  uint64_t raw[kStatNumberFields] = {};
  const std::string reason =
      values.empty() ? "field 3 (state) is missing" : parseStatNumbers(values.substr(1), raw);
  if (!reason.empty()) {
    result.error = "cannot parse ";
    base::appendQuoted(result.error, values);
    result.error += " read from ";
    result.error += path;
    result.error += ": ";
    result.error += reason;
    return result;
  }
  // The value of a field numbered as proc(5) numbers them.
  const auto field = [&raw](int number) { return raw[number - kStatFirstNumberField]; };
  // Filled only after every field has parsed, so the error returns above leave the record at its
  // defaults.
  StatRecord& r = result.value;
  // `values` cannot be empty here, as the empty case has returned with its reason.
  r.state = values.front();
  r.ppid = static_cast<int64_t>(field(4));
  r.pgrp = static_cast<int64_t>(field(5));
  r.session = static_cast<int64_t>(field(6));
  r.ttyNr = static_cast<int64_t>(field(7));
  r.tpgid = static_cast<int64_t>(field(8));
  r.flags = field(9);
  r.minflt = field(10);
  r.cminflt = field(11);
  r.majflt = field(12);
  r.cmajflt = field(13);
  r.utime = field(14);
  r.stime = field(15);
  r.cutime = static_cast<int64_t>(field(16));
  r.cstime = static_cast<int64_t>(field(17));
  r.priority = static_cast<int64_t>(field(18));
  r.nice = static_cast<int64_t>(field(19));
  r.numThreads = static_cast<int64_t>(field(20));
  r.itrealvalue = static_cast<int64_t>(field(21));
  r.starttime = field(22);
  r.vsize = field(23);
  r.rss = static_cast<int64_t>(field(24));
  return result;
}

// "VmPeak:\t  626004 kB"
ReadResult<MemoryStatus> parseMemoryStatus(std::string_view content) {
  ReadResult<MemoryStatus> result;
  MemoryStatus& status = result.value;
  bool failed = false;
  forEachLine(content, [&](std::string_view line) {
    // The raw line is tested, not a trimmed one, so an indented "VmPeak:" is passed over. Once
    // `failed` is set, the first error text stays as it is.
    if (failed || !(line.starts_with("Vm") || line.starts_with("Rss"))) return;
    std::string_view fields[3];
    uint64_t count = 0;
    size_t i = 0;
    while (true) {
      while (i < line.size() && isSpace(line[i])) ++i;
      // Reached after skipping white space, so blanks at the end of a line do not count as a
      // field.
      if (i == line.size()) break;
      const size_t start = i;
      while (i < line.size() && !isSpace(line[i])) ++i;
      // Stores the first three fields but goes on counting, which keeps the index within the array
      // and lets the message give the real count, such as "got 4".
      if (count < 3) fields[count] = line.substr(start, i - start);
      ++count;
    }
    std::string& error = result.error;
    if (count != 3) {
      error = "unexpected number of fields found in ";
      base::appendQuoted(error, line);
      error += "; got ";
      appendUnsigned(error, count);
      error += "; want 3";
    } else if (const ReadResult<uint64_t> number = parseUnsignedDecimal(fields[1]); !number.ok()) {
      error = "cannot parse number from ";
      base::appendQuoted(error, line);
      error += ": ";
      error += number.error;
    } else if (fields[2] != "kB") {
      error = "expecting kB value in ";
      base::appendQuoted(error, line);
      error += "; got ";
      base::appendQuoted(error, fields[2]);
    } else {
      // Wraps modulo 2^64, as the block's arithmetic does.
      const uint64_t bytes = number.value * kBytesPerKibibyte;
      // Other keys that start with "Vm" or "Rss", such as "VmSize:", match nothing below: their
      // lines are validated, then dropped.
      const std::string_view key = fields[0];
      if (key == "VmPeak:") {
        status.virtualPeakBytes = bytes;
      } else if (key == "VmHWM:") {
        status.residentPeakBytes = bytes;
      } else if (key == "RssAnon:") {
        status.residentAnonBytes = bytes;
      } else if (key == "RssFile:") {
        status.residentFileBytes = bytes;
      } else if (key == "RssShmem:") {
        status.residentSharedBytes = bytes;
      }
      // Leaves the callback for a good line only. The branches that built an error fall through to
      // set `failed`.
      return;
    }
    failed = true;
  });
  if (failed) result.value = {};
  return result;
}

// "rchar: 2012"
ReadResult<IoCounters> parseIo(std::string_view content, std::string_view path) {
  ReadResult<IoCounters> result;
  IoCounters& v = result.value;
  struct Key {
    std::string_view prefix;
    int64_t IoCounters::*value;
  };
  // No prefix is the start of another, so a line matches one key at most. Only the start of the
  // line is tested, so "cancelled_write_bytes: " does not match "write_bytes: ".
  static constexpr Key kKeys[] = {
      {"rchar: ", &IoCounters::readChars},
      {"wchar: ", &IoCounters::writtenChars},
      {"syscr: ", &IoCounters::readSyscalls},
      {"syscw: ", &IoCounters::writeSyscalls},
      {"read_bytes: ", &IoCounters::storageReadBytes},
      {"write_bytes: ", &IoCounters::storageWrittenBytes},
  };
  forEachLine(content, [&](std::string_view rawLine) {
    // Trimming also takes the space behind a key without a value: "syscr: " becomes "syscr:",
    // matches no prefix and is ignored without an error.
    const std::string_view line = trimSpace(rawLine);
    for (const Key& key : kKeys) {
      if (!line.starts_with(key.prefix)) continue;
      // Every key ends in its line's first space, so the number is all that follows the key.
      const ReadResult<int64_t> number = parseSignedDecimal(line.substr(line.find(' ') + 1));
      if (!number.ok()) {
        std::string& error = result.error;
        if (!error.empty()) error += '\n';
        error += "cannot parse ";
        base::appendQuoted(error, line);
        error += " at ";
        base::appendQuoted(error, path);
        error += ": ";
        error += number.error;
      }
      v.*key.value = number.value;  // 0 when it did not parse
      // Ends the work on this line only. Later lines are still read after a bad number, so one
      // call can gather several reasons.
      return;
    }
  });
  return result;
}

// "some avg10=0.00 avg60=0.00 avg300=0.00 total=1500000"
ReadResult<PressurePair> parsePressureFile(std::string_view content, std::string_view path) {
  ReadResult<PressurePair> result;
  bool failed = false;
  forEachLine(content, [&](std::string_view rawLine) {
    if (failed) return;
    const std::string_view line = trimSpace(rawLine);
    const bool some = line.starts_with("some ");
    if (!some && !line.starts_with("full ")) return;
    constexpr std::string_view kTotal = "total=";
    // Finds the first "total=", and everything behind it must be the number: "some total=1
    // total=2" leaves "1 total=2" and fails.
    const size_t at = line.find(kTotal);
    std::string& error = result.error;
    if (at == std::string_view::npos) {
      error = "cannot find total from the line ";
      base::appendQuoted(error, line);
      error += " at ";
      base::appendQuoted(error, path);
      failed = true;
      return;
    }
    const std::string_view text = line.substr(at + kTotal.size());
    const ReadResult<uint64_t> total = parseUnsignedDecimal(text);
    if (!total.ok()) {
      error = "cannot parse total=";
      base::appendQuoted(error, text);
      error += " at ";
      base::appendQuoted(error, path);
      error += ": ";
      error += total.error;
      failed = true;
      return;
    }
    (some ? result.value.some : result.value.full) = total.value;
  });
  // Drops a total taken from an earlier line, so that a failure never comes with half a pair.
  if (failed) result.value = {};
  return result;
}

// "0::/system.slice/service.service"
std::string controlGroupDirFromContent(std::string_view content, std::string_view cgroupRoot) {
  const size_t at = content.find("::");
  if (at == std::string_view::npos) return {};
  std::string dir(cgroupRoot);
  dir += trimSpace(content.substr(at + 2));
  // The test for an empty string matters when both the root and the trimmed text are empty, since
  // back() needs at least one character.
  if (!dir.empty() && dir.back() == '/') dir.pop_back();
  return dir;
}

}  // namespace metrics
