#include "server/router.h"

#include <algorithm>
#include <utility>

#include "base/bytes.h"
#include "server/http.h"
#include "server/path.h"

namespace server {
namespace {

// Compares the escaped `path` with the plain `pattern` from their starts, decoding "%XX" in the
// path on the fly. A decoded slash is data inside a segment, so it never equals a pattern's
// separator. Returns how many pattern bytes matched in a row and, through *pathUsed, how many
// path bytes they took.
size_t matchPrefix(std::string_view pattern, std::string_view path, size_t* pathUsed) {
  size_t i = 0;  // in path
  size_t j = 0;  // in pattern
  while (j < pattern.size() && i < path.size()) {
    size_t width = 1;
    bool escaped = false;
    const char c = decodedByteAt(path, i, &width, &escaped);
    if (escaped && c == '/') break;
    if (c != pattern[j]) break;
    i += width;
    ++j;
  }
  *pathUsed = i;
  return j;
}

constexpr std::string_view kNotFoundBody = "404 page not found\n";

}  // namespace

void Router::handle(std::string_view pattern, RequestHandler handler) {
  const bool subtree = !pattern.empty() && pattern.back() == '/';
  std::vector<Route>& routes = subtree ? subtrees_ : exact_;
  for (Route& r : routes) {
    if (r.pattern == pattern) {
      r.handler = std::move(handler);
      return;
    }
  }
  routes.push_back(Route{std::string(pattern), std::move(handler)});
  std::stable_sort(subtrees_.begin(), subtrees_.end(), [](const Route& a, const Route& b) {
    return a.pattern.size() > b.pattern.size();
  });
  plain_.clear();
  for (const std::vector<Route>* list : {&exact_, &subtrees_}) {
    for (const Route& r : *list) {
      if (isCleanPath(r.pattern) && r.pattern.find('%') == std::string::npos) {
        plain_.push_back(PlainRoute{r.pattern, &r.handler});
      }
    }
  }
}

const RequestHandler* Router::findPlain(std::string_view path) const {
  for (const PlainRoute& r : plain_) {
    if (r.pattern.size() == path.size() &&
        base::sameBytes(r.pattern.data(), path.data(), path.size())) {
      return r.handler;
    }
  }
  return nullptr;
}

const RequestHandler* Router::find(std::string_view escapedPath) const {
  if (escapedPath.find('%') == std::string_view::npos) {
    // Nothing escaped, so every byte stands for itself: plain comparisons match exactly what
    // decoding on the fly would.
    for (const Route& r : exact_) {
      if (r.pattern == escapedPath) return &r.handler;
    }
    for (const Route& r : subtrees_) {
      if (escapedPath.starts_with(r.pattern)) return &r.handler;
    }
    return nullptr;
  }
  size_t used = 0;
  for (const Route& r : exact_) {
    if (matchPrefix(r.pattern, escapedPath, &used) == r.pattern.size() &&
        used == escapedPath.size()) {
      return &r.handler;
    }
  }
  for (const Route& r : subtrees_) {
    if (matchPrefix(r.pattern, escapedPath, &used) == r.pattern.size()) return &r.handler;
  }
  return nullptr;
}

Router& defaultRouter() {
  static auto* router = new Router;
  return *router;
}

void RedirectText::trim() {
  for (std::string* s : {&target_, &location_, &body_}) {
    if (s->capacity() > kKeptCapacity) std::string().swap(*s);
  }
}

size_t RedirectText::capacity() const {
  return target_.capacity() + location_.capacity() + body_.capacity();
}

Routing route(const Router& router, const Request& r, RedirectText& text) {
  Routing routing;
  // The common case: a path that is one of the patterns. An exact pattern is matched by itself;
  // a subtree pattern is the longest subtree that is a prefix of itself, and no exact pattern
  // ends in '/'; CONNECT, never cleaned, finds the same handler.
  routing.handler = router.findPlain(r.path);
  if (routing.handler != nullptr) return routing;
  RouterAnswer& a = routing.answer;
  if (r.method != "CONNECT" && !isCleanPath(r.path)) {
    cleanPathInto(text.target_, r.path);
    if (!r.query.empty()) {
      text.target_ += '?';
      text.target_.append(r.query);
    }
    text.location_.clear();
    appendLocation(text.location_, text.target_);
    a.status = 301;
    a.lines[a.lineCount++] = {"Location", text.location_};
    // Only GET gets the anchor to follow; HEAD is told what GET would have been.
    const bool get = r.method == "GET";
    if (get || r.method == "HEAD") {
      a.lines[a.lineCount++] = {"Content-Type", "text/html; charset=utf-8"};
    }
    if (get) {
      text.body_.clear();
      appendRedirectBody(text.body_, text.target_);
      a.body = text.body_;
    }
    return routing;
  }
  routing.handler = router.find(r.path);
  if (routing.handler == nullptr) {
    a.status = 404;
    a.lines[a.lineCount++] = {"Content-Type", "text/plain; charset=utf-8"};
    a.lines[a.lineCount++] = {"X-Content-Type-Options", "nosniff"};
    a.body = kNotFoundBody;
  }
  return routing;
}

}  // namespace server
