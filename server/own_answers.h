#pragma once

// The answers the server gives of its own accord, with no route called:
//   - the rejections of requests that fail a test: written straight to the connection as the
//     status line, the content type, the Connection line, the empty line and the body; no Date,
//     no Content-Length, always "HTTP/1.1";
//   - the answers to a "*" target (the general OPTIONS answer, or the 400 for any other method)
//     and to an expectation the server does not meet (417), which go out through the ordinary
//     response path with the Date line and a length;
//   - the interim "100 Continue".
// The texts carry no Connection line and decide nothing about the connection: what follows each
// answer is planReject()'s or planAnswer()'s decision (answer_rules.h).
//
// Pure data, and functions over the caller's output or response; safe from any thread.

#include <cstdint>
#include <string_view>

#include "server/answer_rules.h"

namespace server {

class Output;
class Response;

// Why a request gets a rejection and a closed connection.
enum class RejectReason : uint8_t {
  kNone,
  kHeadTooLarge,                 // 431
  kUnsupportedTransferEncoding,  // 501
  kMissingHost,                  // 400 ...: missing required Host header
  kMalformedHost,                // 400 ...: malformed Host header
  kInvalidHeaderName,            // 400 ...: invalid header name
  kInvalidHeaderValue,           // 400 ...: invalid header value
  kUnsupportedVersion,           // 505 ...: unsupported protocol version
  kBadRequest,                   // 400 Bad Request
};

// A rejection's own texts: its status line, without the line end, and its body. Both empty for
// kNone. The views refer to static storage.
struct Rejection {
  std::string_view statusLine;
  std::string_view body;
};

// A rejection whose body is its status line after the version: "431 Request Header ...".
[[nodiscard]] constexpr Rejection rejectionSaying(std::string_view statusLine) {
  return {statusLine, statusLine.substr(std::string_view("HTTP/1.1 ").size())};
}

[[nodiscard]] constexpr Rejection rejectionOf(RejectReason reason) {
  switch (reason) {
    case RejectReason::kNone:
      return {};
    case RejectReason::kHeadTooLarge:
      return rejectionSaying("HTTP/1.1 431 Request Header Fields Too Large");
    case RejectReason::kUnsupportedTransferEncoding:
      // The offending value is never echoed.
      return {"HTTP/1.1 501 Not Implemented", "Unsupported transfer encoding"};
    case RejectReason::kMissingHost:
      return rejectionSaying("HTTP/1.1 400 Bad Request: missing required Host header");
    case RejectReason::kMalformedHost:
      return rejectionSaying("HTTP/1.1 400 Bad Request: malformed Host header");
    case RejectReason::kInvalidHeaderName:
      return rejectionSaying("HTTP/1.1 400 Bad Request: invalid header name");
    case RejectReason::kInvalidHeaderValue:
      return rejectionSaying("HTTP/1.1 400 Bad Request: invalid header value");
    case RejectReason::kUnsupportedVersion:
      return rejectionSaying(
          "HTTP/1.1 505 HTTP Version Not Supported: unsupported protocol version");
    case RejectReason::kBadRequest:
      break;
  }
  return rejectionSaying("HTTP/1.1 400 Bad Request");
}

// Stages the whole rejection for `reason` in `out`, with the Connection line `connection` that
// planReject() gave it. Nothing for kNone.
void putRejection(Output& out, RejectReason reason, ConnectionLine connection);

// Sets the status and the lines of the server's own answer `own` (not kNone) on a response begun
// for its request, before any body byte: the general OPTIONS answer's "Content-Length: 0", the
// 400 of "*" with another method, the 417.
void startOwnAnswer(Response& response, OwnAnswer own);

// The interim answer to a client that waits for it before sending its body.
inline constexpr std::string_view kContinueAnswer = "HTTP/1.1 100 Continue\r\n\r\n";

// The Connection line of a head, its line end included; empty for kNone. Inline: every head
// the response writer prints asks for it.
[[nodiscard]] constexpr std::string_view connectionLineText(ConnectionLine line) {
  switch (line) {
    case ConnectionLine::kClose:
      return "Connection: close\r\n";
    case ConnectionLine::kKeepAlive:
      return "Connection: keep-alive\r\n";
    case ConnectionLine::kNone:
      break;
  }
  return {};
}

}  // namespace server
