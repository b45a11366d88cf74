#pragma once

// The face of our HTTP/1.x server that handlers and the entry point see: the request, the
// response writer, the handler shape, the default router and the listener.

#include <functional>
#include <string>
#include <string_view>
#include <vector>

#include "base/text_sink.h"

namespace server {

// One parsed request. Every view points into the connection's read buffer and is valid only
// while the handler runs.
struct Request {
  std::string_view method;
  std::string_view target;  // as sent on the request line
  std::string_view path;    // escaped form, as sent
  std::string_view query;   // without '?'; empty when none
  int versionMajor = 1;
  int versionMinor = 1;
};

// The body output of one response. Writes append to the response body; the server adds the head
// and frames the body. A write after the client went away is dropped silently.
class ResponseWriter : public base::TextSink {};

// Handlers, middleware results and route entries all have this shape. A handler signals a failure
// by throwing; the service's Recovery middleware catches it before the server sees it.
using RequestHandler = std::function<void(ResponseWriter&, const Request&)>;

// Routes requests by path. A pattern that does not end in "/" (such as "/hello") matches exactly
// that path; a pattern ending in "/" matches every path below it; an exact match wins, then the
// longest subtree. Paths are compared segment by segment with each segment percent-decoded, so
// "/hell%6F" matches "/hello" while an escaped slash ("%2F") never stands for a separator.
// Routes are registered at start-up, before the listener starts, and only read afterwards.
class Router {
 public:
  Router() = default;
  Router(const Router&) = delete;
  Router& operator=(const Router&) = delete;

  // Start-up only; not safe while serving. A pattern registered twice replaces the first handler.
  void handle(std::string_view pattern, RequestHandler handler);

  // The handler for an escaped request path, or nullptr when no pattern matches. Allocates
  // nothing. Safe from any thread once serving has begun.
  [[nodiscard]] const RequestHandler* find(std::string_view escapedPath) const;

  // The handler for a path equal byte for byte to a pattern that is clean and holds no '%', or
  // nullptr. Such a path is clean and decodes to itself, so it is routed there without cleaning
  // or decoding; a path that is no pattern needs the whole routing (route(), router.h).
  // Allocates nothing; safe from any thread once serving has begun.
  [[nodiscard]] const RequestHandler* findPlain(std::string_view path) const;

 private:
  struct Route {
    std::string pattern;
    RequestHandler handler;
  };
  // A pattern that is clean and holds no '%', with its handler; no two patterns are equal, so a
  // path equals at most one.
  struct PlainRoute {
    std::string_view pattern;
    const RequestHandler* handler;
  };

  std::vector<Route> exact_;
  std::vector<Route> subtrees_;    // longest pattern first
  std::vector<PlainRoute> plain_;  // views into exact_ and subtrees_, rebuilt by handle()
};

// The process-wide router that listenAndServe uses. Made once, never destroyed.
Router& defaultRouter();

// Listens on `address` (":8080" means port 8080 on every local address) and serves with the
// default router until a failure that is not retried; returns that failure's text, such as
// "listen tcp :8080: bind: address already in use". Never returns otherwise.
[[nodiscard]] std::string listenAndServe(std::string_view address);

}  // namespace server
