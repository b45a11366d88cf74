#include <algorithm>
#include <utility>

#include "server/http.h"

namespace server {
namespace {

int hexValue(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// Compares the escaped `path` with the plain `pattern` from their starts, decoding "%XX" in the
// path on the fly. A decoded slash is data inside a segment, so it never equals a pattern's
// separator. Returns how many pattern bytes matched in a row and, through *pathUsed, how many
// path bytes they took.
size_t matchPrefix(std::string_view pattern, std::string_view path, size_t* pathUsed) {
  size_t i = 0;  // in path
  size_t j = 0;  // in pattern
  while (j < pattern.size() && i < path.size()) {
    char c = path[i];
    size_t width = 1;
    if (c == '%' && i + 2 < path.size() && hexValue(path[i + 1]) >= 0 &&
        hexValue(path[i + 2]) >= 0) {
      c = static_cast<char>(hexValue(path[i + 1]) * 16 + hexValue(path[i + 2]));
      width = 3;
      if (c == '/') break;
    }
    if (c != pattern[j]) break;
    i += width;
    ++j;
  }
  *pathUsed = i;
  return j;
}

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
}

const RequestHandler* Router::find(std::string_view escapedPath) const {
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

}  // namespace server
