// A warm connection serves a request end to end through the real event loop without one heap
// allocation: read, parse, route, handler, head, send, and the buffers going back to the pool.
// Global operator new is replaced for this whole test binary with a wrapper around malloc that
// counts, on every thread, only while the count is armed (base/allocation_counter.h).

#include <gtest/gtest.h>
#include <poll.h>
#include <sys/socket.h>

#include <string>
#include <string_view>

#include "base/allocation_counter.h"
#include "server/http.h"
#include "server/server.h"
#include "server/wire_test_util.h"

namespace server {
namespace {

// One request and its whole answer with plain syscalls: nothing here allocates either.
// Returns the bytes received, 0 when the answer did not come in time.
size_t exchange(int fd, std::string_view request, char* buf, size_t want) {
  if (::send(fd, request.data(), request.size(), MSG_NOSIGNAL) !=
      static_cast<ssize_t>(request.size())) {
    return 0;
  }
  size_t got = 0;
  while (got < want) {
    struct pollfd p = {fd, POLLIN, 0};
    if (::poll(&p, 1, 5000) <= 0) return 0;
    const ssize_t n = ::recv(fd, buf + got, want - got, 0);
    if (n <= 0) return 0;
    got += static_cast<size_t>(n);
  }
  return got;
}

TEST(ServerAllocation, warmHelloRequestAllocatesNothing) {
  if (!base::kCountsAllocations) {
    GTEST_SKIP() << "operator new cannot be counted under ThreadSanitizer";
  }
  Router router;
  router.handle("/hello", [](ResponseWriter& w, const Request&) { w.write("Hello!"); });
  Server server(router, Server::Options{.loops = 1});
  ASSERT_EQ(server.listen("127.0.0.1:0"), "");
  server.start();
  const int fd = testing::connectTo(server.port());
  ASSERT_GE(fd, 0);

  constexpr std::string_view kRequest =
      "GET /hello HTTP/1.1\r\nHost: localhost:8080\r\nUser-Agent: bench\r\nAccept: */*\r\n\r\n";
  ASSERT_TRUE(testing::sendAll(fd, kRequest));
  const std::string first = testing::readResponse(fd);
  ASSERT_EQ(first.substr(first.size() - 6), "Hello!");
  char buf[1024];
  ASSERT_LT(first.size(), sizeof buf);
  for (int i = 0; i < 3; ++i) ASSERT_EQ(exchange(fd, kRequest, buf, first.size()), first.size());

  base::beginAllocationCount();
  // The second exchange covers everything the loop did after sending the first answer.
  const size_t a = exchange(fd, kRequest, buf, first.size());
  const size_t b = exchange(fd, kRequest, buf, first.size());
  base::endAllocationCount();

  EXPECT_EQ(a, first.size());
  EXPECT_EQ(b, first.size());
  EXPECT_EQ(std::string_view(buf, b).substr(b - 6), "Hello!");
  EXPECT_EQ(base::allocationCount(), 0);
  ::close(fd);
}

}  // namespace
}  // namespace server
