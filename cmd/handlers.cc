/*
 * Connects three small handlers to their paths, each wrapped so that a thrown failure stops at
 * Recovery.
 */
#include "cmd/handlers.h"

#include "cmd/middleware.h"
#include "metrics/exposition.h"

namespace cmd {

void rootHandler(server::ResponseWriter& w, const server::Request&) {
  w.write("Simple Tesvar metrics service");
}

void helloHandler(server::ResponseWriter& w, const server::Request&) {
  w.write("Hello!");
}

void metricsHandler(server::ResponseWriter& w, const server::Request&) {
  metrics::writeExposition(w, /*withProcessBlocks=*/true);
}

void registerRoutes(server::Router& router) {
  router.handle("/", Recovery(Metrics(rootHandler)));
  // No Metrics layer here, so a scrape changes neither the request count nor the summary.
  router.handle("/metrics", Recovery(metricsHandler));
  router.handle("/hello", Recovery(Metrics(helloHandler)));
}

}  // namespace cmd
