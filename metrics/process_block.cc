#include "metrics/process_block.h"

#include <unistd.h>

#include <chrono>
#include <exception>
#include <utility>

#include "base/quote.h"
#include "base/text_sink.h"
#include "metrics/lines.h"
#include "metrics/messages.h"
#include "metrics/whole_file.h"

namespace metrics {
namespace {

// The kernel reports CPU time in ticks of USER_HZ, which is 100 on every Linux ABI; asking
// sysconf(_SC_CLK_TCK) would only ever say the same.
constexpr double kTicksPerSecond = 100.0;
constexpr double kMicrosecondsPerSecond = 1'000'000.0;

// Explains which kernels and permissions leave "/proc/<pid>/io" unreadable.
constexpr std::string_view kIoHelpPage = "https://man7.org/linux/man-pages/man5/proc_pid_io.5.html";

std::string joinPath(std::string_view dir, std::string_view name) {
  std::string path;
  path.reserve(dir.size() + 1 + name.size());
  path.append(dir);
  path.push_back('/');
  path.append(name);
  return path;
}

std::string cannotRead(std::string_view path, std::string_view reason) {
  std::string text = "cannot read ";
  base::appendQuoted(text, path);
  text += ": ";
  text += reason;
  return text;
}

std::optional<PressureTotals> readPressureBaseline(const ProcessStatsSources& sources) {
  ReadResult<std::optional<PressureTotals>> totals = readPressureTotals(sources);
  if (!totals.ok()) {
    logInfo("disable exposing PSI metrics because of failed init: " + totals.error);
    return std::nullopt;
  }
  return totals.value;
}

// Stall seconds since start-up. Unsigned subtraction: a total that went backwards (a control
// group re-created under the same path) shows as a huge value rather than a negative one.
double stallSeconds(uint64_t now, uint64_t baseline) {
  return static_cast<double>(now - baseline) / kMicrosecondsPerSecond;
}

// Made on first use and never destroyed: scrapes on other threads may outlive main's return.
ProcessStatsBlock& processBlock() {
  static ProcessStatsBlock* const block =
      ProcessStatsBlock::createForProcess(ProcessStatsSources{}).release();
  return *block;
}

}  // namespace

void initProcessStats() {
  (void)processBlock();
}

void writeProcessStatsBlock(base::TextSink& out) {
  processBlock().write(out);
}

ReadResult<MemoryStatus> readMemoryStatus(const std::string& path) {
  const WholeFile file = readWholeFile(path);
  if (!file.ok()) return {.value = {}, .error = cannotRead(path, file.error)};
  return parseMemoryStatus(file.content);
}

std::string findControlGroupDir(const ProcessStatsSources& sources) {
  const WholeFile file = readWholeFile(joinPath(sources.procSelfDir, "cgroup"));
  if (!file.ok()) return {};
  return controlGroupDirFromContent(file.content, sources.cgroupRoot);
}

ReadResult<PressurePair> readPressureFile(std::string_view dir, std::string_view name) {
  const std::string path = joinPath(dir, name);
  const WholeFile file = readWholeFile(path);
  if (!file.ok()) return {.value = {}, .error = cannotRead(path, file.error)};
  return parsePressureFile(file.content, path);
}

ReadResult<std::optional<PressureTotals>> readPressureTotals(const ProcessStatsSources& sources) {
  const std::string dir = findControlGroupDir(sources);
  if (dir.empty()) return {};
  PressureTotals totals;
  const std::pair<std::string_view, PressurePair*> files[] = {
      {"cpu.pressure", &totals.cpu},
      {"io.pressure", &totals.io},
      {"memory.pressure", &totals.memory},
  };
  for (const auto& [name, pair] : files) {
    ReadResult<PressurePair> file = readPressureFile(dir, name);
    if (!file.ok()) return {.value = {}, .error = std::move(file.error)};
    *pair = file.value;
  }
  return {.value = totals, .error = {}};
}

ProcessStatsBlock::ProcessStatsBlock(ProcessStatsSources sources, int64_t systemPageSize,
                                     int64_t processStartSeconds)
    : sources_(std::move(sources)),
      statPath_(joinPath(sources_.procSelfDir, "stat")),
      statusPath_(joinPath(sources_.procSelfDir, "status")),
      ioPath_(joinPath(sources_.procSelfDir, "io")),
      systemPageSize_(systemPageSize),
      processStartSeconds_(processStartSeconds),
      pressureBaseline_(readPressureBaseline(sources_)) {}

std::unique_ptr<ProcessStatsBlock> ProcessStatsBlock::createForProcess(
    ProcessStatsSources sources) {
  // Linux always answers; the value is the one the kernel counts rss pages in.
  const int64_t pageSize = ::sysconf(_SC_PAGESIZE);
  // Whole seconds since the epoch, the fraction dropped.
  const int64_t startSeconds = std::chrono::duration_cast<std::chrono::seconds>(
                                   std::chrono::system_clock::now().time_since_epoch())
                                   .count();
  return std::make_unique<ProcessStatsBlock>(std::move(sources), pageSize, startSeconds);
}

void ProcessStatsBlock::write(base::TextSink& out) {
  // Only allocation can throw below; a scrape then ends its block early rather than failing.
  try {
    writeSections(out);
  } catch (const std::exception& e) {
    try {
      logError(std::string("cannot write the process statistics: ") + e.what());
    } catch (...) {
    }
  } catch (...) {
  }
}

void ProcessStatsBlock::writeSections(base::TextSink& out) {
  const WholeFile file = readWholeFile(statPath_);
  if (!file.ok()) {
    logError("cannot open " + statPath_ + ": " + file.error);
    return;
  }
  const ReadResult<StatRecord> stat = parseProcStat(file.content, statPath_);
  if (!stat.ok()) {
    logError(stat.error);
    return;
  }
  // `file.content` dies with the next read below; the record is a copy.
  const StatRecord& r = stat.value;
  writeFloatLine(out, "process_cpu_seconds_system_total", "counter",
                 static_cast<double>(r.stime) / kTicksPerSecond);
  // The ticks are summed before dividing: 1 + 9 ticks give 0.1, the quotients 0.09999999999999999.
  writeFloatLine(out, "process_cpu_seconds_total", "counter",
                 static_cast<double>(r.utime + r.stime) / kTicksPerSecond);
  writeFloatLine(out, "process_cpu_seconds_user_total", "counter",
                 static_cast<double>(r.utime) / kTicksPerSecond);
  writeIntegerLine(out, "process_major_pagefaults_total", "counter", r.majflt);
  writeIntegerLine(out, "process_minor_pagefaults_total", "counter", r.minflt);
  // Signed sources go out as their 64-bit pattern.
  writeIntegerLine(out, "process_num_threads", "gauge", static_cast<uint64_t>(r.numThreads));
  // Unsigned multiplication: the 64-bit product of the pattern, without signed overflow.
  writeIntegerLine(out, "process_resident_memory_bytes", "gauge",
                   static_cast<uint64_t>(r.rss) * static_cast<uint64_t>(systemPageSize_));
  writeIntegerLine(out, "process_start_time_seconds", "gauge",
                   static_cast<uint64_t>(processStartSeconds_));
  writeIntegerLine(out, "process_virtual_memory_bytes", "gauge", r.vsize);

  const ReadResult<MemoryStatus> memory = readMemoryStatus(statusPath_);
  if (memory.ok()) {
    const MemoryStatus& m = memory.value;
    writeIntegerLine(out, "process_virtual_memory_peak_bytes", "gauge", m.virtualPeakBytes);
    writeIntegerLine(out, "process_resident_memory_peak_bytes", "gauge", m.residentPeakBytes);
    writeIntegerLine(out, "process_resident_memory_anon_bytes", "gauge", m.residentAnonBytes);
    writeIntegerLine(out, "process_resident_memory_file_bytes", "gauge", m.residentFileBytes);
    writeIntegerLine(out, "process_resident_memory_shared_bytes", "gauge", m.residentSharedBytes);
  } else {
    logError("cannot determine memory status: " + memory.error);
  }

  writeIoSection(out);
  writePressureSection(out);
}

void ProcessStatsBlock::writeIoSection(base::TextSink& out) {
  const WholeFile file = readWholeFile(ioPath_);
  if (!file.ok()) {
    // Relaxed: the flag guards only its own message; no other data is published through it.
    bool expected = false;
    if (ioReadFailureLogged_.compare_exchange_strong(expected, true, std::memory_order_relaxed)) {
      std::string message = "cannot read process_io_* metrics from ";
      base::appendQuoted(message, ioPath_);
      message += ", so these metrics won't be updated until the error is fixed; see ";
      message += kIoHelpPage;
      message += " ; The error: ";
      message += file.error;
      logError(message);
    }
  }
  // After a failed read the content is whatever came before the failure, as a rule nothing.
  const ReadResult<IoCounters> io = parseIo(file.content, ioPath_);
  if (!io.ok()) logError(io.error);  // one line per bad value; the values that parsed still go out
  const IoCounters& v = io.value;
  writeIntegerLine(out, "process_io_read_bytes_total", "gauge", static_cast<uint64_t>(v.readChars));
  writeIntegerLine(out, "process_io_written_bytes_total", "gauge",
                   static_cast<uint64_t>(v.writtenChars));
  writeIntegerLine(out, "process_io_read_syscalls_total", "gauge",
                   static_cast<uint64_t>(v.readSyscalls));
  writeIntegerLine(out, "process_io_write_syscalls_total", "gauge",
                   static_cast<uint64_t>(v.writeSyscalls));
  writeIntegerLine(out, "process_io_storage_read_bytes_total", "gauge",
                   static_cast<uint64_t>(v.storageReadBytes));
  writeIntegerLine(out, "process_io_storage_written_bytes_total", "gauge",
                   static_cast<uint64_t>(v.storageWrittenBytes));
}

void ProcessStatsBlock::writePressureSection(base::TextSink& out) {
  if (!pressureBaseline_) return;
  const ReadResult<std::optional<PressureTotals>> now = readPressureTotals(sources_);
  if (!now.ok()) {
    logError("cannot expose PSI metrics: " + now.error);
    return;
  }
  // "/proc/self/cgroup" no longer names a group: left out of this scrape without a message, as
  // nothing is wrong with the pressure files themselves.
  if (!now.value) return;
  const PressureTotals& cur = *now.value;
  const PressureTotals& base = *pressureBaseline_;
  writeFloatLine(out, "process_pressure_cpu_waiting_seconds_total", "counter",
                 stallSeconds(cur.cpu.some, base.cpu.some));
  writeFloatLine(out, "process_pressure_cpu_stalled_seconds_total", "counter",
                 stallSeconds(cur.cpu.full, base.cpu.full));
  writeFloatLine(out, "process_pressure_io_waiting_seconds_total", "counter",
                 stallSeconds(cur.io.some, base.io.some));
  writeFloatLine(out, "process_pressure_io_stalled_seconds_total", "counter",
                 stallSeconds(cur.io.full, base.io.full));
  writeFloatLine(out, "process_pressure_memory_waiting_seconds_total", "counter",
                 stallSeconds(cur.memory.some, base.memory.some));
  writeFloatLine(out, "process_pressure_memory_stalled_seconds_total", "counter",
                 stallSeconds(cur.memory.full, base.memory.full));
}

}  // namespace metrics
