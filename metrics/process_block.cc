#include "metrics/process_block.h"

#include <unistd.h>

#include <array>
#include <chrono>
#include <exception>
#include <string>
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

// The three files, in the order of PressureTotals' pairs.
constexpr std::array<std::string_view, 3> kPressureFiles = {"cpu.pressure", "io.pressure",
                                                            "memory.pressure"};
constexpr std::array<PressurePair PressureTotals::*, 3> kPressurePairs = {
    &PressureTotals::cpu, &PressureTotals::io, &PressureTotals::memory};

// The three pressure files of the group directory `dir`; the first file that fails gives the
// error.
ReadResult<PressureTotals> readPressureFilesIn(std::string_view dir) {
  PressureTotals totals;
  for (size_t i = 0; i < kPressureFiles.size(); ++i) {
    ReadResult<PressurePair> file = readPressureFile(dir, kPressureFiles[i]);
    if (!file.ok()) return {.value = {}, .error = std::move(file.error)};
    totals.*kPressurePairs[i] = file.value;
  }
  return {.value = totals, .error = {}};
}

double stallSeconds(uint64_t microseconds) {
  return static_cast<double>(microseconds) / kMicrosecondsPerSecond;
}

// "the stall totals in "<path>" went back (some 900 to 12, full 40 to 0 microseconds): ..."
std::string resetMessage(std::string_view path, PressurePair before, PressurePair now) {
  std::string text = "the stall totals in ";
  base::appendQuoted(text, path);
  text += " went back (some " + std::to_string(before.some) + " to " + std::to_string(now.some) +
          ", full " + std::to_string(before.full) + " to " + std::to_string(now.full) +
          " microseconds): its pressure counters restart from 0";
  return text;
}

std::string resetByMoveMessage(std::string_view path, std::string_view previousDir) {
  std::string text = "the stall totals now come from ";
  base::appendQuoted(text, path);
  text += ", another control group than ";
  base::appendQuoted(text, previousDir);
  text += ": its pressure counters restart from 0";
  return text;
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
  ReadResult<PressureTotals> totals = readPressureFilesIn(dir);
  if (!totals.ok()) return {.value = {}, .error = std::move(totals.error)};
  return {.value = totals.value, .error = {}};
}

ProcessStatsBlock::ProcessStatsBlock(ProcessStatsSources sources, int64_t systemPageSize,
                                     int64_t processStartSeconds)
    : ProcessStatsBlock(sources, systemPageSize, processStartSeconds,
                        readPressureBaseline(sources)) {}

ProcessStatsBlock::ProcessStatsBlock(const ProcessStatsSources& sources, int64_t systemPageSize,
                                     int64_t processStartSeconds,
                                     std::optional<PressureOrigin> baseline)
    : sources_(sources),
      statPath_(joinPath(sources_.procSelfDir, "stat")),
      statusPath_(joinPath(sources_.procSelfDir, "status")),
      ioPath_(joinPath(sources_.procSelfDir, "io")),
      systemPageSize_(systemPageSize),
      processStartSeconds_(processStartSeconds),
      pressureOn_(baseline.has_value()),
      pressure_(baseline ? std::move(*baseline) : PressureOrigin{}) {}

std::optional<ProcessStatsBlock::PressureOrigin> ProcessStatsBlock::readPressureBaseline(
    const ProcessStatsSources& sources) {
  std::string dir = findControlGroupDir(sources);
  if (dir.empty()) return std::nullopt;
  ReadResult<PressureTotals> totals = readPressureFilesIn(dir);
  if (!totals.ok()) {
    logInfo("disable exposing PSI metrics because of failed init: " + totals.error);
    return std::nullopt;
  }
  return PressureOrigin{
      .dir = std::move(dir), .origin = totals.value, .last = totals.value, .resetLogged = {}};
}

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
  if (!pressureOn_) return;
  PressureTotals since;
  std::string error;
  std::array<std::string, kPressureFiles.size()> resets;  // the INFO lines, logged unlocked
  {
    base::MutexLock lock(pressureMu_);
    const std::string dir = findControlGroupDir(sources_);
    // "/proc/self/cgroup" no longer names a group: left out of this scrape without a message, as
    // nothing is wrong with the pressure files themselves.
    if (dir.empty()) return;
    ReadResult<PressureTotals> now = readPressureFilesIn(dir);
    if (!now.ok()) {
      error = std::move(now.error);
    } else {
      PressureOrigin& p = pressure_;
      const bool moved = dir != p.dir;
      for (size_t i = 0; i < kPressureFiles.size(); ++i) {
        const PressurePair& cur = now.value.*kPressurePairs[i];
        PressurePair& last = p.last.*kPressurePairs[i];
        PressurePair& origin = p.origin.*kPressurePairs[i];
        const bool someReset = moved || cur.some < last.some;
        const bool fullReset = moved || cur.full < last.full;
        // The message is made before anything changes: should it fail to allocate, this file's
        // origin and last reading stay as they were, and a later scrape sees the same reset.
        if ((someReset || fullReset) && !p.resetLogged[i]) {
          const std::string path = joinPath(dir, kPressureFiles[i]);
          resets[i] = moved ? resetByMoveMessage(path, p.dir) : resetMessage(path, last, cur);
          p.resetLogged[i] = true;
        }
        if (someReset) origin.some = cur.some;
        if (fullReset) origin.full = cur.full;
        last = cur;
        since.*kPressurePairs[i] = {.some = cur.some - origin.some, .full = cur.full - origin.full};
      }
      p.dir = dir;
    }
  }
  if (!error.empty()) {
    logError("cannot expose PSI metrics: " + error);
    return;
  }
  for (const std::string& line : resets) {
    if (!line.empty()) logInfo(line);
  }
  writeFloatLine(out, "process_pressure_cpu_waiting_seconds_total", "counter",
                 stallSeconds(since.cpu.some));
  writeFloatLine(out, "process_pressure_cpu_stalled_seconds_total", "counter",
                 stallSeconds(since.cpu.full));
  writeFloatLine(out, "process_pressure_io_waiting_seconds_total", "counter",
                 stallSeconds(since.io.some));
  writeFloatLine(out, "process_pressure_io_stalled_seconds_total", "counter",
                 stallSeconds(since.io.full));
  writeFloatLine(out, "process_pressure_memory_waiting_seconds_total", "counter",
                 stallSeconds(since.memory.some));
  writeFloatLine(out, "process_pressure_memory_stalled_seconds_total", "counter",
                 stallSeconds(since.memory.full));
}

}  // namespace metrics
