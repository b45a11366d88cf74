/*
 * Sends each rejection through an Output into one end of a local socket pair and compares
 * everything read from the other end with expected text spelled out here. The Connection line
 * comes from planReject(), so a change in that plan fails these rows just as a change in the texts
 * does. Each reason gets a fresh pair, so no bytes carry over.
 */
#include "server/own_answers.h"

#include <gtest/gtest.h>
#include <sys/socket.h>
#include <unistd.h>

#include <string>

#include "server/output.h"

namespace server {
namespace {

// What putRejection() hands to a socket, with the Connection line its plan gives it.
std::string rejectionBytes(RejectReason reason) {
  int fds[2];
  EXPECT_EQ(::socketpair(AF_UNIX, SOCK_STREAM, 0, fds), 0);
  PendingOutput pending;
  Output out;
  out.begin(fds[0], &pending);
  putRejection(out, reason, planReject(reason).connection);
  out.flush();
  // Nothing may stay pending: the bytes read below would be short of what was staged.
  EXPECT_TRUE(pending.isEmpty());
  ::shutdown(fds[0], SHUT_WR);
  // With the writing side shut down, read() returns 0 once the bytes are drained; otherwise the
  // loop would block, as fds[0] is still open.
  std::string bytes;
  char buf[512];
  ssize_t n;
  while ((n = ::read(fds[1], buf, sizeof buf)) > 0) bytes.append(buf, static_cast<size_t>(n));
  ::close(fds[0]);
  ::close(fds[1]);
  return bytes;
}

TEST(OwnAnswers, rejectionsAreExactBytes) {
  // Begins with the line end that the status line lacks and ends with the empty line before the
  // body.
  constexpr std::string_view kHead =
      "\r\nContent-Type: text/plain; charset=utf-8\r\nConnection: close\r\n\r\n";
  struct Row {
    RejectReason reason;
    std::string statusLine;
    std::string body;
  };
  const Row rows[] = {
      {RejectReason::kHeadTooLarge, "HTTP/1.1 431 Request Header Fields Too Large",
       "431 Request Header Fields Too Large"},
      {RejectReason::kUnsupportedTransferEncoding, "HTTP/1.1 501 Not Implemented",
       "Unsupported transfer encoding"},
      {RejectReason::kMissingHost, "HTTP/1.1 400 Bad Request: missing required Host header",
       "400 Bad Request: missing required Host header"},
      {RejectReason::kMalformedHost, "HTTP/1.1 400 Bad Request: malformed Host header",
       "400 Bad Request: malformed Host header"},
      {RejectReason::kInvalidHeaderName, "HTTP/1.1 400 Bad Request: invalid header name",
       "400 Bad Request: invalid header name"},
      {RejectReason::kInvalidHeaderValue, "HTTP/1.1 400 Bad Request: invalid header value",
       "400 Bad Request: invalid header value"},
      {RejectReason::kUnsupportedVersion,
       "HTTP/1.1 505 HTTP Version Not Supported: unsupported protocol version",
       "505 HTTP Version Not Supported: unsupported protocol version"},
      {RejectReason::kBadRequest, "HTTP/1.1 400 Bad Request", "400 Bad Request"},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.statusLine);
    EXPECT_EQ(rejectionBytes(row.reason), row.statusLine + std::string(kHead) + row.body);
  }
  // Nothing is staged for kNone, so the first read already meets the end of the stream.
  EXPECT_EQ(rejectionBytes(RejectReason::kNone), "");
}

}  // namespace
}  // namespace server
