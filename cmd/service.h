#pragma once

// The service's whole life, shared by its entry point and the end-to-end tests' build with extra
// routes.

#include "server/http.h"

namespace cmd {

// Defines every metric (a definition fault ends the process with status 2 and its one line),
// turns the exposition's metadata on, registers the service's routes and then `addRoutes`' (when
// given) on the default router, serves port 8080, and ends the process with status 0 at SIGINT or
// SIGTERM. Never returns.
[[noreturn]] void runService(void (*addRoutes)(server::Router&) = nullptr);

}  // namespace cmd
