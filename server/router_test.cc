#include "server/router.h"

#include <gtest/gtest.h>

#include <string>

#include "base/allocation_counter.h"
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
      {"/stat%69c/x.js", "static"},  // a subtree reached through an escape
      {"/hello%", "root"},           // a percent sign that escapes nothing is itself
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

// The router's answer for one request, as "status|lines|body", or the handler's name.
std::string answerOf(const Router& router, RedirectText& text, std::string_view method,
                     std::string_view path, std::string_view query = {}) {
  Request r;
  r.method = method;
  r.path = path;
  r.query = query;
  const Routing routing = route(router, r, text);
  if (routing.handler != nullptr) {
    NameSink sink;
    (*routing.handler)(sink, r);
    return "handler " + sink.text;
  }
  const RouterAnswer& a = routing.answer;
  std::string s = std::to_string(a.status) + "|";
  for (int i = 0; i < a.lineCount; ++i) {
    s += std::string(a.lines[i].name) + ": " + std::string(a.lines[i].value) + "|";
  }
  return s + std::string(a.body);
}

TEST(Router, redirectsUncleanPathsAndAnswersWhatMatchesNothing) {
  Router router;
  router.handle("/hello", named("hello"));
  const std::string html = "Content-Type: text/html; charset=utf-8|";
  const std::string notFound =
      "404|Content-Type: text/plain; charset=utf-8|X-Content-Type-Options: nosniff|"
      "404 page not found\n";
  struct Row {
    const char* name;
    std::string_view method;
    std::string_view path;
    std::string_view query;
    std::string answer;
  };
  const Row rows[] = {
      {"clean path runs its handler", "GET", "/hello", "", "handler hello"},
      {"escapes are matched, not redirected", "GET", "/hell%6F", "", "handler hello"},
      {"double slash", "GET", "//hello", "",
       "301|Location: /hello|" + html + "<a href=\"/hello\">Moved Permanently</a>.\n\n"},
      {"dot-dot with a query", "GET", "/a/../hello", "x=1&y",
       "301|Location: /hello?x=1&y|" + html +
           "<a href=\"/hello?x=1&amp;y\">Moved Permanently</a>.\n\n"},
      {"HEAD is told the type but gets no body", "HEAD", "/./hello", "",
       "301|Location: /hello|" + html},
      {"other methods get the bare redirect", "POST", "//hello", "", "301|Location: /hello|"},
      {"absolute form without a path", "GET", "", "",
       "301|Location: /|" + html + "<a href=\"/\">Moved Permanently</a>.\n\n"},
      {"bytes above 0x7f are escaped in Location only", "GET", "//caf\xc3\xa9", "",
       "301|Location: /caf%c3%a9|" + html + "<a href=\"/caf\xc3\xa9\">Moved Permanently</a>.\n\n"},
      {"no match", "GET", "/other", "", notFound},
      {"CONNECT is never cleaned", "CONNECT", "", "", notFound},
  };
  RedirectText text;
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    EXPECT_EQ(answerOf(router, text, row.method, row.path, row.query), row.answer);
  }
}

// A path equal to a pattern takes the short way only where cleaning and decoding would have
// left it unchanged: a pattern that is not clean still has its path redirected, and one that
// holds an escape is still compared with the path decoded.
TEST(Router, aPathEqualToAPatternIsRoutedAsCleaningAndDecodingWould) {
  Router router;
  router.handle("/", named("root"));
  router.handle("/hello", named("hello"));
  router.handle("/static/", named("static"));
  router.handle("/a/../b", named("unclean"));
  router.handle("/x%41", named("escaped"));
  router.handle("/b", named("b"));
  struct Row {
    const char* name;
    std::string_view method;
    std::string_view path;
    std::string answer;
  };
  const Row rows[] = {
      {"the root", "GET", "/", "handler root"},
      {"an exact pattern", "GET", "/hello", "handler hello"},
      {"a subtree pattern itself", "GET", "/static/", "handler static"},
      {"below a subtree", "GET", "/static/x", "handler static"},
      {"an unclean pattern's own path is redirected", "POST", "/a/../b", "301|Location: /b|"},
      {"an escaped pattern never equals its own path decoded", "GET", "/x%41", "handler root"},
      {"CONNECT finds the pattern it names", "CONNECT", "/hello", "handler hello"},
  };
  RedirectText text;
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    EXPECT_EQ(answerOf(router, text, row.method, row.path), row.answer);
  }
}

TEST(Router, aWarmRedirectAllocatesNothing) {
  if (!base::kCountsAllocations) {
    GTEST_SKIP() << "operator new cannot be counted under ThreadSanitizer";
  }
  Router router;
  RedirectText text;
  Request r;
  r.method = "GET";
  r.path = "//a/./b/../hello";
  r.query = "x=1";
  ASSERT_EQ(route(router, r, text).answer.status, 301);  // the strings grow once
  base::beginAllocationCount();
  const Routing again = route(router, r, text);
  base::endAllocationCount();
  EXPECT_EQ(again.answer.status, 301);
  EXPECT_EQ(again.answer.lines[0].value, "/a/hello?x=1");
  EXPECT_EQ(base::allocationCount(), 0);
}

TEST(Router, givesBackTheStringsOfAHugeRedirect) {
  Router router;
  RedirectText text;
  const std::string path = "//" + std::string(1'000'000, '&');
  const std::string answer = answerOf(router, text, "GET", path);
  EXPECT_EQ(answer.substr(0, 4), "301|");
  EXPECT_GT(answer.size(), 6'000'000u);  // the anchor escapes every '&'
  EXPECT_GT(text.capacity(), 6'000'000u);
  text.trim();
  EXPECT_LE(text.capacity(), 3 * RedirectText::kKeptCapacity);
  // A small redirect keeps its strings for the next one.
  EXPECT_EQ(answerOf(router, text, "GET", "//a").substr(0, 4), "301|");
  const size_t warm = text.capacity();
  text.trim();
  EXPECT_EQ(text.capacity(), warm);
}

}  // namespace
}  // namespace server
