#include "cmd/signal_watch.h"

#include <pthread.h>
#include <signal.h>

#include <atomic>

#include "base/scheduler_stats.h"
#include "base/thread.h"

namespace cmd {

void holdTerminationSignals() {
  // The watch is a task from the first hold on, until the process ends: counted here, before the
  // service starts serving, so that no answer can show the tasks without it.
  static std::atomic<bool> counted{false};
  // Relaxed: only the one count matters, ordered with nothing else.
  if (!counted.exchange(true, std::memory_order_relaxed)) base::taskStarted();
  const sigset_t watched = base::watchedSignals();
  pthread_sigmask(SIG_BLOCK, &watched, nullptr);
}

void waitForTerminationSignal() {
  holdTerminationSignals();
  const sigset_t watched = base::watchedSignals();
  int taken = 0;
  while (sigwait(&watched, &taken) != 0) {
  }
  // Neither signal was ever given a handler, so both are at their default action again once the
  // watch stops waiting. They stay blocked: the caller ends the process at once, and a second
  // signal in that instant must not turn exit status 0 into death by signal.
}

}  // namespace cmd
