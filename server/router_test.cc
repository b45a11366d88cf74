#include <gtest/gtest.h>

#include <string>

#include "server/http.h"

namespace server {
namespace {

// A handler that writes its own name, so that the route found can be told by calling it.
RequestHandler named(std::string name) {
  return [name](ResponseWriter& w, const Request&) { w.write(name); };
}

class NameSink : public ResponseWriter {
 public:
  void write(std::string_view bytes) override { text.append(bytes); }
  std::string text;
};

std::string routeOf(const Router& router, std::string_view path) {
  const RequestHandler* h = router.find(path);
  if (h == nullptr) return "none";
  NameSink sink;
  (*h)(sink, Request{});
  return sink.text;
}

TEST(Router, exactPatternsWinAndSubtreesTakeTheRest) {
  Router router;
  router.handle("/", named("root"));
  router.handle("/hello", named("hello"));
  router.handle("/metrics", named("metrics"));
  router.handle("/static/", named("static"));
  router.handle("/static/css/", named("css"));
  router.handle("/a/b", named("ab"));
  struct Row {
    const char* path;
    const char* route;
  };
  const Row rows[] = {
      {"/", "root"},
      {"/hello", "hello"},
      {"/metrics", "metrics"},
      {"/hello/", "root"},
      {"/hello/x", "root"},
      {"/hellox", "root"},
      {"/hell", "root"},
      {"/Hello", "root"},
      {"/hell%6F", "hello"},  // escapes are decoded before comparing
      {"/hell%6f", "hello"},
      {"/%68%65%6C%6C%6F", "hello"},
      {"/hello%2F", "root"},  // a decoded slash is data, not a separator
      {"/a%2Fb", "root"},
      {"/a/b", "ab"},
      {"/static/", "static"},
      {"/static/x.js", "static"},
      {"/static/css/a.css", "css"},  // the longest subtree wins
      {"/static", "root"},
      {"/x/../hello", "root"},  // matching never cleans; the server redirects first
      {"", "none"},             // CONNECT's authority form has no path
      {"*", "none"},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.path);
    EXPECT_EQ(routeOf(router, row.path), row.route);
  }
}

TEST(Router, findsNothingWithoutACatchAllAndReplacesADuplicate) {
  Router router;
  router.handle("/hello", named("first"));
  router.handle("/hello", named("second"));
  EXPECT_EQ(routeOf(router, "/hello"), "second");
  EXPECT_EQ(routeOf(router, "/"), "none");
  EXPECT_EQ(routeOf(router, "/other"), "none");
}

}  // namespace
}  // namespace server
