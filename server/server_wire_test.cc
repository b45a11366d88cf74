// The server as a client meets it: an in-process server on an ephemeral loopback port, raw bytes
// in, exact bytes out (only the Date value is matched by its form).

#include <dirent.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <sys/socket.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstring>
#include <mutex>
#include <string>
#include <thread>

#include "base/thread.h"
#include "server/http.h"
#include "server/request_parser.h"
#include "server/server.h"
#include "server/wire_test_util.h"

namespace server {
namespace {

using namespace std::chrono_literals;
using testing::closedByPeer;
using testing::connectError;
using testing::connectTo;
using testing::dechunk;
using testing::readResponse;
using testing::readSome;
using testing::readToEnd;
using testing::sendAll;
using testing::withoutDate;

constexpr std::string_view kBanner = "Simple Tesvar metrics service";

// Text in the shape of an exposition: one large write, then many line-sized ones.
std::string expositionText() {
  std::string text;
  for (int i = 0; i < 60; ++i) {
    text += "# HELP metric_" + std::to_string(i) + " A metric.\n# TYPE metric_" +
            std::to_string(i) + " counter\nmetric_" + std::to_string(i) + " " +
            std::to_string(i * 7) + "\n";
  }
  return text;
}

// Bytes of a repeating pattern, starting `offset` bytes into it, so that a body that lost, doubled
// or reordered a piece does not compare equal.
std::string pattern(size_t offset, size_t n) {
  std::string s(n, ' ');
  for (size_t i = 0; i < n; ++i) s[i] = static_cast<char>('a' + (offset + i) % 23);
  return s;
}

int openDescriptors() {
  int n = 0;
  DIR* d = ::opendir("/proc/self/fd");
  while (d != nullptr && ::readdir(d) != nullptr) ++n;
  if (d != nullptr) ::closedir(d);
  return n;
}

// The server closes a connection on its own loop, with nothing to tell a test when: the count of
// open descriptors once it is `want`, or what it is when 10 s have passed.
int waitForOpenDescriptors(int want) {
  const auto deadline = std::chrono::steady_clock::now() + 10s;
  int now = openDescriptors();
  while (now != want && std::chrono::steady_clock::now() < deadline) {
    std::this_thread::sleep_for(5ms);
    now = openDescriptors();
  }
  return now;
}

// Waits until the peer has ended its side of the stream or reset it, without reading; false when
// neither happened within 10 s.
bool peerEndedOrReset(int fd) {
  struct pollfd p = {fd, POLLRDHUP, 0};
  return ::poll(&p, 1, 10'000) == 1 && (p.revents & (POLLRDHUP | POLLHUP | POLLERR)) != 0;
}

class WireTest : public ::testing::Test {
 protected:
  WireTest() {
    router_.handle("/", [](ResponseWriter& w, const Request&) { w.write(kBanner); });
    router_.handle("/hello", [](ResponseWriter& w, const Request&) { w.write("Hello!"); });
    router_.handle("/metrics", [](ResponseWriter& w, const Request&) {
      const std::string text = expositionText();
      const size_t split = 3000;
      w.write(std::string_view(text).substr(0, split));
      std::string_view rest = std::string_view(text).substr(split);
      while (!rest.empty()) {
        const size_t line = rest.find('\n') + 1;
        w.write(rest.substr(0, line));
        rest.remove_prefix(line);
      }
    });
    // Writes the sizes listed in the query ("3000,100"), in that order.
    router_.handle("/blocks", [](ResponseWriter& w, const Request& r) {
      std::string_view q = r.query;
      size_t offset = 0;
      while (!q.empty()) {
        const size_t comma = q.find(',');
        const size_t n = std::stoul(std::string(q.substr(0, comma)));
        w.write(pattern(offset, n));
        offset += n;
        q = comma == std::string_view::npos ? std::string_view() : q.substr(comma + 1);
      }
    });
    router_.handle("/html", [](ResponseWriter& w, const Request&) { w.write("<html><p>hi</p>"); });
    // Far more than the socket buffers hold, in 64 KiB writes.
    router_.handle("/huge", [this](ResponseWriter& w, const Request&) {
      const std::string piece(64 * 1024, 'x');
      for (int i = 0; i < 256; ++i) w.write(piece);
      std::lock_guard<std::mutex> lock(mu_);
      ++hugeDone_;
      cv_.notify_all();
    });
    EXPECT_EQ(server_.listen("127.0.0.1:0"), "");
    server_.start();
  }

  int connect() {
    const int fd = connectTo(server_.port());
    EXPECT_GE(fd, 0);
    return fd;
  }

  // The Hello exchange, as proof that a connection is still served.
  void expectServedAgain(int fd) {
    ASSERT_TRUE(sendAll(fd, "GET /hello HTTP/1.1\r\nHost: x\r\n\r\n"));
    EXPECT_EQ(withoutDate(readResponse(fd)), kHelloAnswer);
  }

  static constexpr std::string_view kHelloAnswer =
      "HTTP/1.1 200 OK\r\nDate: DATE\r\nContent-Length: 6\r\n"
      "Content-Type: text/plain; charset=utf-8\r\n\r\nHello!";

  Router router_;
  Server server_{router_, Server::Options{.loops = 2, .lingerDelay = 500ms}};
  std::mutex mu_;
  std::condition_variable cv_;
  int hugeDone_ = 0;
};

TEST_F(WireTest, answersEachRequestExactly) {
  struct Row {
    const char* name;
    std::string request;
    std::string expected;  // with "DATE" for the Date value
    bool staysOpen;
    bool head = false;
  };
  const std::string ct = "Content-Type: text/plain; charset=utf-8\r\n";
  const std::string banner11 = "HTTP/1.1 200 OK\r\nDate: DATE\r\nContent-Length: 29\r\n" + ct +
                               "\r\n" + std::string(kBanner);
  const std::string redirect =
      "HTTP/1.1 301 Moved Permanently\r\nContent-Type: text/html; charset=utf-8\r\n"
      "Location: /hello\r\nDate: DATE\r\nContent-Length: 41\r\n\r\n"
      "<a href=\"/hello\">Moved Permanently</a>.\n\n";
  const std::string hello = std::string(kHelloAnswer);
  const std::string closeHello = "HTTP/1.1 200 OK\r\nDate: DATE\r\nContent-Length: 6\r\n" + ct +
                                 "Connection: close\r\n\r\nHello!";
  const Row rows[] = {
      {"hello", "GET /hello HTTP/1.1\r\nHost: x\r\n\r\n", hello, true},
      {"root", "GET / HTTP/1.1\r\nHost: x\r\n\r\n", banner11, true},
      {"other paths get the banner", "GET /foo/bar?q=1 HTTP/1.1\r\nHost: x\r\n\r\n", banner11,
       true},
      {"trailing slash is another path", "GET /hello/ HTTP/1.1\r\nHost: x\r\n\r\n", banner11, true},
      {"escaped letter is decoded for matching", "GET /hell%6F HTTP/1.1\r\nHost: x\r\n\r\n", hello,
       true},
      {"absolute form", "GET http://x/hello HTTP/1.1\r\nHost: x\r\n\r\n", hello, true},
      {"any method", "DELETE /hello HTTP/1.1\r\nHost: x\r\n\r\n", hello, true},
      {"version 1.2 is served as 1.1", "GET /hello HTTP/1.2\r\nHost: x\r\n\r\n", hello, true},
      {"1.0 closes", "GET / HTTP/1.0\r\n\r\n",
       "HTTP/1.0 200 OK\r\nDate: DATE\r\nContent-Length: 29\r\n" + ct + "\r\n" +
           std::string(kBanner),
       false},
      {"1.0 keep-alive", "GET / HTTP/1.0\r\nConnection: keep-alive\r\n\r\n",
       "HTTP/1.0 200 OK\r\nDate: DATE\r\nContent-Length: 29\r\n" + ct +
           "Connection: keep-alive\r\n\r\n" + std::string(kBanner),
       true},
      {"1.0 keep-alive and close", "GET / HTTP/1.0\r\nConnection: keep-alive, close\r\n\r\n",
       "HTTP/1.0 200 OK\r\nDate: DATE\r\nContent-Length: 29\r\n" + ct + "\r\n" +
           std::string(kBanner),
       false},
      {"1.1 close", "GET /hello HTTP/1.1\r\nHost: x\r\nConnection: close\r\n\r\n", closeHello,
       false},
      {"HEAD root", "HEAD / HTTP/1.1\r\nHost: x\r\n\r\n",
       "HTTP/1.1 200 OK\r\nDate: DATE\r\nContent-Length: 29\r\n" + ct + "\r\n", true, true},
      {"HEAD of a streamed body", "HEAD /metrics HTTP/1.1\r\nHost: x\r\n\r\n",
       "HTTP/1.1 200 OK\r\nDate: DATE\r\n" + ct + "\r\n", true, true},
      {"HEAD 1.0 keep-alive of a streamed body",
       "HEAD /metrics HTTP/1.0\r\nConnection: keep-alive\r\n\r\n",
       "HTTP/1.0 200 OK\r\nDate: DATE\r\n" + ct + "Connection: keep-alive\r\n\r\n", true, true},
      {"sniffed html", "GET /html HTTP/1.1\r\nHost: x\r\n\r\n",
       "HTTP/1.1 200 OK\r\nDate: DATE\r\nContent-Length: 15\r\n"
       "Content-Type: text/html; charset=utf-8\r\n\r\n<html><p>hi</p>",
       true},
      {"empty body has no type", "GET /blocks HTTP/1.1\r\nHost: x\r\n\r\n",
       "HTTP/1.1 200 OK\r\nDate: DATE\r\nContent-Length: 0\r\n\r\n", true},
      {"redirect of a double slash", "GET //hello HTTP/1.1\r\nHost: x\r\n\r\n", redirect, true},
      {"redirect of a dot segment", "GET /./hello HTTP/1.1\r\nHost: x\r\n\r\n", redirect, true},
      {"redirect of a dot-dot segment", "GET /a/../hello HTTP/1.1\r\nHost: x\r\n\r\n", redirect,
       true},
      {"redirect keeps the query", "GET //hello?x=1 HTTP/1.1\r\nHost: x\r\n\r\n",
       "HTTP/1.1 301 Moved Permanently\r\nContent-Type: text/html; charset=utf-8\r\n"
       "Location: /hello?x=1\r\nDate: DATE\r\nContent-Length: 45\r\n\r\n"
       "<a href=\"/hello?x=1\">Moved Permanently</a>.\n\n",
       true},
      {"redirect for HEAD", "HEAD //hello HTTP/1.1\r\nHost: x\r\n\r\n",
       "HTTP/1.1 301 Moved Permanently\r\nContent-Type: text/html; charset=utf-8\r\n"
       "Location: /hello\r\nDate: DATE\r\n\r\n",
       true, true},
      {"redirect for POST", "POST //hello HTTP/1.1\r\nHost: x\r\n\r\n",
       "HTTP/1.1 301 Moved Permanently\r\nLocation: /hello\r\nDate: DATE\r\n"
       "Content-Length: 0\r\n\r\n",
       true},
      {"absolute form without a path", "GET http://x HTTP/1.1\r\nHost: x\r\n\r\n",
       "HTTP/1.1 301 Moved Permanently\r\nContent-Type: text/html; charset=utf-8\r\n"
       "Location: /\r\nDate: DATE\r\nContent-Length: 36\r\n\r\n"
       "<a href=\"/\">Moved Permanently</a>.\n\n",
       true},
      {"OPTIONS *", "OPTIONS * HTTP/1.1\r\nHost: x\r\n\r\n",
       "HTTP/1.1 200 OK\r\nContent-Length: 0\r\nDate: DATE\r\n\r\n", true},
      {"OPTIONS * reads a small body",
       "OPTIONS * HTTP/1.1\r\nHost: x\r\nContent-Length: 10\r\n\r\n0123456789",
       "HTTP/1.1 200 OK\r\nContent-Length: 0\r\nDate: DATE\r\n\r\n", true},
      {"OPTIONS * drops the rest of a body over 4 KiB like any unread body",
       "OPTIONS * HTTP/1.1\r\nHost: x\r\nContent-Length: 5000\r\n\r\n" + std::string(5000, 'b'),
       "HTTP/1.1 200 OK\r\nContent-Length: 0\r\nDate: DATE\r\n\r\n", true},
      {"OPTIONS * with a rest too large to drop",
       "OPTIONS * HTTP/1.1\r\nHost: x\r\nContent-Length: 266240\r\n\r\n",
       "HTTP/1.1 200 OK\r\nContent-Length: 0\r\nDate: DATE\r\nConnection: close\r\n\r\n", false},
      {"OPTIONS * with a chunked rest too large to drop",
       "OPTIONS * HTTP/1.1\r\nHost: x\r\nTransfer-Encoding: chunked\r\n\r\n41001\r\n",
       "HTTP/1.1 200 OK\r\nContent-Length: 0\r\nDate: DATE\r\nConnection: close\r\n\r\n", false},
      {"OPTIONS * 1.0 keep-alive with a rest too large to drop",
       "OPTIONS * HTTP/1.0\r\nConnection: keep-alive\r\nContent-Length: 300000\r\n\r\n",
       "HTTP/1.0 200 OK\r\nContent-Length: 0\r\nDate: DATE\r\nConnection: close\r\n\r\n", false},
      {"other method on *", "GET * HTTP/1.1\r\nHost: x\r\n\r\n",
       "HTTP/1.1 400 Bad Request\r\nConnection: close\r\nDate: DATE\r\nContent-Length: 0\r\n\r\n",
       false},
      {"other method on * over 1.0 keep-alive still closes",
       "GET * HTTP/1.0\r\nConnection: keep-alive\r\n\r\n",
       "HTTP/1.0 400 Bad Request\r\nDate: DATE\r\nContent-Length: 0\r\n\r\n", false},
      {"HTTP/2 preface", "PRI * HTTP/2.0\r\n\r\nSM\r\n\r\n",
       "HTTP/1.1 400 Bad Request\r\nConnection: close\r\nDate: DATE\r\nContent-Length: 0\r\n\r\n",
       false},
      {"unknown expectation", "GET / HTTP/1.1\r\nHost: x\r\nExpect: foo\r\n\r\n",
       "HTTP/1.1 417 Expectation Failed\r\nConnection: close\r\nDate: DATE\r\n"
       "Content-Length: 0\r\n\r\n",
       false},
      {"100-continue is never sent",
       "POST /hello HTTP/1.1\r\nHost: x\r\nContent-Length: 10\r\nExpect: 100-continue\r\n\r\n",
       closeHello, false},
      {"small body is dropped",
       "POST /hello HTTP/1.1\r\nHost: x\r\nContent-Length: 1000\r\n\r\n" + std::string(1000, 'b'),
       hello, true},
      {"chunked body is dropped",
       "POST /hello HTTP/1.1\r\nHost: x\r\nTransfer-Encoding: chunked\r\n\r\n"
       "5\r\nhello\r\n3;ext=1\r\nabc\r\n0\r\nTrailer: t\r\n\r\n",
       hello, true},
      {"chunked body over 256 KiB",
       "POST /hello HTTP/1.1\r\nHost: x\r\nTransfer-Encoding: chunked\r\n\r\n40001\r\n", closeHello,
       false},
      {"malformed chunked body",
       "POST /hello HTTP/1.1\r\nHost: x\r\nTransfer-Encoding: chunked\r\n\r\nzz\r\n", closeHello,
       false},
      {"blanks before a chunk extension",
       "POST /hello HTTP/1.1\r\nHost: x\r\nTransfer-Encoding: chunked\r\n\r\n"
       "5 ;a=b\r\nhello\r\n0\r\n\r\n",
       hello, true},
      {"a NUL in a chunk extension",
       "POST /hello HTTP/1.1\r\nHost: x\r\nTransfer-Encoding: chunked\r\n\r\n" +
           std::string("5;a\0b\r\nhello\r\n0\r\n\r\n", 19),
       closeHello, false},
      {"a NUL in a trailer",
       "POST /hello HTTP/1.1\r\nHost: x\r\nTransfer-Encoding: chunked\r\n\r\n" +
           std::string("0\r\nT: a\0b\r\n\r\n", 14),
       closeHello, false},
      {"a blank in a trailer's name",
       "POST /hello HTTP/1.1\r\nHost: x\r\nTransfer-Encoding: chunked\r\n\r\n"
       "0\r\nT x: t\r\n\r\n",
       closeHello, false},
      {"1.0 large body says close",
       "POST / HTTP/1.0\r\nConnection: keep-alive\r\nContent-Length: 300000\r\n\r\nbbbb",
       "HTTP/1.0 200 OK\r\nDate: DATE\r\nContent-Length: 29\r\n" + ct +
           "Connection: close\r\n\r\n" + std::string(kBanner),
       false},
      {"CONNECT finds no route", "CONNECT x:443 HTTP/1.1\r\nHost: x:443\r\n\r\n",
       "HTTP/1.1 404 Not Found\r\nContent-Type: text/plain; charset=utf-8\r\n"
       "X-Content-Type-Options: nosniff\r\nDate: DATE\r\nContent-Length: 19\r\n\r\n"
       "404 page not found\n",
       true},
      {"1.1 without Host", "GET / HTTP/1.1\r\n\r\n",
       "HTTP/1.1 400 Bad Request: missing required Host header\r\nContent-Type: text/plain; "
       "charset=utf-8\r\nConnection: close\r\n\r\n400 Bad Request: missing required Host header",
       false},
      {"1.0 without Host is served", "GET /hello HTTP/1.0\r\n\r\n",
       "HTTP/1.0 200 OK\r\nDate: DATE\r\nContent-Length: 6\r\n" + ct + "\r\nHello!", false},
      {"garbage", "\x01\x02 garbage\r\n\r\n",
       "HTTP/1.1 400 Bad Request\r\nContent-Type: text/plain; charset=utf-8\r\n"
       "Connection: close\r\n\r\n400 Bad Request",
       false},
      {"unsupported transfer encoding",
       "POST / HTTP/1.1\r\nHost: x\r\nTransfer-Encoding: gzip\r\n\r\n",
       "HTTP/1.1 501 Not Implemented\r\nContent-Type: text/plain; charset=utf-8\r\n"
       "Connection: close\r\n\r\nUnsupported transfer encoding",
       false},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    const int fd = connect();
    ASSERT_TRUE(sendAll(fd, row.request));
    std::string buffer;
    EXPECT_EQ(withoutDate(readResponse(fd, buffer, row.head)), row.expected);
    EXPECT_EQ(buffer, "");
    if (row.staysOpen) {
      expectServedAgain(fd);
    } else {
      EXPECT_TRUE(closedByPeer(fd));
    }
    ::close(fd);
  }
}

// A request with two framings, or with a Transfer-Encoding HTTP/1.0 does not have: a front end
// that framed it by its Content-Length forwards the bytes after the chunked body as part of it,
// and whatever the server read from them as the next request would be answered in another
// client's place. Each is answered, closed, and nothing after it is read as a request.
TEST_F(WireTest, closesAfterARequestWhoseFramingIsInDoubt) {
  // 41 bytes: the last chunk, then a request that a redirect would answer.
  const std::string body = "0\r\n\r\nGET //smuggled HTTP/1.1\r\nHost: x\r\n\r\n";
  ASSERT_EQ(body.size(), 41u);
  const std::string ct = "Content-Type: text/plain; charset=utf-8\r\n";
  const std::string closeHello = "HTTP/1.1 200 OK\r\nDate: DATE\r\nContent-Length: 6\r\n" + ct +
                                 "Connection: close\r\n\r\nHello!";
  const std::string post = "POST /hello HTTP/1.1\r\nHost: x\r\n";
  struct Row {
    const char* name;
    std::string request;
    std::string expected;
  };
  const Row rows[] = {
      {"length first", post + "Content-Length: 41\r\nTransfer-Encoding: chunked\r\n\r\n" + body,
       closeHello},
      {"chunked first", post + "Transfer-Encoding: chunked\r\nContent-Length: 41\r\n\r\n" + body,
       closeHello},
      {"Chunked", post + "Content-Length: 41\r\nTransfer-Encoding: Chunked\r\n\r\n" + body,
       closeHello},
      {"CHUNKED", post + "Content-Length: 41\r\nTransfer-Encoding: CHUNKED\r\n\r\n" + body,
       closeHello},
      {"tab before the value",
       post + "Content-Length: 41\r\nTransfer-Encoding:\tchunked\r\n\r\n" + body, closeHello},
      {"blank after the value",
       post + "Content-Length: 41\r\nTransfer-Encoding: chunked \r\n\r\n" + body, closeHello},
      {"blanks around the value",
       post + "Content-Length: 41\r\nTransfer-Encoding:   chunked  \r\n\r\n" + body, closeHello},
      {"names in lower case",
       post + "content-length: 41\r\ntransfer-encoding: chunked\r\n\r\n" + body, closeHello},
      {"names in upper case",
       post + "CONTENT-LENGTH: 41\r\nTRANSFER-ENCODING: chunked\r\n\r\n" + body, closeHello},
      {"names in mixed case",
       post + "Content-length: 41\r\nTransfer-encoding: chunked\r\n\r\n" + body, closeHello},
      {"Transfer-Encoding after a bare LF",
       post + "Content-Length: 41\r\nX-A: b\nTransfer-Encoding: chunked\r\n\r\n" + body,
       closeHello},
      {"a Content-Length of 0",
       post + "Content-Length: 0\r\nTransfer-Encoding: chunked\r\n\r\n" + body, closeHello},
      {"HTTP/1.2",
       "POST /hello HTTP/1.2\r\nHost: x\r\nContent-Length: 41\r\nTransfer-Encoding: "
       "chunked\r\n\r\n" +
           body,
       closeHello},
      {"OPTIONS *",
       "OPTIONS * HTTP/1.1\r\nHost: x\r\nContent-Length: 41\r\nTransfer-Encoding: "
       "chunked\r\n\r\n" +
           body,
       "HTTP/1.1 200 OK\r\nContent-Length: 0\r\nDate: DATE\r\nConnection: close\r\n\r\n"},
      {"1.0 keep-alive with chunked and a length",
       "POST /hello HTTP/1.0\r\nConnection: keep-alive\r\nTransfer-Encoding: chunked\r\n"
       "Content-Length: 4\r\n\r\n25\r\nGET //smuggled HTTP/1.1\r\nHost: x\r\n\r\n\r\n0\r\n\r\n",
       "HTTP/1.0 200 OK\r\nDate: DATE\r\nContent-Length: 6\r\n" + ct + "\r\nHello!"},
      {"1.0 keep-alive with any Transfer-Encoding and no body",
       "GET /hello HTTP/1.0\r\nConnection: keep-alive\r\nTransfer-Encoding: gzip\r\n\r\n"
       "GET //smuggled HTTP/1.1\r\nHost: x\r\n\r\n",
       "HTTP/1.0 200 OK\r\nDate: DATE\r\nContent-Length: 6\r\n" + ct + "\r\nHello!"},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    const int fd = connect();
    ASSERT_TRUE(sendAll(fd, row.request));
    std::string buffer;
    EXPECT_EQ(withoutDate(readResponse(fd, buffer)), row.expected);
    EXPECT_TRUE(closedByPeer(fd, buffer));
    EXPECT_EQ(buffer, "");  // no second answer
    ::close(fd);
  }
}

TEST_F(WireTest, servesPipelinedRequestsInOrder) {
  const int fd = connect();
  ASSERT_TRUE(sendAll(fd,
                      "GET /hello HTTP/1.1\r\nHost: x\r\n\r\n"
                      "POST / HTTP/1.1\r\nHost: x\r\nContent-Length: 3\r\n\r\nabc"
                      "\r\nHEAD / HTTP/1.1\r\nHost: x\r\n\r\n"
                      "GET /hello HTTP/1.1\r\nHost: x\r\n\r\n"));
  std::string buffer;
  EXPECT_EQ(withoutDate(readResponse(fd, buffer)), kHelloAnswer);
  const std::string banner =
      "HTTP/1.1 200 OK\r\nDate: DATE\r\nContent-Length: 29\r\n"
      "Content-Type: text/plain; charset=utf-8\r\n\r\n";
  EXPECT_EQ(withoutDate(readResponse(fd, buffer)), banner + std::string(kBanner));
  // The CR LF after the POST body is skipped before the next request line.
  EXPECT_EQ(withoutDate(readResponse(fd, buffer, /*head=*/true)), banner);
  EXPECT_EQ(withoutDate(readResponse(fd, buffer)), kHelloAnswer);
  EXPECT_EQ(buffer, "");
  ::close(fd);
}

TEST_F(WireTest, servesManyPipelinedRequestsAcrossTurns) {
  // More than one turn's worth, and more than one read buffer's worth.
  std::string requests;
  const int n = 300;
  for (int i = 0; i < n; ++i) requests += "GET /hello HTTP/1.1\r\nHost: x\r\n\r\n";
  const int fd = connect();
  ASSERT_TRUE(sendAll(fd, requests));
  std::string buffer;
  for (int i = 0; i < n; ++i) {
    ASSERT_EQ(withoutDate(readResponse(fd, buffer)), kHelloAnswer) << i;
  }
  ::close(fd);
}

TEST_F(WireTest, readsHeadsSplitAnywhere) {
  const std::string request = "GET /hello HTTP/1.1\r\nHost: x\r\nAccept: */*\r\n\r\n";
  for (size_t split = 1; split < request.size(); ++split) {
    SCOPED_TRACE(split);
    const int fd = connect();
    ASSERT_TRUE(sendAll(fd, request.substr(0, split)));
    std::string early;
    EXPECT_EQ(readSome(fd, early, 5ms), -1);  // nothing is answered before the head is complete
    ASSERT_TRUE(sendAll(fd, request.substr(split)));
    EXPECT_EQ(withoutDate(readResponse(fd)), kHelloAnswer);
    ::close(fd);
  }
}

TEST_F(WireTest, servesLongHeadsAndRefusesOversizedOnes) {
  struct Row {
    const char* name;
    size_t headerBytes;
    bool served;
  };
  const Row rows[] = {
      {"grows past the first buffer", 10'000, true},
      {"a million bytes", 1'000'000, true},
      {"over the limit", kMaxHeadBytes + 10, false},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    std::string head = "GET /hello HTTP/1.1\r\nHost: x\r\n";
    while (head.size() < row.headerBytes) head += "X-Filler: " + std::string(90, 'f') + "\r\n";
    head += "\r\n";
    const int fd = connect();
    std::thread sender([&] { sendAll(fd, head + "GET /hello HTTP/1.1\r\nHost: x\r\n\r\n"); });
    if (row.served) {
      std::string buffer;
      EXPECT_EQ(withoutDate(readResponse(fd, buffer)), kHelloAnswer);
      EXPECT_EQ(withoutDate(readResponse(fd, buffer)), kHelloAnswer);
    } else {
      EXPECT_EQ(readToEnd(fd),
                "HTTP/1.1 431 Request Header Fields Too Large\r\nContent-Type: text/plain; "
                "charset=utf-8\r\nConnection: close\r\n\r\n431 Request Header Fields Too Large");
    }
    ::shutdown(fd, SHUT_RDWR);  // a sender still blocked on the refused head gives up
    sender.join();
    ::close(fd);
  }
}

TEST_F(WireTest, framesLargeBodiesByVersion) {
  const std::string text = expositionText();
  ASSERT_GT(text.size(), 2048u);
  {
    SCOPED_TRACE("HTTP/1.1: chunked, connection kept");
    const int fd = connect();
    ASSERT_TRUE(sendAll(fd, "GET /metrics HTTP/1.1\r\nHost: x\r\n\r\n"));
    const std::string response = withoutDate(readResponse(fd));
    const std::string head =
        "HTTP/1.1 200 OK\r\nDate: DATE\r\nContent-Type: text/plain; charset=utf-8\r\n"
        "Transfer-Encoding: chunked\r\n\r\n";
    ASSERT_EQ(response.substr(0, head.size()), head);
    bool ok = false;
    EXPECT_EQ(dechunk(std::string_view(response).substr(head.size()), nullptr, &ok), text);
    EXPECT_TRUE(ok);
    expectServedAgain(fd);
    ::close(fd);
  }
  {
    SCOPED_TRACE("HTTP/1.0: up to the close");
    const int fd = connect();
    ASSERT_TRUE(sendAll(fd, "GET /metrics HTTP/1.0\r\nConnection: keep-alive\r\n\r\n"));
    EXPECT_EQ(
        withoutDate(readToEnd(fd)),
        "HTTP/1.0 200 OK\r\nDate: DATE\r\nContent-Type: text/plain; charset=utf-8\r\n\r\n" + text);
    ::close(fd);
  }
}

TEST_F(WireTest, sendsEachBlockOfOutputAsOneChunk) {
  struct Row {
    const char* writes;  // the sizes the handler writes, in order
    const char* chunks;  // the chunk sizes expected, "" for a body with a length
    size_t length;       // the Content-Length expected otherwise
  };
  const Row rows[] = {
      {"100", "", 100},
      {"2048", "", 2048},  // fits the buffer exactly
      {"700,700,600", "", 2000},
      {"2049", "801 0", 0},  // too large for the empty buffer: a block of its own
      {"3000,100", "bb8 64 0", 0},
      {"1500,1500", "800 3b8 0", 0},  // the buffer is filled, sent, then refilled
      {"1000,3000", "800 7a0 0", 0},
      {"2048,1", "800 1 0", 0},
      {"10,5000,10", "800 b92 a 0", 0},  // filled and sent, then a block of its own
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.writes);
    size_t total = 0;
    for (std::string_view s = row.writes; !s.empty();) {
      const size_t comma = s.find(',');
      total += std::stoul(std::string(s.substr(0, comma)));
      s = comma == std::string_view::npos ? std::string_view() : s.substr(comma + 1);
    }
    const int fd = connect();
    ASSERT_TRUE(
        sendAll(fd, std::string("GET /blocks?") + row.writes + " HTTP/1.1\r\nHost: x\r\n\r\n"));
    const std::string response = readResponse(fd);
    const size_t bodyAt = response.find("\r\n\r\n") + 4;
    const std::string head = response.substr(0, bodyAt);
    const std::string_view body = std::string_view(response).substr(bodyAt);
    if (std::string_view(row.chunks).empty()) {
      EXPECT_NE(head.find("\r\nContent-Length: " + std::to_string(row.length) + "\r\n"),
                std::string::npos)
          << head;
      EXPECT_EQ(body, pattern(0, total));
    } else {
      EXPECT_EQ(head.find("Content-Length"), std::string::npos) << head;
      std::string sizes;
      bool ok = false;
      EXPECT_EQ(dechunk(body, &sizes, &ok), pattern(0, total));
      EXPECT_TRUE(ok);
      EXPECT_EQ(sizes, row.chunks);
    }
    expectServedAgain(fd);
    ::close(fd);
  }
}

TEST_F(WireTest, dropsBodiesWhereverTheirBytesFall) {
  // A head padded to `headBytes`; 4,096 fills the first read exactly, so the body must be read
  // into a buffer grown behind the head while the head stays valid.
  auto post = [](size_t headBytes, const std::string& framing) {
    std::string head = "POST /hello HTTP/1.1\r\nHost: x\r\n" + framing + "X-Pad: ";
    head += std::string(headBytes - head.size() - 4, 'p') + "\r\n\r\n";
    return head;
  };
  std::string chunked;
  for (int i = 0; i < 40; ++i) chunked += "1f4\r\n" + std::string(500, 'c') + "\r\n";
  chunked += "0\r\n\r\n";
  struct Row {
    const char* name;
    std::string request;
  };
  const Row rows[] = {
      {"head fills the buffer, then a length",
       post(4096, "Content-Length: 5000\r\n") + std::string(5000, 'b')},
      {"head fills the buffer, then chunks",
       post(4096, "Transfer-Encoding: chunked\r\n") + chunked},
      {"head just short of the buffer",
       post(4090, "Content-Length: 5000\r\n") + std::string(5000, 'b')},
      {"a body of many reads", post(200, "Content-Length: 200000\r\n") + std::string(200000, 'b')},
      {"the largest body dropped",
       post(200, "Content-Length: 262143\r\n") + std::string(262143, 'b')},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    const int fd = connect();
    std::thread sender(
        [&] { sendAll(fd, row.request + "GET /hello HTTP/1.1\r\nHost: x\r\n\r\n"); });
    std::string buffer;
    EXPECT_EQ(withoutDate(readResponse(fd, buffer)), kHelloAnswer);
    EXPECT_EQ(withoutDate(readResponse(fd, buffer)), kHelloAnswer);
    sender.join();
    expectServedAgain(fd);
    ::close(fd);
  }
}

TEST_F(WireTest, finishesAnswersTheSocketCannotTakeBeforeReadingOn) {
  // A client with a small window and pipelined answers far larger than the socket buffers: the
  // first is held whole in the pending output, the others wait for EPOLLOUT, and each request
  // is read only once the answer before it is out.
  const int fd = connectTo(server_.port(), /*receiveBuffer=*/4096);
  ASSERT_GE(fd, 0);
  const int n = 3;
  std::string requests = "GET /huge HTTP/1.1\r\nHost: x\r\n\r\n";
  for (int i = 0; i < n; ++i) requests += "GET /blocks?1000000 HTTP/1.1\r\nHost: x\r\n\r\n";
  ASSERT_TRUE(sendAll(fd, requests));
  std::string buffer;
  auto body = [&] {
    const std::string response = readResponse(fd, buffer);
    const size_t bodyAt = response.find("\r\n\r\n");
    bool ok = false;
    std::string text;
    if (bodyAt != std::string::npos) {
      text = dechunk(std::string_view(response).substr(bodyAt + 4), nullptr, &ok);
    }
    EXPECT_TRUE(ok);
    return text;
  };
  const std::string huge = body();
  EXPECT_EQ(huge.size(), 256u * 64 * 1024);
  EXPECT_EQ(huge.find_first_not_of('x'), std::string::npos);
  const std::string expected = pattern(0, 1000000);
  for (int i = 0; i < n; ++i) EXPECT_TRUE(body() == expected) << i;
  expectServedAgain(fd);
  ::close(fd);
}

TEST_F(WireTest, sendsTheInterimAnswerWhenTheOptionsAnswerReadsTheBody) {
  const int fd = connect();
  ASSERT_TRUE(sendAll(fd,
                      "OPTIONS * HTTP/1.1\r\nHost: x\r\nExpect: 100-continue\r\n"
                      "Content-Length: 3\r\n\r\n"));
  std::string got;
  while (got.find("\r\n\r\n") == std::string::npos && readSome(fd, got) > 0) {
  }
  EXPECT_EQ(got, "HTTP/1.1 100 Continue\r\n\r\n");
  ASSERT_TRUE(sendAll(fd, "abc"));
  EXPECT_EQ(withoutDate(readResponse(fd)),
            "HTTP/1.1 200 OK\r\nContent-Length: 0\r\nDate: DATE\r\n\r\n");
  expectServedAgain(fd);
  ::close(fd);
}

TEST_F(WireTest, closesAfterALargeBodyOnlyOnceTheLingerHasPassed) {
  const int fd = connect();
  // The server answers somewhere between `sent` and `answered`; on a loaded machine this thread
  // may see the answer late, so the lower bound is taken from before the request.
  const auto sent = std::chrono::steady_clock::now();
  ASSERT_TRUE(sendAll(fd, "POST /hello HTTP/1.1\r\nHost: x\r\nContent-Length: 300000\r\n\r\n" +
                              std::string(1000, 'b')));
  EXPECT_EQ(withoutDate(readResponse(fd)),
            "HTTP/1.1 200 OK\r\nDate: DATE\r\nContent-Length: 6\r\n"
            "Content-Type: text/plain; charset=utf-8\r\nConnection: close\r\n\r\nHello!");
  const auto answered = std::chrono::steady_clock::now();
  EXPECT_TRUE(closedByPeer(fd));  // the server stopped sending at once
  // It still takes the rest of the body for a while, then closes: later bytes are refused.
  // The delay is the server's own clock, so the test can only watch it pass.
  bool refusedSeen = false;
  auto refused = answered;
  for (int i = 0; i < 600 && !refusedSeen; ++i) {
    if (!sendAll(fd, std::string(100, 'b'))) {
      refused = std::chrono::steady_clock::now();
      refusedSeen = true;
    }
    std::this_thread::sleep_for(5ms);
  }
  ASSERT_TRUE(refusedSeen);
  EXPECT_GE(refused - sent, 450ms);
  EXPECT_LE(refused - answered, 2000ms);
  ::close(fd);
}

// A closing answer while more input waits unread in the socket: a plain close would make the
// kernel send a reset, which can take the answer's last bytes with it at the client and leaves a
// client of an answer that ends with the connection unable to tell it whole. The answer must
// end with the stream's end instead.
TEST_F(WireTest, endsAClosingAnswerCleanlyWhenUnreadInputFollowsIt) {
  const std::string more(100 * 1024, 'x');  // more than one read of the server takes
  struct Case {
    std::string_view request;
    std::string_view answerStart;
  } cases[] = {
      {"GET /hello HTTP/1.1\r\nHost: x\r\nConnection: close\r\n\r\n", "HTTP/1.1 200 OK\r\n"},
      {"GET /hello HTTP/1.0\r\n\r\n", "HTTP/1.0 200 OK\r\n"},
      {"GET /hello HTTP/1.1\r\nHost: x\r\nBad Name: y\r\n\r\n",
       "HTTP/1.1 400 Bad Request: invalid header name\r\n"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.request);
    const int fd = connect();
    ASSERT_TRUE(sendAll(fd, std::string(c.request) + more));
    // Only once the server's end (or its reset) is here does reading show which it was.
    ASSERT_TRUE(peerEndedOrReset(fd));
    std::string answer;
    ssize_t n;
    while ((n = readSome(fd, answer)) > 0) {
    }
    EXPECT_EQ(n, 0) << (n < 0 ? std::strerror(errno) : "");
    EXPECT_EQ(answer.substr(0, c.answerStart.size()), c.answerStart);
    const std::string_view end = c.answerStart.find("400") == std::string_view::npos
                                     ? "\r\n\r\nHello!"
                                     : "\r\n\r\n400 Bad Request: invalid header name";
    EXPECT_EQ(answer.substr(answer.size() - std::min(answer.size(), end.size())), end);
    ::close(fd);
  }
}

TEST_F(WireTest, dropsAClientThatVanishesMidAnswer) {
  const int before = openDescriptors();
  const int fd = connect();
  ASSERT_TRUE(sendAll(fd, "GET /huge HTTP/1.1\r\nHost: x\r\n\r\n"));
  std::string some;
  ASSERT_GT(readSome(fd, some), 0);
  // Gone with a reset while the server still has megabytes to send.
  const struct linger reset = {1, 0};
  ::setsockopt(fd, SOL_SOCKET, SO_LINGER, &reset, sizeof reset);
  ::close(fd);
  {
    std::unique_lock<std::mutex> lock(mu_);
    EXPECT_TRUE(cv_.wait_for(lock, 10s, [this] { return hugeDone_ == 1; }));
  }
  // The next client is served, and the vanished one's descriptor is closed.
  const int next = connect();
  expectServedAgain(next);
  ::close(next);
  EXPECT_EQ(waitForOpenDescriptors(before), before);
}

TEST_F(WireTest, servesTheNextConnectionAfterGarbage) {
  for (int i = 0; i < 3; ++i) {
    const int bad = connect();
    ASSERT_TRUE(
        sendAll(bad, std::string("\x16\x03\x01\x02\x00\x01\x00\x01\xfc\x03\x03\r\n\r\n", 15)));
    const std::string answer = readToEnd(bad);
    EXPECT_EQ(answer.substr(0, 25), "HTTP/1.1 400 Bad Request\r");
    ::close(bad);
    const int good = connect();
    expectServedAgain(good);
    ::close(good);
  }
}

TEST_F(WireTest, closesQuietlyWhenTheClientLeavesBeforeAHead) {
  const int before = openDescriptors();
  for (const char* partial : {"", "GET /hel", "GET /hello HTTP/1.1\r\nHost: x\r\n"}) {
    SCOPED_TRACE(partial);
    const int fd = connect();
    ASSERT_TRUE(sendAll(fd, partial));
    ::shutdown(fd, SHUT_WR);
    EXPECT_EQ(readToEnd(fd), "");
    ::close(fd);
  }
  EXPECT_EQ(waitForOpenDescriptors(before), before);
}

TEST_F(WireTest, answersARequestWhoseClientHalfClosed) {
  const int fd = connect();
  ASSERT_TRUE(sendAll(fd, "GET /hello HTTP/1.1\r\nHost: x\r\n\r\n"));
  ::shutdown(fd, SHUT_WR);
  EXPECT_EQ(withoutDate(readToEnd(fd)), kHelloAnswer);
  ::close(fd);
}

TEST(OneLoop, servesOtherConnectionsWhileAClientDoesNotRead) {
  // One loop, so that the client that never reads and the others share it. Its answer is far
  // larger than the socket buffers hold: the loop must hold it and go on, not wait for the socket.
  Router router;
  constexpr size_t kPiece = 64 * 1024;
  constexpr int kPieces = 256;  // 16 MiB
  router.handle("/huge", [](ResponseWriter& w, const Request&) {
    const std::string piece(kPiece, 'x');
    for (int i = 0; i < kPieces; ++i) w.write(piece);
  });
  router.handle("/hello", [](ResponseWriter& w, const Request&) { w.write("Hello!"); });
  Server server(router, Server::Options{.loops = 1});
  ASSERT_EQ(server.listen("127.0.0.1:0"), "");
  server.start();

  const int hog = connectTo(server.port(), /*receiveBuffer=*/4096);
  ASSERT_GE(hog, 0);
  ASSERT_TRUE(
      sendAll(hog, "GET /huge HTTP/1.1\r\nHost: x\r\n\r\nGET /hello HTTP/1.1\r\nHost: x\r\n\r\n"));
  std::string first;
  ASSERT_GT(readSome(hog, first), 0);  // the answer has begun; now the client stops reading

  for (int i = 0; i < 20; ++i) {
    SCOPED_TRACE(i);
    const int other = connectTo(server.port());
    ASSERT_GE(other, 0);
    ASSERT_TRUE(sendAll(other, "GET /hello HTTP/1.1\r\nHost: x\r\n\r\n"));
    const std::string answer = readResponse(other);
    ASSERT_EQ(answer.substr(answer.size() < 6 ? 0 : answer.size() - 6), "Hello!");
    ::close(other);
  }

  // Once it reads again, it gets all of its answer, and then the request behind it.
  std::string buffer = first;
  const std::string huge = readResponse(hog, buffer);
  const size_t bodyAt = huge.find("\r\n\r\n");
  ASSERT_NE(bodyAt, std::string::npos);
  bool ok = false;
  const std::string body = dechunk(std::string_view(huge).substr(bodyAt + 4), nullptr, &ok);
  EXPECT_TRUE(ok);
  EXPECT_EQ(body.size(), kPiece * kPieces);
  EXPECT_EQ(withoutDate(readResponse(hog, buffer)),
            "HTTP/1.1 200 OK\r\nDate: DATE\r\nContent-Length: 6\r\n"
            "Content-Type: text/plain; charset=utf-8\r\n\r\nHello!");
  ::close(hog);
}

TEST(OneLoop, servesOtherConnectionsBetweenCostlyPipelinedRequests) {
  // One loop, one client pipelining requests that take a millisecond each: its turns must end
  // after a fraction of a millisecond of them, so that a newcomer's request is answered long
  // before the pipeline is through.
  Router router;
  router.handle("/slow", [](ResponseWriter& w, const Request&) {
    const auto until = std::chrono::steady_clock::now() + 1ms;
    while (std::chrono::steady_clock::now() < until) {
    }
    w.write("slow");
  });
  router.handle("/hello", [](ResponseWriter& w, const Request&) { w.write("Hello!"); });
  Server server(router, Server::Options{.loops = 1});
  ASSERT_EQ(server.listen("127.0.0.1:0"), "");
  server.start();

  constexpr int kPipelined = 40;
  const int hog = connectTo(server.port());
  ASSERT_GE(hog, 0);
  std::string requests;
  for (int i = 0; i < kPipelined; ++i) requests += "GET /slow HTTP/1.1\r\nHost: x\r\n\r\n";
  ASSERT_TRUE(sendAll(hog, requests));
  std::string hogBuffer;
  ASSERT_FALSE(readResponse(hog, hogBuffer).empty());  // the pipeline is being served

  const int other = connectTo(server.port());
  ASSERT_GE(other, 0);
  ASSERT_TRUE(sendAll(other, "GET /hello HTTP/1.1\r\nHost: x\r\n\r\n"));
  const std::string answer = readResponse(other);
  ASSERT_EQ(answer.substr(answer.size() < 6 ? 0 : answer.size() - 6), "Hello!");
  // What the hog has been sent by now; sixteen per turn would have been 32 before the loop
  // looked for the newcomer.
  char chunk[65536];
  ssize_t n;
  while ((n = ::recv(hog, chunk, sizeof chunk, MSG_DONTWAIT)) > 0) {
    hogBuffer.append(chunk, static_cast<size_t>(n));
  }
  size_t answered = 1;
  for (size_t at = 0; (at = hogBuffer.find("\r\n\r\nslow", at)) != std::string::npos; ++at) {
    ++answered;
  }
  EXPECT_LT(answered, 20u);
  // The rest of the pipeline still arrives whole.
  for (int i = 1; i < kPipelined; ++i) ASSERT_FALSE(readResponse(hog, hogBuffer).empty()) << i;
  EXPECT_EQ(hogBuffer, "");
  ::close(other);
  ::close(hog);
}

TEST(OneLoop, readsOnPastTheMarkOfUrgentData) {
  // A read stops short at the mark of urgent data although more bytes wait behind it, so a short
  // read there must not be taken for an empty socket. One loop, held in a handler while the
  // client sends, so that every byte is queued before the server reads any.
  Router router;
  std::mutex mu;
  std::condition_variable cv;
  bool entered = false;
  bool released = false;
  router.handle("/wait", [&](ResponseWriter& w, const Request&) {
    std::unique_lock<std::mutex> lock(mu);
    entered = true;
    cv.notify_all();
    cv.wait(lock, [&] { return released; });
    w.write("waited");
  });
  router.handle("/hello", [](ResponseWriter& w, const Request&) { w.write("Hello!"); });
  Server server(router, Server::Options{.loops = 1});
  ASSERT_EQ(server.listen("127.0.0.1:0"), "");
  server.start();
  constexpr std::string_view kHello = "GET /hello HTTP/1.1\r\nHost: x\r\n\r\n";

  const int fd = connectTo(server.port());
  ASSERT_GE(fd, 0);
  ASSERT_TRUE(sendAll(fd, kHello));  // served, so the loop has taken the connection on
  ASSERT_NE(readResponse(fd), "");
  const int blocker = connectTo(server.port());
  ASSERT_GE(blocker, 0);
  ASSERT_TRUE(sendAll(blocker, "GET /wait HTTP/1.1\r\nHost: x\r\n\r\n"));
  {
    std::unique_lock<std::mutex> lock(mu);
    ASSERT_TRUE(cv.wait_for(lock, 5s, [&] { return entered; }));
  }

  // A whole request, then a head cut by the urgent byte, which the stream leaves out.
  ASSERT_TRUE(sendAll(fd, std::string(kHello) + "GET /hello HTTP/1.1\r\nHo"));
  ASSERT_EQ(::send(fd, "!", 1, MSG_OOB | MSG_NOSIGNAL), 1);
  ASSERT_TRUE(sendAll(fd, "st: x\r\n\r\n"));
  {
    std::lock_guard<std::mutex> lock(mu);
    released = true;
  }
  cv.notify_all();
  EXPECT_NE(readResponse(blocker), "");

  std::string buffer;
  for (int i = 0; i < 2; ++i) {
    SCOPED_TRACE(i);
    EXPECT_EQ(withoutDate(readResponse(fd, buffer)),
              "HTTP/1.1 200 OK\r\nDate: DATE\r\nContent-Length: 6\r\n"
              "Content-Type: text/plain; charset=utf-8\r\n\r\nHello!");
  }
  ::close(fd);
  ::close(blocker);
}

// After stop() a new client is refused, not left in a queue no loop accepts from; a held
// connection is closed, the server's threads and descriptors are gone, and the same port serves
// again at once, although the connections the server closed keep it in TIME_WAIT.
TEST(ServerStop, closesThePortAndGivesBackWhatItTook) {
  Router router;
  router.handle("/hello", [](ResponseWriter& w, const Request&) { w.write("Hello!"); });
  Server server(router, Server::Options{.loops = 2, .lingerDelay = 500ms});
  const int descriptors = openDescriptors();
  const int threads = base::runningThreads();
  int port = 0;  // picked in the first round, then listened on again
  for (int round = 0; round < 3; ++round) {
    SCOPED_TRACE(round);
    ASSERT_EQ(server.listen("127.0.0.1:" + std::to_string(port)), "");
    port = server.port();
    server.start();
    const int held = connectTo(port);
    ASSERT_GE(held, 0);
    ASSERT_TRUE(sendAll(held, "GET /hello HTTP/1.1\r\nHost: x\r\n\r\n"));
    EXPECT_TRUE(readResponse(held).ends_with("\r\n\r\nHello!"));

    server.stop();
    EXPECT_TRUE(closedByPeer(held));
    ::close(held);
    EXPECT_EQ(connectError(port), ECONNREFUSED);
    EXPECT_EQ(server.port(), 0);
    EXPECT_EQ(base::runningThreads(), threads);
    EXPECT_EQ(openDescriptors(), descriptors);
    server.stop();  // a second stop finds nothing to do
  }
}

}  // namespace
}  // namespace server
