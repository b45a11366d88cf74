#pragma once

// A scrape endpoint for a program that has no HTTP server of its own: "/metrics" answers the
// exposition of every registered registry (metrics/exposition.h: the default registry first,
// each with the collectors the program added to it), in the text format, chunked; every other
// path is answered 404. It runs inside the program, on two threads it starts: one listener and
// one event loop, both with SIGINT and SIGTERM blocked, so the program's own signal handling
// stays as it was. The exposition is written afresh for every scrape, on the loop's thread.
//
//   server::MetricsEndpoint endpoint;
//   if (std::string error = endpoint.start(":9100"); !error.empty()) { ...log, exit... }
//
// Every call is made by the owner's thread.
// A failure while an exposition is written (a collector that throws) is logged, and that
// scrape's connection is closed without the end of its answer, so the scraper sees it fail.

#include <memory>
#include <string>
#include <string_view>

namespace server {

class Router;
class Server;

class MetricsEndpoint {
 public:
  MetricsEndpoint();
  // Stops the endpoint if it is running.
  ~MetricsEndpoint();
  MetricsEndpoint(const MetricsEndpoint&) = delete;
  MetricsEndpoint& operator=(const MetricsEndpoint&) = delete;

  // Listens on `address` ("host:port": ":9100" is port 9100 on every local address,
  // "127.0.0.1:0" a free loopback port) and starts serving. On success it also turns the
  // process-wide MetadataSwitch on (metrics/lines.h), so the exposition carries "# HELP" and
  // "# TYPE" lines without the program knowing of the switch; a program that wants the text
  // without them turns the switch off after this call. Returns the failure's text, such as
  // "listen tcp :9100: bind: address already in use", empty on success. Once per endpoint: a
  // second call, or one after stop(), returns "metrics endpoint: already started". A loop that
  // cannot be set up ends the process with its failure logged, as Server::start does.
  [[nodiscard]] std::string start(std::string_view address);

  // The port listened on (the one picked for port 0); 0 before a successful start() and after
  // stop().
  [[nodiscard]] int port() const;

  // Stops accepting and serving, closes the listening socket and every connection and waits for
  // the endpoint's threads. Safe to call more than once, and before start(); an endpoint once
  // stopped does not start again.
  void stop();

 private:
  std::unique_ptr<Router> router_;
  std::unique_ptr<Server> server_;
  bool started_ = false;
  bool stopped_ = false;
};

}  // namespace server
