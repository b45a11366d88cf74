#pragma once

// How an answer is framed and what becomes of its connection, decided in one place. Everything
// a connection's fate depends on is gathered here as plain facts: what the request asked for
// (copied out of its head, so the decision outlives the read buffer), what became of its body,
// and what the answer turned out to be (status, and whether its length is known when the head is
// written). planAnswer() turns those into the framing, the Connection line and whether the
// connection is kept, closed, or closed after a linger. planReject() does the same for the
// rejections of requests that fail a test. The response writer only prints what they return;
// the connection only carries it out.
//
// Pure functions; safe from any thread.

#include <cstdint>
#include <string_view>

namespace server {

enum class RejectReason : uint8_t;  // own_answers.h

// The answers the server gives itself, before any route is looked at.
enum class OwnAnswer : uint8_t {
  kNone,               // routed: a handler, a redirect or the 404
  kExpectationFailed,  // an Expect the server does not meet: 417
  kOptions,            // OPTIONS *: 200 with no body
  kAsteriskRejected,   // "*" with any other method: 400
};

// What became of a declared request body by the time the answer's head is written.
enum class BodyOutcome : uint8_t {
  kFine,      // no body, or one read to its end
  kUnread,    // a body nobody reads, because the connection closes after the answer anyway
  kTooLarge,  // more than may be dropped: the client is told to stop (Connection: close)
  kBroken,    // it could not be read to its end (malformed chunks, an early end of input)
};

// The facts of a request that its answer's framing and its connection's fate depend on.
struct RequestFacts {
  bool http11 = true;           // version 1.1 or above (the HTTP/2 preface counts)
  bool head = false;            // a HEAD request: no body is sent
  bool askedClose = false;      // a Connection header holds "close"
  bool askedKeepAlive = false;  // a Connection header holds "keep-alive"
  bool expectContinue = false;  // waits for "100 Continue" before sending its body
  bool hasBody = false;         // a Content-Length above 0, or chunked
  bool framingInDoubt = false;  // two framings, or HTTP/1.0 with Transfer-Encoding: never kept
  bool post = false;            // a POST: old clients follow its body with a stray CRLF
  OwnAnswer own = OwnAnswer::kNone;

  bool operator==(const RequestFacts&) const = default;
};

// factsOf (request_parser.h) gathers them from a finished head.

// Whether the declared body is read and dropped before the answer goes out: when the connection
// is to be used again, the next request begins after the body. A connection that closes after
// the answer never reads it (and lingers instead). The general OPTIONS answer reads its body in
// any case.
[[nodiscard]] bool readsBodyBeforeAnswer(const RequestFacts& request);

// The answer as the head is about to be written.
struct AnswerShape {
  int status = 200;
  bool lengthGiven = false;  // the answer carries its own Content-Length line
  bool complete = false;     // the whole body is known (the handler has returned)
  bool empty = true;         // with `complete`: the body is empty

  bool operator==(const AnswerShape&) const = default;
};

enum class Framing : uint8_t {
  kLength,      // a Content-Length line; the body follows unless the request was HEAD
  kChunked,     // Transfer-Encoding: chunked
  kUntilClose,  // the body ends with the connection (HTTP/1.0 with no known length)
  kNone,        // no body and no length line (HEAD of a streamed body, 1xx, 204, 304)
};

enum class ConnectionLine : uint8_t { kNone, kClose, kKeepAlive };

// What follows an answer once it is out.
enum class AfterAnswer : uint8_t {
  kKeep,    // read the next request
  kClose,   // close at once, or linger when unread input waits in the socket (see kLinger)
  kLinger,  // stop sending, drop input for a while, then close: the client may still be sending
            // a body, and closing with unread input would reset the connection under the answer
};

struct AnswerPlan {
  std::string_view version = "HTTP/1.1";  // of the status line
  Framing framing = Framing::kLength;
  bool addsLength = false;  // the server writes the Content-Length line (framing kLength)
  bool sendsBody = true;    // body bytes go out (not for HEAD, nor for statuses without a body)
  ConnectionLine connection = ConnectionLine::kNone;
  // The server's own refusals (the 417, "*" with another method) carry their Connection line
  // among their other lines, before Date; every other answer has it after Content-Type.
  bool connectionAmongLines = false;
  AfterAnswer after = AfterAnswer::kKeep;
};

[[nodiscard]] AnswerPlan planAnswer(const RequestFacts& request, BodyOutcome body,
                                    const AnswerShape& answer);

// What a rejection (a request that failed a test, answered with no route called) says about its
// connection and what follows it.
struct RejectPlan {
  ConnectionLine connection = ConnectionLine::kClose;
  AfterAnswer after = AfterAnswer::kClose;
};

[[nodiscard]] RejectPlan planReject(RejectReason reason);

// Whether a status allows a body: not 1xx, 204 or 304.
[[nodiscard]] constexpr bool statusAllowsBody(int status) {
  return !(status >= 100 && status <= 199) && status != 204 && status != 304;
}

}  // namespace server
