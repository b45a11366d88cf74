#pragma once

// Helpers for tests that talk HTTP over raw loopback sockets, to an in-process server or to the
// service's binary: free functions on a socket, and `Client`, one connection that reads whole
// responses split into status line, headers and body. Every read has a deadline, so a server that
// fails to answer fails the test instead of hanging it.

#include <arpa/inet.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <strings.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstdlib>
#include <optional>
#include <regex>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "server/server.h"

namespace server::testing {

inline constexpr std::chrono::milliseconds kReadDeadline{5000};

// A connected, blocking TCP socket to 127.0.0.1:port; -1 on failure. A `receiveBuffer` above 0
// shrinks the client's window, so that the server's sends soon meet a full socket.
inline int connectTo(int port, int receiveBuffer = 0) {
  const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return -1;
  if (receiveBuffer > 0) {
    ::setsockopt(fd, SOL_SOCKET, SO_RCVBUF, &receiveBuffer, sizeof receiveBuffer);
  }
  struct sockaddr_in a = {};
  a.sin_family = AF_INET;
  a.sin_port = htons(static_cast<uint16_t>(port));
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (::connect(fd, reinterpret_cast<struct sockaddr*>(&a), sizeof a) != 0) {
    ::close(fd);
    return -1;
  }
  const int on = 1;
  ::setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &on, sizeof on);
  return fd;
}

// The errno of a connect to 127.0.0.1:port (ECONNREFUSED when nothing listens); 0 when it
// succeeded.
inline int connectError(int port) {
  const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return errno;
  struct sockaddr_in a = {};
  a.sin_family = AF_INET;
  a.sin_port = htons(static_cast<uint16_t>(port));
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  const int err = ::connect(fd, reinterpret_cast<struct sockaddr*>(&a), sizeof a) == 0 ? 0 : errno;
  ::close(fd);
  return err;
}

// Sends all of `data`; false when the connection failed.
inline bool sendAll(int fd, std::string_view data) {
  while (!data.empty()) {
    const ssize_t n = ::send(fd, data.data(), data.size(), MSG_NOSIGNAL);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return false;
    data.remove_prefix(static_cast<size_t>(n));
  }
  return true;
}

// Reads what arrives within `deadline`: >0 bytes appended, 0 at the end of the stream, -1 on an
// error or when nothing came in time (errno is ETIMEDOUT then).
inline ssize_t readSome(int fd, std::string& out,
                        std::chrono::milliseconds deadline = kReadDeadline) {
  struct pollfd p = {fd, POLLIN, 0};
  const int ready = ::poll(&p, 1, static_cast<int>(deadline.count()));
  if (ready == 0) {
    errno = ETIMEDOUT;
    return -1;
  }
  if (ready < 0) return -1;
  char buf[65536];
  const ssize_t n = ::recv(fd, buf, sizeof buf, 0);
  if (n > 0) out.append(buf, static_cast<size_t>(n));
  return n;
}

// Everything the socket holds for `fd` now, without waiting.
inline std::string takeAll(int fd) {
  std::string out;
  char buf[65536];
  for (;;) {
    const ssize_t n = ::recv(fd, buf, sizeof buf, MSG_DONTWAIT);
    if (n <= 0) return out;
    out.append(buf, static_cast<size_t>(n));
  }
}

// Everything up to the end of the stream (or the deadline, or an error).
inline std::string readToEnd(int fd) {
  std::string out;
  while (readSome(fd, out) > 0) {
  }
  return out;
}

// Reads until `out` holds at least `size` bytes; false when the stream ended or stalled first.
inline bool readAtLeast(int fd, std::string& out, size_t size) {
  while (out.size() < size) {
    if (readSome(fd, out) <= 0) return false;
  }
  return true;
}

// True when the peer closed the stream (a read returns 0 or a reset) within `deadline`, with no
// more bytes arriving first; bytes that did arrive are appended to `buffer`.
inline bool closedByPeer(int fd, std::string& buffer,
                         std::chrono::milliseconds deadline = kReadDeadline) {
  const size_t before = buffer.size();
  const ssize_t n = readSome(fd, buffer, deadline);
  return buffer.size() == before && (n == 0 || (n < 0 && errno == ECONNRESET));
}

