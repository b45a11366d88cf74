#pragma once

// The wrappers the route table puts around the handlers. Each takes the wrapped handler and
// returns a new one that holds it and nothing else; both are built once at start-up and then run
// concurrently on every connection's loop.

#include "server/http.h"

namespace cmd {

// Counts the request in requestsTotal, then times the wrapped handler and records the seconds
// into requestDuration when it returns normally. A failure is counted, not timed, and passed on.
server::RequestHandler Metrics(server::RequestHandler h);

// Stops any failure that escapes the wrapped handler, logs its text as one line, and returns
// normally so the server completes the response with whatever was written.
server::RequestHandler Recovery(server::RequestHandler h);

}  // namespace cmd
