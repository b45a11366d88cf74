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
  const metrics::ReadResult<uint64_t> u = metrics::parseUnsignedDecimal(text);
  check(u.ok() || u.value == 0);
  if (u.ok()) {
    char buf[24];
    const auto end = std::to_chars(buf, buf + sizeof buf, u.value).ptr;
    std::string_view digits = text;
    while (digits.size() > 1 && digits.front() == '0') digits.remove_prefix(1);
    check(digits == std::string_view(buf, static_cast<size_t>(end - buf)));
  }
  const metrics::ReadResult<int64_t> s = metrics::parseSignedDecimal(text);
  check(s.ok() || s.value == 0);
  if (s.ok()) {
    check(!text.empty());
    check((text.front() == '-') == (s.value < 0) || s.value == 0);
  }
}

void checkStat(std::string_view content) {
  const metrics::ReadResult<metrics::StatRecord> stat =
      metrics::parseProcStat(content, "/proc/self/stat");
  if (stat.ok()) {
    // Accepted content parses the same way again.
    check(metrics::parseProcStat(content, "/proc/self/stat").value == stat.value);
  } else {
    check(stat.value == metrics::StatRecord{});
  }
}

void checkMemoryStatus(std::string_view content) {
  const metrics::ReadResult<metrics::MemoryStatus> memory = metrics::parseMemoryStatus(content);
  check(memory.ok() || memory.value == metrics::MemoryStatus{});
}

void checkIo(std::string_view content) {
  const metrics::ReadResult<metrics::IoCounters> io = metrics::parseIo(content, "/proc/self/io");
  // At most one reason per line of content, each a line of its own.
  size_t lines = 1;
  for (char c : content) lines += c == '\n';
  size_t reasons = io.ok() ? 0 : 1;
  for (char c : io.error) reasons += c == '\n';
  check(reasons <= lines);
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
