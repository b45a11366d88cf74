#pragma once

// The service's three handlers and its route table. Handlers write bodies only: no status, no
// header, nothing read from the request.

#include "server/http.h"

namespace cmd {

// The 29-byte banner, without a trailing newline.
void rootHandler(server::ResponseWriter& w, const server::Request& r);
// "Hello!", without a trailing newline.
void helloHandler(server::ResponseWriter& w, const server::Request& r);
// The whole exposition, process blocks included, streamed into the response.
void metricsHandler(server::ResponseWriter& w, const server::Request& r);

// Registers "/", "/metrics" and "/hello" in this order, each chain built once. Start-up only.
void registerRoutes(server::Router& router);

}  // namespace cmd
