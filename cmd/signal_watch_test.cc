#include "cmd/signal_watch.h"

#include <gtest/gtest.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

namespace cmd {
namespace {

// A signal that arrives after the hold and before the watch waits is the watch's to take; the
// process then ends as the watch's caller decides (here with status 0), not by the signal.
TEST(SignalWatch, takesASignalThatCameWhileHeld) {
  for (const int sig : {SIGTERM, SIGINT}) {
    SCOPED_TRACE(sig);
    const pid_t child = ::fork();
    ASSERT_GE(child, 0);
    if (child == 0) {
      holdTerminationSignals();
      ::kill(::getpid(), sig);
      waitForTerminationSignal();
      ::_exit(0);
    }
    int status = 0;
    ASSERT_EQ(::waitpid(child, &status, 0), child);
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << status;
  }
}

}  // namespace
}  // namespace cmd
