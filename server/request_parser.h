#pragma once

// The incremental request-head parser. It works in place on the connection's read buffer: method,
// target, path, query and headers are views into that buffer, nothing is copied, and nothing is
// allocated once the header slots have grown to the largest head seen on the thread.
//
// One parser belongs to one connection (or one loop) and is used by one thread at a time.

#include <cstddef>
#include <cstdint>
#include <span>
#include <string_view>
#include <vector>

#include "server/http.h"

namespace server {

// At most this many bytes are read for one request's head (1 MiB plus 4 KiB of slack).
inline constexpr size_t kMaxHeadBytes = 1'048'576 + 4'096;

struct HeaderField {
  std::string_view name;
  std::string_view value;  // without surrounding blanks
};

// Why a request gets the server's own answer and a closed connection.
enum class RejectReason {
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

// The complete bytes of the answer for `reason` (status line, head lines, empty line, body).
// Empty for kNone.
[[nodiscard]] std::string_view rejectAnswer(RejectReason reason);

enum class ParseStatus { kDone, kPartial, kBad };

// What the server needs to know about one request, filled when parse() returns kDone.
struct RequestHead {
  Request request;                      // views into the read buffer
  std::span<const HeaderField> headers; // in the order sent
  size_t headLength = 0;      // bytes from the buffer start to just past the empty line
  size_t skippedPrefix = 0;   // CR/LF bytes skipped before the request line (after a POST)
  bool hasBody = false;       // a Content-Length above 0, or chunked
  bool chunked = false;       // Transfer-Encoding: chunked (HTTP/1.1 only)
  uint64_t contentLength = 0; // when !chunked
  bool connectionClose = false;      // a Connection header holds the token "close"
  bool connectionKeepAlive = false;  // a Connection header holds the token "keep-alive"
  bool expectContinue = false;       // Expect holds "100-continue" (HTTP/1.1 with a body)
  bool expectationFailed = false;    // any other non-empty Expect: answered 417
  bool asteriskTarget = false;       // the target is "*"
  bool http2Preface = false;         // "PRI * HTTP/2.0"
  std::string_view host;             // from an absolute target, else the Host header
};

class RequestParser {
 public:
  RequestParser();

  // Prepares for the next request on the connection. After a POST, up to four CR or LF bytes
  // before the next request line are skipped; after any other method none are.
  void reset(bool previousWasPost);

  // Scans buf[0, len). The same bytes must be passed again with more appended after kPartial;
  // the parser resumes where it stopped instead of scanning from the start. kBad: reason() tells
  // the answer. kDone: head() is valid until the buffer changes or reset() is called.
  [[nodiscard]] ParseStatus parse(const char* buf, size_t len);

  [[nodiscard]] const RequestHead& head() const { return head_; }
  [[nodiscard]] RejectReason reason() const { return reason_; }

 private:
  RequestHead head_;
  RejectReason reason_ = RejectReason::kNone;
  std::vector<HeaderField> fields_;  // grows rarely, never shrinks
  size_t scanned_ = 0;               // how far the search for the end of the head got
  bool skipBlankPrefix_ = false;
};

}  // namespace server
