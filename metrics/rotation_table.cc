#include "metrics/rotation_table.h"

#include <algorithm>
#include <thread>
#include <utility>

#include "base/scheduler_stats.h"
#include "base/thread.h"
#include "metrics/summary.h"

namespace metrics {

RotationTable& RotationTable::processWide() {
  static auto* table = new RotationTable([](RotationTable& t, std::chrono::nanoseconds window) {
    // Counted before its thread exists, for the life of the process (the task never returns):
    // a scrape answered while the new thread has yet to run still counts it.
    base::taskStarted();
    base::startThread([&t, window] { runRotationTask(t, window); });
  });
  return *table;
}

RotationTable::RotationTable(TaskStarter startTask) : startTask_(std::move(startTask)) {}

void RotationTable::add(Summary& summary) {
  const std::chrono::nanoseconds window = summary.window();
  base::MutexLock lock(mu_);
  Window& w = windows_[window.count()];
  w.summaries.push_back(&summary);
  if (w.taskStarted || window.count() <= 0) return;
  // A task that cannot start (no thread to be had) leaves the table as it was, so that the next
  // summary of the window tries again instead of joining a window that never rotates.
  try {
    startTask_(*this, window);
  } catch (...) {
    w.summaries.pop_back();
    throw;
  }
  w.taskStarted = true;
}

void RotationTable::remove(const Summary& summary) {
  base::MutexLock lock(mu_);
  const auto it = windows_.find(summary.window().count());
  if (it == windows_.end()) return;
  auto& list = it->second.summaries;
  list.erase(std::remove(list.begin(), list.end(), &summary), list.end());
}

void RotationTable::rotateWindow(std::chrono::nanoseconds window) {
  base::MutexLock lock(mu_);
  const auto it = windows_.find(window.count());
  if (it == windows_.end()) return;
  for (Summary* summary : it->second.summaries) summary->rotate();
}

void RotationTable::runRotationTask(RotationTable& table, std::chrono::nanoseconds window) {
  const std::chrono::nanoseconds half = window / 2;
  for (;;) {
    std::this_thread::sleep_for(half);
    table.rotateWindow(window);
  }
}

}  // namespace metrics
