#include "server/metrics_endpoint.h"

#include <exception>
#include <string>

#include "base/log.h"
#include "metrics/exposition.h"
#include "metrics/lines.h"
#include "server/http.h"
#include "server/server.h"

namespace server {
namespace {

void metricsEndpointHandler(ResponseWriter& w, const Request&) {
  try {
    metrics::writeExposition(w, /*withProcessBlocks=*/false);
  } catch (const std::exception& e) {
    base::logPrint(std::string("metrics endpoint: the exposition failed: ") + e.what());
    throw;  // the connection closes without the answer's end: the scrape fails, visibly
  }
}

}  // namespace

MetricsEndpoint::MetricsEndpoint() : router_(std::make_unique<Router>()) {
  router_->handle("/metrics", metricsEndpointHandler);
  // One loop: a scrape at a time is all a scraper asks for, and the program's cores are its own.
  Server::Options options;
  options.loops = 1;
  server_ = std::make_unique<Server>(*router_, options);
}

MetricsEndpoint::~MetricsEndpoint() {
  stop();
}

std::string MetricsEndpoint::start(std::string_view address) {
  if (started_ || stopped_) return "metrics endpoint: already started";
  std::string error = server_->listen(address);
  if (!error.empty()) return error;
  started_ = true;
  // A scraper reads a family without "# TYPE" as untyped: what a program serves is typed unless
  // it turns the switch off itself.
  metrics::MetadataSwitch::set(true);
  server_->start();
  return {};
}

int MetricsEndpoint::port() const {
  return server_->port();
}

void MetricsEndpoint::stop() {
  server_->stop();
  stopped_ = true;
}

}  // namespace server
