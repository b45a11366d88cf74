// Feeds arbitrary bytes to every kernel-file parser of the process statistics block. Besides
// surviving (no crash, no sanitizer report, no exception), the results must hold together: a
// failure carries a reason and no values, and an accepted number reads back as its own text.

#include <charconv>
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include "metrics/proc_parsers.h"

namespace {

void check(bool ok) {
  if (!ok) __builtin_trap();
}

// A number the parsers accepted must be the text's digits (leading zeros and a '+' aside).
void checkNumbers(std::string_view text) {
  uint64_t u = 0;
  if (metrics::parseUnsignedDecimal(text, u) == nullptr) {
    char buf[24];
    const auto end = std::to_chars(buf, buf + sizeof buf, u).ptr;
    std::string_view digits = text;
    while (digits.size() > 1 && digits.front() == '0') digits.remove_prefix(1);
    check(digits == std::string_view(buf, static_cast<size_t>(end - buf)));
  }
  int64_t s = 0;
  if (metrics::parseSignedDecimal(text, s) == nullptr) {
    check(!text.empty());
    check((text.front() == '-') == (s < 0) || s == 0);
  }
}

void checkStat(std::string_view content) {
  const metrics::StatParse stat = metrics::parseProcStat(content);
  if (stat.status == metrics::StatParse::Status::kOk) {
    check(stat.reason.empty());
    // Accepted content parses the same way again.
    check(metrics::parseProcStat(content).record == stat.record);
  } else if (stat.status == metrics::StatParse::Status::kBadValues) {
    check(!stat.reason.empty());
  }
}

void checkMemoryStatus(std::string_view content) {
  const metrics::ReadResult<metrics::MemoryStatus> memory = metrics::parseMemoryStatus(content);
  check(memory.ok() || memory.value == metrics::MemoryStatus{});
}

void checkIo(std::string_view content) {
  const metrics::IoParse io = metrics::parseIo(content, "/proc/self/io");
  size_t lines = 1;
  for (char c : content) lines += c == '\n';
  check(io.messages.size() <= lines);
}

void checkPressure(std::string_view content) {
  const metrics::ReadResult<metrics::PressurePair> pressure =
      metrics::parsePressureFile(content, "/sys/fs/cgroup/cpu.pressure");
  check(pressure.ok() || pressure.value == metrics::PressurePair{});
}

// Random bytes seldom start like a kernel file; the prefix takes the parser past its first test,
// into field and number parsing.
void checkPrefixed(std::string_view prefix, std::string_view content,
                   void (*checkOne)(std::string_view)) {
  std::string prefixed(prefix);
  prefixed.append(content);
  checkOne(prefixed);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string_view content(reinterpret_cast<const char*>(data), size);
  checkStat(content);
  checkMemoryStatus(content);
  checkIo(content);
  checkPressure(content);
  const std::string dir = metrics::controlGroupDirFromContent(content, "/sys/fs/cgroup");
  check(dir.empty() || dir.starts_with("/sys/fs/cgroup"));
  checkNumbers(content);

  checkPrefixed("4242 (svc) S 1 ", content, checkStat);
  checkPrefixed("VmPeak: ", content, checkMemoryStatus);
  checkPrefixed("rchar: ", content, checkIo);
  checkPrefixed("some total=", content, checkPressure);
  return 0;
}
