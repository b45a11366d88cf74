// Many clients at once over several event loops: every request reaches its handler exactly once
// and every answer is whole and in order; stop() from a thread that is not serve()'s. Runs under
// TSan.

#include <gtest/gtest.h>

#include <atomic>
#include <cerrno>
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

TEST(ServerConcurrency, countsEveryRequestOnceAcrossLoops) {
  std::atomic<long> hellos{0};
  std::atomic<long> streams{0};
  const std::string streamed(10'000, 's');
  Router router;
  router.handle("/hello", [&](ResponseWriter& w, const Request&) {
    hellos.fetch_add(1, std::memory_order_relaxed);
    w.write("Hello!");
  });
  router.handle("/stream", [&](ResponseWriter& w, const Request&) {
    streams.fetch_add(1, std::memory_order_relaxed);
    for (size_t at = 0; at < streamed.size(); at += 1000) w.write(streamed.substr(at, 1000));
  });
  Server server(router, Server::Options{.loops = 4});
  ASSERT_EQ(server.listen("127.0.0.1:0"), "");
  server.start();

  constexpr int kClients = 16;
  constexpr int kRounds = 48;  // each of the four kinds equally often
  const std::string hello = "GET /hello HTTP/1.1\r\nHost: x\r\n\r\n";
  const std::string stream = "GET /stream HTTP/1.1\r\nHost: x\r\n\r\n";
  std::atomic<int> failures{0};
  std::atomic<long> sentHellos{0};
  std::atomic<long> sentStreams{0};
  std::vector<std::thread> clients;
  for (int c = 0; c < kClients; ++c) {
    clients.emplace_back([&, c] {
      int fd = testing::connectTo(server.port());
      std::string buffer;
      for (int round = 0; round < kRounds && fd >= 0; ++round) {
        // One at a time, a pipelined batch, a streamed body, or a new connection.
        const int kind = (c + round) % 4;
        int expected = 1;
        bool ok = true;
        if (kind == 0) {
          ok = testing::sendAll(fd, hello);
          sentHellos.fetch_add(1);
        } else if (kind == 1) {
          ok = testing::sendAll(fd, hello + hello + hello + hello);
          expected = 4;
          sentHellos.fetch_add(4);
        } else if (kind == 2) {
          ok = testing::sendAll(fd, stream);
          sentStreams.fetch_add(1);
        } else {
          ::close(fd);
          fd = testing::connectTo(server.port());
          buffer.clear();
          ok = fd >= 0 && testing::sendAll(fd, hello);
          sentHellos.fetch_add(1);
        }
        for (int i = 0; ok && i < expected; ++i) {
          const std::string response = testing::readResponse(fd, buffer);
          if (kind == 2) {
            bool whole = false;
            const size_t bodyAt = response.find("\r\n\r\n");
            ok = bodyAt != std::string::npos &&
                 testing::dechunk(std::string_view(response).substr(bodyAt + 4), nullptr, &whole) ==
                     streamed &&
                 whole;
          } else {
            ok = response.size() > 6 && response.substr(response.size() - 6) == "Hello!" &&
                 response.find("Content-Length: 6\r\n") != std::string::npos;
          }
        }
        if (!ok) failures.fetch_add(1);
      }
      if (fd >= 0) ::close(fd);
    });
  }
  for (std::thread& t : clients) t.join();
  server.stop();

  EXPECT_EQ(failures.load(), 0);
  EXPECT_EQ(hellos.load(), sentHellos.load());
  EXPECT_EQ(streams.load(), sentStreams.load());
  EXPECT_EQ(sentHellos.load() + sentStreams.load(),
            static_cast<long>(kClients) * kRounds / 4 * (1 + 4 + 1 + 1));
}

// Each loop accepts its own connections from the one socket: bursts of new connections reach
// every loop, and each connection is counted on exactly one.
TEST(ServerConcurrency, burstsOfNewConnectionsReachEveryLoop) {
  Router router;
  Server server(router, Server::Options{.loops = 4});
  ASSERT_EQ(server.listen("127.0.0.1:0"), "");
  server.start();
  const std::vector<int> fds = testing::connectUntilEveryLoopHolds(server, 64, 20);
  const std::vector<int> perLoop = server.openConnectionsPerLoop();
  ASSERT_EQ(perLoop.size(), 4u);
  EXPECT_EQ(std::accumulate(perLoop.begin(), perLoop.end(), size_t{0}), fds.size());
  for (int n : perLoop) EXPECT_GT(n, 0) << "of " << fds.size() << " connections";
  for (int fd : fds) ::close(fd);
  server.stop();
}

// stop() from another thread ends a serve() waiting on the owner's, every time the server
// serves anew.
TEST(ServerStop, endsAServeWaitingOnAnotherThread) {
  Router router;
  router.handle("/hello", [](ResponseWriter& w, const Request&) { w.write("Hello!"); });
  Server server(router, Server::Options{.loops = 1, .lingerDelay = std::chrono::milliseconds(500)});
  for (int round = 0; round < 3; ++round) {
    SCOPED_TRACE(round);
    ASSERT_EQ(server.listen("127.0.0.1:0"), "");
    std::atomic<bool> returned{false};
    std::string failure = "not returned";
    std::thread serving([&] {
      failure = server.serve();
      returned = true;
    });
    const int fd = testing::connectTo(server.port());
    ASSERT_GE(fd, 0);
    ASSERT_TRUE(testing::sendAll(fd, "GET /hello HTTP/1.1\r\nHost: x\r\n\r\n"));
    EXPECT_TRUE(testing::readResponse(fd).ends_with("\r\n\r\nHello!"));
    EXPECT_FALSE(returned) << "serve() returned before stop(): " << failure;
    const int port = server.port();
    server.stop();
    // stop() has waited until serve() was done with the server; its thread may not have left
    // the call yet, so `returned` is waited for, briefly, rather than looked at once.
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
    while (!returned && std::chrono::steady_clock::now() < deadline) std::this_thread::yield();
    EXPECT_TRUE(returned);
    serving.join();
    EXPECT_EQ(failure, "");
    EXPECT_EQ(testing::connectError(port), ECONNREFUSED);
    ::close(fd);
  }
}

}  // namespace
}  // namespace server
