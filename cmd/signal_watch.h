#pragma once

// The signal watch for SIGINT and SIGTERM. Until it starts, both keep the system's default action
// (the process ends without a word); background threads have both blocked from birth
// (base::startThread), so only the main thread can take them.

namespace cmd {

// Blocks SIGINT and SIGTERM on the calling (main) thread, so that either, from now on, waits for
// the watch instead of ending the process. The service calls it before it starts serving: a
// signal that comes as soon as the first answers have gone out still ends it with status 0. The
// first call counts the watch among the runtime's tasks (base::taskStarted), for good.
void holdTerminationSignals();

// Holds both signals as above (counting the watch if no hold did) and waits until one arrives, or
// takes one that came while they were held. The caller then ends the process at once.
void waitForTerminationSignal();

}  // namespace cmd
