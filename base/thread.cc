#include "base/thread.h"

#include <pthread.h>
#include <sched.h>
#include <signal.h>

#include <atomic>
#include <cstring>
#include <string>
#include <system_error>
#include <thread>

#include "base/log.h"

namespace base {
namespace {

// Started threads whose body has not returned yet; the main thread is not among them.
std::atomic<int> started{0};

}  // namespace

sigset_t watchedSignals() {
  sigset_t watched;
  sigemptyset(&watched);
  sigaddset(&watched, SIGINT);
  sigaddset(&watched, SIGTERM);
  return watched;
}

std::thread startJoinableThread(std::function<void()> body) {
  const sigset_t watched = watchedSignals();
  sigset_t previous;
  pthread_sigmask(SIG_BLOCK, &watched, &previous);
  std::thread thread;
  try {
    // Counted before the thread exists, so that the count never misses a thread that runs.
    started.fetch_add(1, std::memory_order_relaxed);
    thread = std::thread([body = std::move(body)] {
      body();
      started.fetch_sub(1, std::memory_order_relaxed);
    });
  } catch (const std::system_error& e) {
    started.fetch_sub(1, std::memory_order_relaxed);
    logFatal(std::string("cannot start thread: ") + e.what());
  }
  // A signal that arrived meanwhile is delivered here, as if the thread had not been started.
  pthread_sigmask(SIG_SETMASK, &previous, nullptr);
  return thread;
}

void startThread(std::function<void()> body) {
  startJoinableThread(std::move(body)).detach();
}

int runningThreads() noexcept {
  // Relaxed: a snapshot of a count, ordered with nothing else.
  return 1 + started.load(std::memory_order_relaxed);
}

int usableCpus() noexcept {
  cpu_set_t set;
  CPU_ZERO(&set);
  if (::sched_getaffinity(0, sizeof set, &set) != 0) return 1;
  const int n = CPU_COUNT(&set);
  return n > 0 ? n : 1;
}

}  // namespace base
