// The connection state machine driven by hand over a socket pair, for orders of events that a
// client over TCP meets only by chance: here the test decides when the socket is full and which
// event the loop would deliver next.

#include "server/connection.h"

#include <gtest/gtest.h>
#include <sys/epoll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <string>
#include <string_view>
#include <vector>

#include "server/http.h"
#include "server/wire_test_util.h"

namespace server {
namespace {

class Hooks final : public ConnectionHooks {
 public:
  void closeConnection(Connection& c) override {
    handler->releaseBuffers(c);
    ::close(c.fd);
    c.fd = -1;
    closed = true;
  }
  void deferConnection(Connection&) override {}
  void lingerConnection(Connection&) override {}

  LoopConnectionHandler* handler = nullptr;
  bool closed = false;
};

using testing::takeAll;

TEST(ConnectionEvents, sendsTheInterimAnswerWhenTheSocketTakesItWhileTheBodyIsAwaited) {
  Router router;
  Hooks hooks;
  LoopConnectionHandler handler(router, hooks);
  hooks.handler = &handler;
  int pair[2];
  ASSERT_EQ(::socketpair(AF_UNIX, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0, pair), 0);
  Connection c;
  c.fd = pair[0];
  const int client = pair[1];

  // The service's side is full, as it is behind an answer the client has not read yet.
  const std::string filler(4096, 'f');
  size_t filled = 0;
  for (size_t piece = filler.size(); piece > 0;) {
    const ssize_t n = ::send(c.fd, filler.data(), piece, MSG_DONTWAIT | MSG_NOSIGNAL);
    if (n > 0) {
      filled += static_cast<size_t>(n);
    } else {
      piece /= 2;
    }
  }
  const std::string_view head =
      "OPTIONS * HTTP/1.1\r\nHost: x\r\nExpect: 100-continue\r\nContent-Length: 5\r\n\r\n";
  ASSERT_EQ(::send(client, head.data(), head.size(), MSG_NOSIGNAL),
            static_cast<ssize_t>(head.size()));
  handler.onEvent(c, EPOLLIN | EPOLLOUT);
  ASSERT_FALSE(hooks.closed);

  // The client reads what was in the way; the socket has room again and says so. The client
  // waits for the interim answer before it sends the body.
  EXPECT_EQ(takeAll(client).size(), filled);
  handler.onEvent(c, EPOLLOUT);
  ASSERT_FALSE(hooks.closed);
  EXPECT_EQ(takeAll(client), "HTTP/1.1 100 Continue\r\n\r\n");

  ASSERT_EQ(::send(client, "hello", 5, MSG_NOSIGNAL), 5);
  handler.onEvent(c, EPOLLIN);
  const std::string answer = takeAll(client);
  EXPECT_EQ(answer.substr(0, answer.find("\r\n")), "HTTP/1.1 200 OK") << answer;
  EXPECT_NE(answer.find("\r\nContent-Length: 0\r\n"), std::string::npos) << answer;
  EXPECT_FALSE(hooks.closed);  // the connection is kept

  if (!hooks.closed) hooks.closeConnection(c);
  ::close(client);
}

// The whole answer to `request`, sent alone on a new connection served by `handler`.
std::string answerOn(LoopConnectionHandler& handler, Hooks& hooks, std::string_view request) {
  int pair[2];
  if (::socketpair(AF_UNIX, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0, pair) != 0) return {};
  Connection c;
  c.fd = pair[0];
  hooks.closed = false;
  (void)::send(pair[1], request.data(), request.size(), MSG_NOSIGNAL);
  handler.onEvent(c, EPOLLIN | EPOLLOUT);
  std::string answer = takeAll(pair[1]);
  if (!hooks.closed) hooks.closeConnection(c);
  ::close(pair[1]);
  return answer;
}

// The answer with its Date line's value blanked: two loops may cross a second between them.
std::string withoutDate(std::string answer) {
  const size_t at = answer.find("\r\nDate: ");
  if (at != std::string::npos) answer.replace(at + 8, answer.find("\r\n", at + 2) - at - 8, "-");
  return answer;
}

// `handler` answers `request` (Date value aside) as a loop that has answered nothing before.
void expectTheAnswerOfAFreshLoop(const Router& router, LoopConnectionHandler& handler, Hooks& hooks,
                                 std::string_view request) {
  Hooks freshHooks;
  LoopConnectionHandler fresh(router, freshHooks);
  freshHooks.handler = &fresh;
  const std::string expected = withoutDate(answerOn(fresh, freshHooks, request));
  ASSERT_NE(expected.find("\r\n\r\n"), std::string::npos) << expected;
  EXPECT_EQ(withoutDate(answerOn(handler, hooks, request)), expected);
}

// A loop remembers the head of its last plain answer; every answer that differs from it in any
// way that shows in the head still gets its own head, byte for byte as a loop that remembers
// nothing writes it.
TEST(ConnectionEvents, answersOneAfterAnotherHaveTheHeadsOfAnswersAlone) {
  Router router;
  router.handle("/a", [](ResponseWriter& w, const Request&) { w.write("Hello!"); });
  router.handle("/b", [](ResponseWriter& w, const Request&) { w.write("Hello?"); });
  router.handle("/c", [](ResponseWriter& w, const Request&) { w.write("<html>"); });
  router.handle("/d", [](ResponseWriter& w, const Request&) { w.write("Hello!!"); });
  router.handle("/e", [](ResponseWriter&, const Request&) {});
  Hooks hooks;
  LoopConnectionHandler handler(router, hooks);
  hooks.handler = &handler;
  const std::vector<std::string_view> requests = {
      "GET /a HTTP/1.1\r\nHost: x\r\n\r\n",
      "GET /a HTTP/1.1\r\nHost: x\r\n\r\n",
      "GET /a HTTP/1.0\r\n\r\n",
      "GET /a HTTP/1.0\r\nConnection: keep-alive\r\n\r\n",
      "HEAD /a HTTP/1.1\r\nHost: x\r\n\r\n",
      "GET /a HTTP/1.1\r\nHost: x\r\nConnection: close\r\n\r\n",
      "GET /b HTTP/1.1\r\nHost: x\r\n\r\n",
      "GET /c HTTP/1.1\r\nHost: x\r\n\r\n",
      "GET /d HTTP/1.1\r\nHost: x\r\n\r\n",
      "GET /e HTTP/1.1\r\nHost: x\r\n\r\n",
      "HEAD /e HTTP/1.1\r\nHost: x\r\n\r\n",
      "POST /a HTTP/1.1\r\nHost: x\r\nContent-Length: 3\r\n\r\nabc",
      "GET /nowhere HTTP/1.1\r\nHost: x\r\n\r\n",
      "GET /a HTTP/1.1\r\nHost: x\r\n\r\n",
  };
  for (const std::string_view request : requests) {
    SCOPED_TRACE(std::string(request));
    expectTheAnswerOfAFreshLoop(router, handler, hooks, request);
  }
}

// A loop remembers a few answers at once: requests that take turns, more kinds of them than it
// keeps, each still get the answer a loop that remembers nothing gives, whichever copy a turn
// finds or pushes out.
TEST(ConnectionEvents, answersTakingTurnsHaveTheHeadsOfAnswersAlone) {
  Router router;
  router.handle("/a", [](ResponseWriter& w, const Request&) { w.write("Hello!"); });
  router.handle("/b", [](ResponseWriter& w, const Request&) { w.write("Simple"); });
  router.handle("/c", [](ResponseWriter& w, const Request&) { w.write("<html>"); });
  Hooks hooks;
  LoopConnectionHandler handler(router, hooks);
  hooks.handler = &handler;
  const std::vector<std::string_view> kinds = {
      "GET /a HTTP/1.1\r\nHost: x\r\n\r\n",
      "GET /b HTTP/1.1\r\nHost: x\r\n\r\n",
      "HEAD /a HTTP/1.1\r\nHost: x\r\n\r\n",
      "GET /a HTTP/1.0\r\n\r\n",
      "GET /c HTTP/1.1\r\nHost: x\r\n\r\n",
      "GET /a HTTP/1.1\r\nHost: x\r\nConnection: close\r\n\r\n",
  };
  // Three kinds in turn (each found again), then all six (more than are kept), then back.
  const std::vector<size_t> order = {0, 1, 2, 0, 1, 2, 0, 1, 2, 3, 4, 5, 0, 1, 2, 3,
                                     4, 5, 5, 4, 3, 2, 1, 0, 0, 2, 4, 1, 3, 5, 0, 1};
  for (const size_t k : order) {
    const std::string_view request = kinds[k];
    SCOPED_TRACE(std::string(request));
    expectTheAnswerOfAFreshLoop(router, handler, hooks, request);
  }
}

}  // namespace
}  // namespace server
