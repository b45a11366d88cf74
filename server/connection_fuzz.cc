// Fuzzes a whole connection: byte streams, cut into pieces where the input says, go through the
// real state machine (LoopConnectionHandler), response writer and output over a socket pair, as
// one pipelined client would send them. Beyond "no crash, no sanitizer report, no leak", it
// checks that the service's side always speaks first with a status line, that a connection the
// handler closed is never touched again, and that every descriptor is given back.
//
// Input: byte 0 holds flags; then pieces, each a 3-byte little-endian length and that many bytes
// (the last one cut short by the end of the input). Pieces up to 2 MiB in all reach the head and
// body limits.

#include <fcntl.h>
#include <sys/epoll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <stdexcept>
#include <string>
#include <string_view>

#include "server/connection.h"
#include "server/http.h"

namespace {

using server::Connection;
using server::ConnectionHooks;
using server::LoopConnectionHandler;

void check(bool ok) {
  if (!ok) std::abort();
}

constexpr size_t kMaxInput = 2 * 1024 * 1024;

class Hooks final : public ConnectionHooks {
 public:
  void closeConnection(Connection& c) override {
    check(!closed);
    handler->releaseBuffers(c);
    ::close(c.fd);
    c.fd = -1;  // anything the handler still did with it would fail and close it again
    closed = true;
  }
  void deferConnection(Connection&) override { deferred = true; }
  void lingerConnection(Connection&) override { lingering = true; }

  LoopConnectionHandler* handler = nullptr;
  bool closed = false;
  bool deferred = false;
  bool lingering = false;
};

server::Router& fuzzRouter() {
  static auto* router = [] {
    auto* r = new server::Router;
    r->handle("/", [](server::ResponseWriter& w, const server::Request&) {
      w.write("Simple Tesvar metrics service");
    });
    r->handle("/hello",
              [](server::ResponseWriter& w, const server::Request&) { w.write("Hello!"); });
    // The shape of a scrape: one large write, then many line-sized ones.
    r->handle("/metrics", [](server::ResponseWriter& w, const server::Request&) {
      w.write(std::string(3000, 'm'));
      for (int i = 0; i < 100; ++i) w.write("metric_line 12345\n");
    });
    // More than the socket pair holds, so that the answer waits in the pending output.
    r->handle("/big", [](server::ResponseWriter& w, const server::Request&) {
      const std::string piece(64 * 1024, 'b');
      for (int i = 0; i < 8; ++i) w.write(piece);
    });
    r->handle("/throw", [](server::ResponseWriter& w, const server::Request&) {
      w.write("partial");
      throw std::runtime_error("escaped");
    });
    return r;
  }();
  return *router;
}

struct Run {
  Hooks hooks;
  LoopConnectionHandler handler{fuzzRouter(), hooks};
  Connection c;
  int client = -1;
  std::string seen;  // the first bytes the client received
  bool clientReads = true;

  Run() { hooks.handler = &handler; }

  // The client takes what the service sent (unless it plays one that never reads).
  void receive() {
    if (!clientReads) return;
    char buf[65536];
    for (;;) {
      const ssize_t n = ::recv(client, buf, sizeof buf, MSG_DONTWAIT);
      if (n <= 0) return;
      if (seen.size() < 64) seen.append(buf, static_cast<size_t>(std::min<ssize_t>(n, 64)));
    }
  }

  // One event for the service, and the deferred turns it asked for.
  void event(uint32_t events) {
    if (hooks.closed) return;
    handler.onEvent(c, events);
    for (int turns = 0; hooks.deferred && !hooks.closed && turns < 1000; ++turns) {
      hooks.deferred = false;
      handler.resume(c);
    }
  }

  void send(std::string_view piece) {
    int stalls = 0;
    while (!piece.empty() && !hooks.closed) {
      const ssize_t n = ::send(client, piece.data(), piece.size(), MSG_DONTWAIT | MSG_NOSIGNAL);
      if (n > 0) {
        piece.remove_prefix(static_cast<size_t>(n));
        stalls = 0;
      } else if (++stalls > 3) {
        return;  // the service reads no more (a client that does not read its answers)
      }
      event(EPOLLIN | EPOLLOUT);
      receive();
    }
    event(EPOLLIN | EPOLLOUT);
    receive();
  }
};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size == 0 || size > kMaxInput) return 0;
  const uint8_t flags = data[0];
  int pair[2];
  check(::socketpair(AF_UNIX, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0, pair) == 0);
  Run run;
  run.c.fd = pair[0];
  run.client = pair[1];
  run.clientReads = (flags & 1) == 0;
  if ((flags & 2) != 0) {
    const int small = 4096;
    ::setsockopt(pair[0], SOL_SOCKET, SO_SNDBUF, &small, sizeof small);
  }

  size_t at = 1;
  while (at < size && !run.hooks.closed) {
    size_t length = 0;
    for (int i = 0; i < 3 && at < size; ++i) length |= static_cast<size_t>(data[at++]) << (8 * i);
    length = std::min(length, size - at);
    run.send(std::string_view(reinterpret_cast<const char*>(data + at), length));
    at += length;
  }
  if ((flags & 4) != 0 && !run.hooks.closed) {
    ::shutdown(run.client, SHUT_WR);
    run.event(EPOLLIN | EPOLLRDHUP);
  }
  run.clientReads = true;
  for (int i = 0; i < 64 && !run.hooks.closed; ++i) {
    run.receive();
    run.event(EPOLLOUT);
  }
  run.receive();
  // Whatever the service sent begins with a status line.
  check(run.seen.empty() || run.seen.rfind("HTTP/1.", 0) == 0);
  if (!run.hooks.closed) run.hooks.closeConnection(run.c);
  ::close(run.client);
  return 0;
}
