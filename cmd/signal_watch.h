#pragma once

// The signal watch for SIGINT and SIGTERM. Until it starts, both keep the system's default action
// (the process ends without a word); background threads have both blocked from birth
// (base::startThread), so only the main thread can take them.

namespace cmd {

// Blocks SIGINT and SIGTERM on the calling (main) thread and waits until one arrives. The caller
// then ends the process at once.
void waitForTerminationSignal();

}  // namespace cmd
