#include "metrics/proc_parsers.h"

#include <limits>

#include "base/quote.h"
#include "metrics/number_form.h"

namespace metrics {
namespace {

bool isSpace(char c) {
  return c == ' ' || c == '\t' || c == '\n' || c == '\v' || c == '\f' || c == '\r';
}

// Calls fn(line) for each piece of `content` between line feeds, the last piece included (an
// empty one after a final line feed too; no parser takes an empty line).
template <typename Fn>
void forEachLine(std::string_view content, Fn&& fn) {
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
  bool isSigned;
};
constexpr StatField kStatFields[21] = {
    {"ppid", true},        {"pgrp", true},        {"session", true},    {"tty_nr", true},
    {"tpgid", true},       {"flags", false},      {"minflt", false},    {"cminflt", false},
    {"majflt", false},     {"cmajflt", false},    {"utime", false},     {"stime", false},
    {"cutime", true},      {"cstime", true},      {"priority", true},   {"nice", true},
    {"num_threads", true}, {"itrealvalue", true}, {"starttime", false}, {"vsize", false},
    {"rss", true},
};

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
std::string parseStatNumbers(std::string_view text, uint64_t (&raw)[21]) {
  size_t i = 0;
  for (int f = 0; f < 21; ++f) {
    const StatField& field = kStatFields[f];
    const int number = f + 4;
    const size_t spacesStart = i;
    while (i < text.size() && text[i] == ' ') ++i;
    if (i == text.size() || text[i] == '\n') return fieldReason(number, field.name, "is missing");
    if (i == spacesStart) {
      return fieldReason(number, field.name, "is not preceded by a space");
    }
    const size_t tokenStart = i;
    while (i < text.size() && text[i] != ' ' && text[i] != '\n') ++i;
    const std::string_view token = text.substr(tokenStart, i - tokenStart);
    const char* why;
    if (field.isSigned) {
      int64_t v = 0;
      why = parseSignedDecimal(token, v);
      raw[f] = static_cast<uint64_t>(v);
    } else {
      why = parseUnsignedDecimal(token, raw[f]);
    }
    if (why != nullptr) {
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

std::string_view trimSpace(std::string_view text) {
  while (!text.empty() && isSpace(text.front())) text.remove_prefix(1);
  while (!text.empty() && isSpace(text.back())) text.remove_suffix(1);
  return text;
}

const char* parseUnsignedDecimal(std::string_view text, uint64_t& value) {
  if (text.empty()) return "empty text where a number is expected";
  for (char c : text) {
    if (c < '0' || c > '9') return "not an unsigned decimal number";
  }
  uint64_t v = 0;
  for (char c : text) {
    const auto digit = static_cast<uint64_t>(c - '0');
    if (v > (std::numeric_limits<uint64_t>::max() - digit) / 10) {
      return "out of the unsigned 64-bit range";
    }
    v = v * 10 + digit;
  }
  value = v;
  return nullptr;
}

const char* parseSignedDecimal(std::string_view text, int64_t& value) {
  bool negative = false;
  if (!text.empty() && (text.front() == '+' || text.front() == '-')) {
    negative = text.front() == '-';
    text.remove_prefix(1);
  }
  if (text.empty()) return "no digits where a number is expected";
  for (char c : text) {
    if (c < '0' || c > '9') return "not a decimal number";
  }
  uint64_t magnitude = 0;
  if (parseUnsignedDecimal(text, magnitude) != nullptr) return "out of the signed 64-bit range";
  const uint64_t limit = static_cast<uint64_t>(std::numeric_limits<int64_t>::max()) + negative;
  if (magnitude > limit) return "out of the signed 64-bit range";
  // Two's complement negation in unsigned arithmetic keeps -2^63 defined.
  value = static_cast<int64_t>(negative ? ~magnitude + 1 : magnitude);
  return nullptr;
}

// "1234 (service) S 1 1234 1234 0 -1 4194560 2170 0 0 0 3 1 0 0 20 0 5 0 2749510 626003968 2212
// ..."
StatParse parseProcStat(std::string_view content) {
  StatParse result;
  const size_t close = content.rfind(") ");
  if (close == std::string_view::npos) {
    result.status = StatParse::Status::kNoCommand;
    return result;
  }
  result.values = content.substr(close + 2);
  const std::string_view values = result.values;
  if (values.empty()) {
    result.status = StatParse::Status::kBadValues;
    result.reason = "field 3 (state) is missing";
    return result;
  }
  uint64_t raw[21] = {};
  std::string reason = parseStatNumbers(values.substr(1), raw);
  if (!reason.empty()) {
    result.status = StatParse::Status::kBadValues;
    result.reason = std::move(reason);
    return result;
  }
  StatRecord& r = result.record;
  r.state = values.front();
  r.ppid = static_cast<int64_t>(raw[0]);
  r.pgrp = static_cast<int64_t>(raw[1]);
  r.session = static_cast<int64_t>(raw[2]);
  r.ttyNr = static_cast<int64_t>(raw[3]);
  r.tpgid = static_cast<int64_t>(raw[4]);
  r.flags = raw[5];
  r.minflt = raw[6];
  r.cminflt = raw[7];
  r.majflt = raw[8];
  r.cmajflt = raw[9];
  r.utime = raw[10];
  r.stime = raw[11];
  r.cutime = static_cast<int64_t>(raw[12]);
  r.cstime = static_cast<int64_t>(raw[13]);
  r.priority = static_cast<int64_t>(raw[14]);
  r.nice = static_cast<int64_t>(raw[15]);
  r.numThreads = static_cast<int64_t>(raw[16]);
  r.itrealvalue = static_cast<int64_t>(raw[17]);
  r.starttime = raw[18];
  r.vsize = raw[19];
  r.rss = static_cast<int64_t>(raw[20]);
  return result;
}

// "VmPeak:\t  626004 kB"
ReadResult<MemoryStatus> parseMemoryStatus(std::string_view content) {
  ReadResult<MemoryStatus> result;
  MemoryStatus& status = result.value;
  bool failed = false;
  forEachLine(content, [&](std::string_view line) {
    if (failed || !(line.starts_with("Vm") || line.starts_with("Rss"))) return;
    std::string_view fields[3];
    uint64_t count = 0;
    size_t i = 0;
    while (true) {
      while (i < line.size() && isSpace(line[i])) ++i;
      if (i == line.size()) break;
      const size_t start = i;
      while (i < line.size() && !isSpace(line[i])) ++i;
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
    } else if (uint64_t number = 0; const char* why = parseUnsignedDecimal(fields[1], number)) {
      error = "cannot parse number from ";
      base::appendQuoted(error, line);
      error += ": ";
      error += why;
    } else if (fields[2] != "kB") {
      error = "expecting kB value in ";
      base::appendQuoted(error, line);
      error += "; got ";
      base::appendQuoted(error, fields[2]);
    } else {
      const uint64_t bytes = number * 1024;  // wraps modulo 2^64, as the block's arithmetic does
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
      return;
    }
    failed = true;
  });
  if (failed) result.value = {};
  return result;
}

// "rchar: 2012"
IoParse parseIo(std::string_view content, std::string_view path) {
  IoParse result;
  IoCounters& v = result.values;
  struct Key {
    std::string_view prefix;
    int64_t IoCounters::*value;
  };
  static constexpr Key kKeys[] = {
      {"rchar: ", &IoCounters::readChars},
      {"wchar: ", &IoCounters::writtenChars},
      {"syscr: ", &IoCounters::readSyscalls},
      {"syscw: ", &IoCounters::writeSyscalls},
      {"read_bytes: ", &IoCounters::storageReadBytes},
      {"write_bytes: ", &IoCounters::storageWrittenBytes},
  };
  forEachLine(content, [&](std::string_view rawLine) {
    const std::string_view line = trimSpace(rawLine);
    for (const Key& key : kKeys) {
      if (!line.starts_with(key.prefix)) continue;
      // Every key ends in its line's first space, so the number is all that follows the key.
      const std::string_view text = line.substr(line.find(' ') + 1);
      int64_t number = 0;
      if (const char* why = parseSignedDecimal(text, number)) {
        number = 0;
        std::string message = "ERROR: metrics: cannot parse ";
        base::appendQuoted(message, line);
        message += " at ";
        base::appendQuoted(message, path);
        message += ": ";
        message += why;
        result.messages.push_back(std::move(message));
      }
      v.*key.value = number;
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
    uint64_t total = 0;
    if (const char* why = parseUnsignedDecimal(text, total)) {
      error = "cannot parse total=";
      base::appendQuoted(error, text);
      error += " at ";
      base::appendQuoted(error, path);
      error += ": ";
      error += why;
      failed = true;
      return;
    }
    (some ? result.value.some : result.value.full) = total;
  });
  if (failed) result.value = {};
  return result;
}

// "0::/system.slice/service.service"
std::string controlGroupDirFromContent(std::string_view content, std::string_view cgroupRoot) {
  const size_t at = content.find("::");
  if (at == std::string_view::npos) return {};
  std::string dir(cgroupRoot);
  dir += trimSpace(content.substr(at + 2));
  if (!dir.empty() && dir.back() == '/') dir.pop_back();
  return dir;
}

}  // namespace metrics
