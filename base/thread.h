#pragma once

// Starting the service's background threads. SIGINT and SIGTERM belong to the main thread's
// signal watch, so every thread started here has both blocked from its first instruction: the
// creator blocks them around the creation and the new thread inherits that mask.

#include <signal.h>

#include <functional>
#include <thread>

namespace base {

// The signals the main thread's signal watch takes: SIGINT and SIGTERM.
[[nodiscard]] sigset_t watchedSignals();

// Starts `body` on a new detached thread with SIGINT and SIGTERM blocked. The thread runs until
// `body` returns or the process ends. Failing to start a thread is fatal (status 1).
void startThread(std::function<void()> body);

// startThread, but the thread is the caller's to join: once join() returns, the body has
// returned and runningThreads() no longer counts it.
[[nodiscard]] std::thread startJoinableThread(std::function<void()> body);

// Threads that run now: the main thread and those started here whose body has not returned.
// Safe from any thread.
[[nodiscard]] int runningThreads() noexcept;

// The CPUs this process may run on (its affinity mask), at least 1. Allocates nothing, so it
// may run before the allocator is set up.
[[nodiscard]] int usableCpus() noexcept;

}  // namespace base