inline bool closedByPeer(int fd, std::chrono::milliseconds deadline = kReadDeadline) {
  std::string extra;
  return closedByPeer(fd, extra, deadline);
}

// Reads one whole response: the head, then the body as the head frames it (Content-Length,
// chunked, or up to the close). `head`: the request was HEAD, so no body follows. Leftover bytes
// of a following response stay in `buffer`. Returns the raw bytes of the response; empty when
// the stream ended or stalled before it was complete.
inline std::string readResponse(int fd, std::string& buffer, bool head = false) {
  size_t headEnd;
  while ((headEnd = buffer.find("\r\n\r\n")) == std::string::npos) {
    if (readSome(fd, buffer) <= 0) return {};
  }
  headEnd += 4;
  const std::string headText = buffer.substr(0, headEnd);
  size_t total = headEnd;
  const size_t cl = headText.find("\r\nContent-Length: ");
  const bool chunked = headText.find("\r\nTransfer-Encoding: chunked\r\n") != std::string::npos;
  if (head) {
    // nothing follows the head
  } else if (cl != std::string::npos) {
    total += std::strtoull(headText.c_str() + cl + 18, nullptr, 10);
    if (!readAtLeast(fd, buffer, total)) return {};
  } else if (chunked) {
    size_t at = headEnd;
    for (;;) {
      size_t lineEnd;
      while ((lineEnd = buffer.find("\r\n", at)) == std::string::npos) {
        if (readSome(fd, buffer) <= 0) return {};
      }
      const size_t size = std::strtoull(buffer.c_str() + at, nullptr, 16);
      at = lineEnd + 2 + size + 2;
      if (!readAtLeast(fd, buffer, at)) return {};
      if (size == 0) break;
    }
    total = at;
  } else {
    while (readSome(fd, buffer) > 0) {
    }
    total = buffer.size();
  }
  std::string response = buffer.substr(0, total);
  buffer.erase(0, total);
  return response;
}

inline std::string readResponse(int fd, bool head = false) {
  std::string buffer;
  return readResponse(fd, buffer, head);
}

// The response with its Date value replaced by "DATE" when it has the IMF-fixdate form; other
// dates stay as they are, so that a comparison shows them.
inline std::string withoutDate(const std::string& response) {
  static const std::regex kDate(
      "\r\nDate: (Mon|Tue|Wed|Thu|Fri|Sat|Sun), [0-3][0-9] "
      "(Jan|Feb|Mar|Apr|May|Jun|Jul|Aug|Sep|Oct|Nov|Dec) [0-9]{4} [0-2][0-9]:[0-5][0-9]:[0-6][0-9] "
      "GMT\r\n");
  return std::regex_replace(response, kDate, "\r\nDate: DATE\r\n");
}

// The body of a chunked message (the bytes after the head), decoded; `chunkSizes` gets each
// chunk's size. Empty when the framing is broken (and `ok` false).
inline std::string dechunk(std::string_view body, std::string* chunkSizes, bool* ok) {
  std::string out;
  *ok = false;
  for (;;) {
    const size_t lineEnd = body.find("\r\n");
    if (lineEnd == std::string_view::npos) return out;
    const std::string sizeText(body.substr(0, lineEnd));
    if (sizeText.empty() || sizeText.find_first_not_of("0123456789abcdef") != std::string::npos) {
      return out;
    }
    const size_t size = std::strtoull(sizeText.c_str(), nullptr, 16);
    if (chunkSizes != nullptr) {
      if (!chunkSizes->empty()) chunkSizes->push_back(' ');
      chunkSizes->append(sizeText);
    }
    body.remove_prefix(lineEnd + 2);
    if (body.size() < size + 2 || body.substr(size, 2) != "\r\n") return out;
    out.append(body.substr(0, size));
    body.remove_prefix(size + 2);
    if (size == 0) {
      *ok = body.empty();
      return out;
    }
  }
}

// A response as `Client` reads it.
struct Response {
  std::string statusLine;
  std::vector<std::pair<std::string, std::string>> headers;  // in wire order
  std::string head;                                          // raw, up to the empty line
  std::string body;                                          // de-chunked
  bool closed = false;  // close-delimited: the server closed the connection after this response

