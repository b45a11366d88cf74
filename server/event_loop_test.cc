#include "server/event_loop.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <chrono>
#include <numeric>
#include <string>
#include <thread>
#include <vector>

#include "server/http.h"
#include "server/server.h"
#include "server/wire_test_util.h"

namespace server {
namespace {

using namespace std::chrono_literals;

constexpr const char* kHello = "GET /hello HTTP/1.1\r\nHost: x\r\n\r\n";
constexpr const char* kHelloThenClose =
    "GET /hello HTTP/1.1\r\nHost: x\r\nConnection: close\r\n\r\n";

int openConnections(const Server& server) {
  const std::vector<int> counts = server.openConnectionsPerLoop();
  return std::accumulate(counts.begin(), counts.end(), 0);
}

// A new connection whose request is queued before the loop accepts it, after connections that
// closed after one answer each (so the loop reads new ones at once), is served straight from
// the accept; one whose request comes later waits for it in the epoll set. Either way it is
// served again on the same connection afterwards (so the first kind joined the set too), and a
// closing answer ends with the stream's end.
TEST(EventLoop, servesANewConnectionWhetherItsRequestCameBeforeOrAfterTheAccept) {
  Router router;
  router.handle("/hello", [](ResponseWriter& w, const Request&) { w.write("Hello!"); });
  for (const bool askedFirst : {true, false}) {
    SCOPED_TRACE(askedFirst ? "asked before the accept" : "asked after the accept");
    Server server(router, Server::Options{.loops = 1});
    ASSERT_EQ(server.listen("127.0.0.1:0"), "");
    // Until the loop starts, connections wait in the kernel's queue with their requests.
    std::vector<int> closing;
    for (int i = 0; askedFirst && i < 40; ++i) {
      closing.push_back(testing::connectTo(server.port()));
      ASSERT_GE(closing.back(), 0);
      ASSERT_TRUE(testing::sendAll(closing.back(), kHelloThenClose));
    }
    const int fd = testing::connectTo(server.port());
    ASSERT_GE(fd, 0);
    if (askedFirst) {
      ASSERT_TRUE(testing::sendAll(fd, kHello));
    }
    server.start();
    for (int c : closing) {
      EXPECT_TRUE(testing::readResponse(c).ends_with("\r\n\r\nHello!"));
      EXPECT_TRUE(testing::closedByPeer(c));
      ::close(c);
    }
    if (!askedFirst) {
      for (int i = 0; i < 2500 && openConnections(server) == 0; ++i)
        std::this_thread::sleep_for(2ms);
      ASSERT_EQ(openConnections(server), 1);
      ASSERT_TRUE(testing::sendAll(fd, kHello));
    }
    EXPECT_TRUE(testing::readResponse(fd).ends_with("\r\n\r\nHello!"));
    ASSERT_TRUE(testing::sendAll(fd, kHello));
    EXPECT_TRUE(testing::readResponse(fd).ends_with("\r\n\r\nHello!"));
    ASSERT_TRUE(testing::sendAll(fd, kHelloThenClose));
    EXPECT_TRUE(testing::readResponse(fd).ends_with("\r\n\r\nHello!"));
    EXPECT_TRUE(testing::closedByPeer(fd));
    ::close(fd);
    server.stop();
  }
}

// Connections that close after one answer each, many at a time: every one is answered whole and
// ends cleanly, and none stays open in any loop afterwards.
TEST(EventLoop, closesEveryConnectionServedOnceFromTheAccept) {
  Router router;
  router.handle("/hello", [](ResponseWriter& w, const Request&) { w.write("Hello!"); });
  Server server(router, Server::Options{.loops = 2});
  ASSERT_EQ(server.listen("127.0.0.1:0"), "");
  std::vector<int> fds;
  for (int i = 0; i < 64; ++i) {
    fds.push_back(testing::connectTo(server.port()));
    ASSERT_GE(fds.back(), 0);
    ASSERT_TRUE(testing::sendAll(fds.back(), kHelloThenClose));
  }
  server.start();
  for (int fd : fds) {
    std::string rest;
    EXPECT_TRUE(testing::readResponse(fd, rest).ends_with("\r\n\r\nHello!"));
    EXPECT_TRUE(testing::closedByPeer(fd, rest));
    EXPECT_EQ(rest, "");
    ::close(fd);
  }
  for (int i = 0; i < 2500 && openConnections(server) != 0; ++i) std::this_thread::sleep_for(2ms);
  EXPECT_EQ(openConnections(server), 0);
}

}  // namespace
}  // namespace server
