#pragma once

// The routing policy, whole: a request whose path is not clean is redirected (301) to the cleaned
// path with its query; otherwise the router's match runs, and a path no pattern matches gets the
// 404. CONNECT names an authority, not a path: it is neither cleaned nor redirected, and with the
// routes all being paths it finds none.
//
// Used by one loop's thread at a time with that loop's RedirectText.

#include <string>
#include <string_view>

#include "server/http.h"

namespace server {

// A header line of one of the router's own answers.
struct AnswerLine {
  std::string_view name;
  std::string_view value;
};

// The router's own answer: status, head lines and body. Views into static text or into the
// loop's RedirectText, valid until that is used again.
struct RouterAnswer {
  int status = 200;
  AnswerLine lines[2];
  int lineCount = 0;
  std::string_view body;
};

// What to do for one request: run `handler`, or, when it is null, send `answer`.
struct Routing {
  const RequestHandler* handler = nullptr;
  RouterAnswer answer;
};

// A loop's working strings for redirect answers, so that warm redirects reuse their capacity.
// trim() frees them once they grew past kKeptCapacity, so one huge redirect does not pin its
// megabytes in the loop.
class RedirectText {
 public:
  static constexpr size_t kKeptCapacity = 4096;

  void trim();
  [[nodiscard]] size_t capacity() const;

 private:
  friend Routing route(const Router& router, const Request& request, RedirectText& text);
  std::string target_;    // the cleaned path and query
  std::string location_;  // the Location value
  std::string body_;      // the answer's body for GET
};

[[nodiscard]] Routing route(const Router& router, const Request& request, RedirectText& text);

}  // namespace server
