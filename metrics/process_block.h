#pragma once

// The process statistics block: CPU time, page faults, threads, memory, I/O counts and the control
// group's pressure stall times of this process, written as the last lines of the exposition. Each
// scrape reads "/proc/self/stat", "/proc/self/status" and "/proc/self/io" afresh and, while the
// pressure section is on, "/proc/self/cgroup" and the control group's "cpu.pressure",
// "io.pressure" and "memory.pressure". Only three values are kept from start-up: the page size,
// the start second and the pressure baseline.
//
// A failure never fails the scrape: it is logged through the line logger ("ERROR: metrics: ..."
// or, at start-up, "INFO: metrics: ...") and the affected lines are left out, or written as 0 for
// the I/O lines. No exception leaves the block.
//
// Scrapes may run at the same time on any threads: each thread reads the files into its own
// buffer. The one state a scrape changes is the pressure counters' origin (see
// ProcessStatsBlock), kept under the block's one lock.

#include <array>
#include <atomic>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "base/mutex.h"
#include "base/thread_annotations.h"
#include "metrics/proc_parsers.h"

namespace base {
class TextSink;
}

namespace metrics {

// Reads the process-wide block's start-up values, in this order: the system's page size, the
// wall-clock second, the pressure baseline (an error there is logged as the INFO line and turns
// the pressure section off for the life of the process; no control group turns it off silently).
// Call once at start-up, before the listener starts. Later calls do nothing. If it was never
// called, the first writeProcessStatsBlock does it.
void initProcessStats();

// Writes the process-wide block into `out`: the stat, memory-status, I/O and pressure sections, in
// this order, each line through writeIntegerLine / writeFloatLine. Safe from any thread.
void writeProcessStatsBlock(base::TextSink& out);

// Where the block reads from. The service uses the defaults; tests point them at fixture trees,
// and the block's messages then name the fixture paths.
struct ProcessStatsSources {
  std::string procSelfDir = "/proc/self";
  std::string cgroupRoot = "/sys/fs/cgroup";
};

// Six cumulative stall microseconds: cpu, io and memory, "some" and "full" each.
struct PressureTotals {
  PressurePair cpu;
  PressurePair io;
  PressurePair memory;
};

// Reads and parses a "status" file. The error text is why the file could not be read (naming the
// path) or why a "Vm"/"Rss" line is bad.
[[nodiscard]] ReadResult<MemoryStatus> readMemoryStatus(const std::string& path);

// The control group's directory from `<procSelfDir>/cgroup` under `cgroupRoot`; empty when that
// file cannot be read or names no version-2 group.
[[nodiscard]] std::string findControlGroupDir(const ProcessStatsSources& sources = {});

// Reads `<dir>/<name>` and parses it with parsePressureFile.
[[nodiscard]] ReadResult<PressurePair> readPressureFile(std::string_view dir,
                                                        std::string_view name);

// The three pressure files of the control group, or nullopt (with no error) when there is no
// control-group directory. The first file that fails gives the error.
[[nodiscard]] ReadResult<std::optional<PressureTotals>> readPressureTotals(
    const ProcessStatsSources& sources = {});

// One block and its start-up values. The service has one, made by initProcessStats; tests make
// their own over fixture trees. Not copyable: it holds the once-per-life I/O failure flag and the
// pressure counters' origin.
//
// The pressure counters count stall time from an origin: the start-up baseline, until a reset.
// A reset is a raw total read lower than the one read before it (the group was re-created, a
// "full" line went missing), or totals read from another group's directory than before (the
// process was moved). At a reset the origin of each total that reset becomes its raw value at
// that moment, so the exposed counter restarts once from 0 and then grows with the new totals,
// which a scraper reads as the counter reset it is; it never goes below 0 nor above the current
// group's own total. The first reset of each of the three files logs one INFO line.
class ProcessStatsBlock {
 public:
  // Takes the page size and the start second as given, then reads the pressure baseline from
  // `sources`; an error there is logged as the INFO line and leaves the pressure section off.
  ProcessStatsBlock(ProcessStatsSources sources, int64_t systemPageSize,
                    int64_t processStartSeconds);
  ProcessStatsBlock(const ProcessStatsBlock&) = delete;
  ProcessStatsBlock& operator=(const ProcessStatsBlock&) = delete;

  // The start-up steps of the service: the page size from the system, then the wall clock, then
  // the baseline as above.
  [[nodiscard]] static std::unique_ptr<ProcessStatsBlock> createForProcess(
      ProcessStatsSources sources);

  // Writes the block into `out`. Safe from any thread; never throws.
  void write(base::TextSink& out);

  [[nodiscard]] int64_t systemPageSize() const { return systemPageSize_; }
  [[nodiscard]] int64_t processStartSeconds() const { return processStartSeconds_; }
  [[nodiscard]] bool hasPressureBaseline() const { return pressureOn_; }

 private:
  // Where the pressure counters count from, and what the last scrape read.
  struct PressureOrigin {
    std::string dir;  // the group directory `last` was read from
    PressureTotals origin;
    PressureTotals last;
    std::array<bool, 3> resetLogged{};  // cpu, io, memory
  };

  ProcessStatsBlock(const ProcessStatsSources& sources, int64_t systemPageSize,
                    int64_t processStartSeconds, std::optional<PressureOrigin> baseline);
  [[nodiscard]] static std::optional<PressureOrigin> readPressureBaseline(
      const ProcessStatsSources& sources);

  void writeSections(base::TextSink& out);
  void writeIoSection(base::TextSink& out);
  void writePressureSection(base::TextSink& out);

  const ProcessStatsSources sources_;
  const std::string statPath_;
  const std::string statusPath_;
  const std::string ioPath_;
  const int64_t systemPageSize_;
  const int64_t processStartSeconds_;
  // Whether a baseline was read at start-up; the pressure section is off for good without one.
  const bool pressureOn_;
  // Set by the first scrape that cannot read the I/O file, the one that logs it; never cleared.
  std::atomic<bool> ioReadFailureLogged_{false};
  // Held across the reading of the pressure files, not only the update: a reading taken before
  // another scrape's but applied after it would look like totals going backwards, a false reset.
  base::Mutex pressureMu_;
  PressureOrigin pressure_ GUARDED_BY(pressureMu_);
};

}  // namespace metrics
