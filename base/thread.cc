#include "base/thread.h"

#include <pthread.h>
#include <signal.h>

#include <cstring>
#include <string>
#include <system_error>
#include <thread>

#include "base/log.h"

namespace base {

sigset_t watchedSignals() {
  sigset_t watched;
  sigemptyset(&watched);
  sigaddset(&watched, SIGINT);
  sigaddset(&watched, SIGTERM);
  return watched;
}

void startThread(std::function<void()> body) {
  const sigset_t watched = watchedSignals();
  sigset_t previous;
  pthread_sigmask(SIG_BLOCK, &watched, &previous);
  try {
    std::thread(std::move(body)).detach();
  } catch (const std::system_error& e) {
    logFatal(std::string("cannot start thread: ") + e.what());
  }
  // A signal that arrived meanwhile is delivered here, as if the thread had not been started.
  pthread_sigmask(SIG_SETMASK, &previous, nullptr);
}

}  // namespace base