  // The value of the first header of that name (compared without case), or nullptr.
  [[nodiscard]] const std::string* header(std::string_view name) const {
    for (const auto& [n, v] : headers) {
      if (n.size() == name.size() && ::strncasecmp(n.data(), name.data(), name.size()) == 0) {
        return &v;
      }
    }
    return nullptr;
  }
};

// Splits the raw bytes of one response, as readResponse returns them; nullopt when they are empty
// or their chunked body is broken. `head`: the request was HEAD.
inline std::optional<Response> parseResponse(const std::string& raw, bool head = false) {
  const size_t end = raw.find("\r\n\r\n");
  if (end == std::string::npos) return std::nullopt;
  Response r;
  r.head = raw.substr(0, end + 4);
  size_t pos = r.head.find("\r\n");
  r.statusLine = r.head.substr(0, pos);
  pos += 2;
  while (pos < end) {
    const size_t eol = r.head.find("\r\n", pos);
    const std::string line = r.head.substr(pos, eol - pos);
    const size_t colon = line.find(':');
    r.headers.emplace_back(line.substr(0, colon),
                           colon == std::string::npos ? "" : line.substr(colon + 2));
    pos = eol + 2;
  }
  const std::string_view body = std::string_view(raw).substr(end + 4);
  const std::string* te = r.header("Transfer-Encoding");
  if (head) {
  } else if (r.header("Content-Length") != nullptr) {
    r.body = body;
  } else if (te != nullptr && *te == "chunked") {
    bool ok = false;
    r.body = dechunk(body, nullptr, &ok);
    if (!ok) return std::nullopt;
  } else {
    r.body = body;
    r.closed = true;
  }
  return r;
}

// One client connection to 127.0.0.1:port with its own buffer, so that responses sent back to
// back are read one at a time.
class Client {
 public:
  explicit Client(int port) : fd_(connectTo(port)) {}
  ~Client() {
    if (fd_ >= 0) ::close(fd_);
  }
  Client(const Client&) = delete;
  Client& operator=(const Client&) = delete;

  [[nodiscard]] bool isConnected() const { return fd_ >= 0; }
  bool send(std::string_view bytes) { return fd_ >= 0 && sendAll(fd_, bytes); }

  // Reads one response; `head` says the request was HEAD (no body follows). nullopt when the
  // stream ended or stalled before the response was whole.
  std::optional<Response> read(bool head = false) {
    if (fd_ < 0) return std::nullopt;
    return parseResponse(readResponse(fd_, buffer_, head), head);
  }

  // True when the server closes the connection within `deadline` without sending more bytes;
  // bytes that do come stay for the next read.
  bool closedByServer(std::chrono::milliseconds deadline = std::chrono::milliseconds(3000)) {
    return fd_ >= 0 && closedByPeer(fd_, buffer_, deadline);
  }

 private:
  int fd_;
  std::string buffer_;
};

// Opens connections to `server` in bursts of `burst`, at most `bursts` of them, until each of its
// loops holds at least one; returns the sockets (the caller closes them). Every connection of a
// burst is answered (OPTIONS *, which keeps it open) before the loops' counts are read, so each
// is counted on the loop that accepted it; once every loop holds one, every loop's thread runs.
inline std::vector<int> connectUntilEveryLoopHolds(const Server& server, int burst, int bursts) {
  std::vector<int> fds;
  for (int b = 0; b < bursts; ++b) {
    const size_t first = fds.size();
    for (int i = 0; i < burst; ++i) {
      const int fd = connectTo(server.port());
      if (fd >= 0) fds.push_back(fd);
    }
    for (size_t i = first; i < fds.size(); ++i) {
      if (sendAll(fds[i], "OPTIONS * HTTP/1.1\r\nHost: x\r\n\r\n")) (void)readResponse(fds[i]);
    }
    const std::vector<int> counts = server.openConnectionsPerLoop();
    if (*std::min_element(counts.begin(), counts.end()) > 0) break;
  }
  return fds;
}

}  // namespace server::testing
