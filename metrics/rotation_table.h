#pragma once
// The table of summaries by window length, and the rotation that slides each summary's window.
//
// Every summary joins the table of its registry when it is created. The first summary of a
// distinct window starts that window's rotation task, which then runs for the life of the process:
// it sleeps half the window, rotates every summary of that window, and repeats. Rotation swaps a
// summary's current and next sample stores and resets the new next store, so quantiles describe
// the last half to whole window of recording.
//
// Lock order: a registry's lock, then this table's lock, then a summary's lock. The table lock is
// taken to add or remove a summary and for a whole rotation pass; no registry lock is taken under
// it. All operations are safe from any thread.

#include <chrono>
#include <cstdint>
#include <functional>
#include <map>
#include <vector>

#include "base/mutex.h"

namespace metrics {

class Summary;

class RotationTable {
 public:
  // Starts the rotation task of `window` for `table`; called under the table lock, at most once
  // per window, so it must not call back into the table synchronously.
  using TaskStarter = std::function<void(RotationTable& table, std::chrono::nanoseconds window)>;

  // The process-wide table that registries use by default. Its tasks are detached threads
  // (SIGINT/SIGTERM blocked) running runRotationTask. Created on first use, never destroyed.
  static RotationTable& processWide();

  // A table whose rotation tasks are started by `startTask`. Tests pass a starter that records
  // the windows and drive rotations through rotateWindow().
  explicit RotationTable(TaskStarter startTask);
  RotationTable(const RotationTable&) = delete;
  RotationTable& operator=(const RotationTable&) = delete;

  // Appends `summary` to the list of its window and, if it is the window's first summary, starts
  // the window's rotation task. A window of zero or less gets no task: its summaries never rotate,
  // so their quantiles cover everything since creation. `summary` must stay alive until removed.
  // Throws what starting the task throws, and then leaves the table as it was.
  void add(Summary& summary) EXCLUDES(mu_);

  // Takes `summary` out of the table; no rotation touches it once this returns. A window's task
  // keeps running (and finds nothing to do) when its last summary leaves.
  void remove(const Summary& summary) EXCLUDES(mu_);

  // One rotation pass over the summaries of `window`, in creation order.
  void rotateWindow(std::chrono::nanoseconds window) EXCLUDES(mu_);

  // The body of a rotation task: forever sleeps window / 2 (after the end of the previous pass),
  // then calls table.rotateWindow(window). Never returns.
  [[noreturn]] static void runRotationTask(RotationTable& table, std::chrono::nanoseconds window);

 private:
  friend class Summary;         // names mu_ in its lock order
  friend class MetricRegistry;  // names mu_ in its lock order

  struct Window {
    std::vector<Summary*> summaries;
    bool taskStarted = false;
  };

  const TaskStarter startTask_;
  base::Mutex mu_;
  std::map<int64_t, Window> windows_ GUARDED_BY(mu_);
};

}  // namespace metrics
