// A warm connection serves a request end to end through the real event loop without one heap
// allocation: read, parse, route, handler, head, sendmsg, and the buffers going back to the pool.
// Global operator new is replaced for this whole test binary with a wrapper around malloc that
// counts, on every thread, only while the count is armed.

#include <gtest/gtest.h>
#include <poll.h>
#include <sys/socket.h>

#include <atomic>
#include <cstdlib>
#include <new>
#include <string>
#include <string_view>

#include "server/http.h"
#include "server/server.h"
#include "server/wire_test_util.h"

// ThreadSanitizer links its own operator new and delete, which cannot be replaced beside it; that
// build runs the concurrency tests, and this one is left to the others.
#if defined(__has_feature)
#if __has_feature(thread_sanitizer)
#define SERVER_NO_COUNTED_NEW 1
#endif
#endif
#if defined(__SANITIZE_THREAD__)
#define SERVER_NO_COUNTED_NEW 1
#endif

namespace {

std::atomic<bool> counting{false};
std::atomic<long> allocations{0};

[[maybe_unused]] void* countedAlloc(std::size_t n) {
  if (counting.load(std::memory_order_relaxed)) {
    allocations.fetch_add(1, std::memory_order_relaxed);
  }
  return std::malloc(n == 0 ? 1 : n);
}

}  // namespace

#ifndef SERVER_NO_COUNTED_NEW
void* operator new(std::size_t n) {
  if (void* p = countedAlloc(n)) return p;
  throw std::bad_alloc();
}
void* operator new[](std::size_t n) {
  if (void* p = countedAlloc(n)) return p;
  throw std::bad_alloc();
}
void* operator new(std::size_t n, const std::nothrow_t&) noexcept {
  return countedAlloc(n);
}
void* operator new[](std::size_t n, const std::nothrow_t&) noexcept {
  return countedAlloc(n);
}
void operator delete(void* p) noexcept {
  std::free(p);
}
void operator delete[](void* p) noexcept {
  std::free(p);
}
void operator delete(void* p, std::size_t) noexcept {
  std::free(p);
}
void operator delete[](void* p, std::size_t) noexcept {
  std::free(p);
}
void operator delete(void* p, const std::nothrow_t&) noexcept {
  std::free(p);
}
void operator delete[](void* p, const std::nothrow_t&) noexcept {
  std::free(p);
}
#endif  // SERVER_NO_COUNTED_NEW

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
#ifdef SERVER_NO_COUNTED_NEW
  GTEST_SKIP() << "operator new cannot be counted under ThreadSanitizer";
#endif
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

  allocations = 0;
  counting = true;
  // The second exchange covers everything the loop did after sending the first answer.
  const size_t a = exchange(fd, kRequest, buf, first.size());
  const size_t b = exchange(fd, kRequest, buf, first.size());
  counting = false;

  EXPECT_EQ(a, first.size());
  EXPECT_EQ(b, first.size());
  EXPECT_EQ(std::string_view(buf, b).substr(b - 6), "Hello!");
  EXPECT_EQ(allocations.load(), 0);
  ::close(fd);
}

}  // namespace
}  // namespace server
