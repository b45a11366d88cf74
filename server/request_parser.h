#pragma once

// The incremental request-head parser. It works in place on the connection's read buffer: method,
// target, path, query and host are views into that buffer and nothing is copied. It keeps state
// only for the headers it acts on (Host, Content-Length, Transfer-Encoding, Connection, Expect)
// and checks every other line as it passes, so a parser has a fixed size and never allocates: a
// head costs its own bytes in the read buffer and nothing per line.
//
// Lines are parsed as they arrive, so a malformed request line or header line is answered without
// waiting for the rest of the head. The tests that need the whole head (Host, Transfer-Encoding,
// Content-Length, version, header bytes) run once the empty line is seen, in this order, and the
// first that fails decides the answer:
//   more than one Host -> kBadRequest; Transfer-Encoding (HTTP/1.1 and above) -> 501;
//   Content-Length -> kBadRequest; major version other than 1 -> 505; no Host -> kMissingHost;
//   Host bytes -> kMalformedHost; header names and values, first bad line first -> 400 forms.
//
// Line endings: CRLF or a bare LF. A CR anywhere but right before LF is a control byte.
// Obsolete line folding (a header line that begins with a space or tab) is rejected: kBadRequest.
//
// Targets: origin form "/path[?query]"; "*"; absolute form "scheme://authority[/path][?query]";
// for CONNECT, the authority form "host:port". Anything else, a control byte or DEL anywhere, a
// malformed percent-escape before the query, or user information ("u@") in an authority is
// kBadRequest. Bytes of 0x80 and above are taken as they are.
//
// One parser belongs to one connection (or one loop) and is used by one thread at a time.

#include <cstddef>
#include <cstdint>
#include <string_view>

#include "server/http.h"
#include "server/own_answers.h"

namespace server {

// At most this many bytes are read for one request's head (1 MiB plus 4 KiB of slack), counting
// any skipped CR/LF prefix.
inline constexpr size_t kMaxHeadBytes = 1'048'576 + 4'096;

// Version 1.1 or above, by the numbers the request line gave.
[[nodiscard]] constexpr bool isAtLeastHttp11(int major, int minor) {
  return major > 1 || (major == 1 && minor >= 1);
}

enum class ParseStatus { kDone, kPartial, kBad };

// The methods the server or its answers treat apart from the others, as the request line spells
// them (methods are case-sensitive: "get" is kOther).
enum class MethodKind : uint8_t { kOther, kGet, kHead, kPost, kOptions, kConnect, kPri };

// What the server needs to know about one request, filled when parse() returns kDone.
//
// request.versionMajor/versionMinor: "HTTP/1.2" to "HTTP/1.9" are reported as 1.1, so every
// HTTP/1.x request reads as 1.0 or 1.1. The HTTP/2 preface reports 2.0; it is the only request
// with a major version other than 1 that reaches kDone, and it counts as "1.1 and above".
//
// request.path: origin form "/p?q" gives "/p"; absolute form "http://h/p?q" gives "/p" (empty
// for "http://h"); "*" gives "*"; CONNECT's authority form "h:443" gives "". Percent-escapes in
// the path are known to be well formed.
//
// framingInDoubt: a Content-Length beside chunked framing, or a Transfer-Encoding in HTTP/1.0.
// The body is framed as `chunked` and `contentLength` say, but a reader in front of the server
// may have framed it the other way, so no byte after this request can be trusted to begin the
// next one: the request is answered and its connection closed.
struct RequestHead {
  Request request;                             // views into the read buffer
  MethodKind methodKind = MethodKind::kOther;  // request.method, when one of the above
  size_t headLength = 0;             // bytes from the buffer start to just past the empty line
  size_t skippedPrefix = 0;          // CR/LF bytes skipped before the request line (after a POST)
  bool hasBody = false;              // a Content-Length above 0, or chunked
  bool chunked = false;              // Transfer-Encoding: chunked (HTTP/1.1 only)
  bool framingInDoubt = false;       // see below
  uint64_t contentLength = 0;        // when !chunked
  bool connectionClose = false;      // a Connection header holds the token "close"
  bool connectionKeepAlive = false;  // a Connection header holds the token "keep-alive"
  bool expectContinue = false;       // Expect holds "100-continue" (HTTP/1.1 with a body)
  bool expectationFailed = false;    // any other non-empty Expect: answered 417
  bool asteriskTarget = false;       // the target is "*"
  bool http2Preface = false;         // "PRI * HTTP/2.0"
  std::string_view host;             // from an absolute target, else the Host header; port included
};

// The facts of a request that its answer's framing and its connection's fate depend on
// (answer_rules.h), from its finished head. Inline, so that the caller's copy is written in place.
[[nodiscard]] inline RequestFacts factsOf(const RequestHead& h) {
  RequestFacts f;
  f.http11 = isAtLeastHttp11(h.request.versionMajor, h.request.versionMinor);
  f.head = h.methodKind == MethodKind::kHead;
  f.askedClose = h.connectionClose;
  f.askedKeepAlive = h.connectionKeepAlive;
  f.expectContinue = h.expectContinue;
  f.hasBody = h.hasBody;
  f.framingInDoubt = h.framingInDoubt;
  f.post = h.methodKind == MethodKind::kPost;
  if (h.expectationFailed) {
    f.own = OwnAnswer::kExpectationFailed;
  } else if (h.asteriskTarget) {
    f.own =
        h.methodKind == MethodKind::kOptions ? OwnAnswer::kOptions : OwnAnswer::kAsteriskRejected;
  }
  return f;
}

class RequestParser {
 public:
  RequestParser();

  // Prepares for the next request on the connection. After a POST, up to four CR or LF bytes
  // before the next request line are skipped; after any other method none are.
  void reset(bool previousWasPost);

  // Scans buf[0, len). The same bytes must be passed again with more appended after kPartial
  // (they may have moved to another address); the parser resumes where it stopped instead of
  // scanning from the start. kBad: reason() tells the answer. kDone: head() is valid until the
  // buffer changes or reset() is called. After kDone or kBad, parse() returns the same status
  // until reset().
  [[nodiscard]] ParseStatus parse(const char* buf, size_t len);

  [[nodiscard]] const RequestHead& head() const { return head_; }
  [[nodiscard]] RejectReason reason() const { return reason_; }

 private:
  enum class Phase : uint8_t { kPrefix, kRequestLine, kHeaders, kDone, kBad };
  enum class Field : uint8_t;  // the header lines acted on
  // The header `name` stands for; kOther for any other name. Exact when `name` holds no control
  // byte.
  [[nodiscard]] static Field fieldOf(std::string_view name);

  // A piece of the buffer by offset, so that it survives the buffer moving between calls.
  struct Piece {
    uint32_t offset = 0;
    uint32_t length = 0;
  };
  // What the lines of the current request have told so far. The request line sets its part
  // before anything reads it; a header's piece is read only when its count says it was seen.
  // Only `seen` is cleared per request, which keeps reset() cheap.
  struct Seen {
    uint32_t fieldCount = 0;
    uint32_t hostCount = 0;
    uint32_t transferEncodingCount = 0;
    uint32_t contentLengthCount = 0;
    RejectReason firstBadField = RejectReason::kNone;
    bool hostValid = true;
    bool contentLengthsDiffer = false;
    bool expect = false;
    bool connectionClose = false;
    bool connectionKeepAlive = false;

    // Field by field: a temporary copied in whole costs more than the parse of a short head.
    void clear() {
      fieldCount = hostCount = transferEncodingCount = contentLengthCount = 0;
      firstBadField = RejectReason::kNone;
      hostValid = true;
      contentLengthsDiffer = expect = connectionClose = connectionKeepAlive = false;
    }
  };
  struct Scan {
    Piece method, target, path, query, targetHost;
    MethodKind methodKind = MethodKind::kOther;
    int versionMajor = 1;
    int versionMinor = 1;
    bool asterisk = false;
    Seen seen;
    Piece host, transferEncoding, contentLength;
    Piece expect;  // the first Expect line only
  };

  ParseStatus fail(RejectReason reason);
  // No line end in buf[lineStart, limit): waits for more, unless the head is already too large.
  ParseStatus partial(size_t lineStart, size_t limit, size_t len);
  // The line is buf[start, end); the buffer's bytes up to bufLen may be read past its end.
  [[nodiscard]] bool parseRequestLine(const char* buf, size_t start, size_t end, size_t bufLen);
  [[nodiscard]] bool parseTarget(std::string_view target, size_t question, const char* buf);
  // Any header line, byte by byte.
  [[nodiscard]] bool parseHeaderLine(const char* buf, size_t start, size_t end, size_t bufLen);
  // A header line known to hold no control byte.
  [[nodiscard]] bool parsePlainHeaderLine(const char* buf, size_t start, size_t end, size_t bufLen);
  // Counts a header line, and remembers a bad name when it is the head's first bad line. Returns
  // whether the name is good, so that the line is looked at further.
  bool countField(bool nameOk);
  // Takes a header line acted on, its name a token; the value is buf[valueStart, valueEnd),
  // blanks trimmed.
  void takeField(const char* buf, Field field, size_t valueStart, size_t valueEnd, size_t bufLen);
  ParseStatus finish(const char* buf, size_t headLength);
  // finish() for a head that is not the common one: every test in order.
  ParseStatus finishTested(const char* buf, size_t headLength);
  void setHead(const char* buf, size_t headLength, bool chunked, uint64_t contentLength,
               bool preface);
  // Keeps the head just finished in memo_ when nothing is kept; otherwise, or when it cannot be
  // kept, leaves memo_ empty.
  void remember(const char* buf, size_t headLength);
  // Whether buf[0, len) begins with the bytes of the head kept in memo_.
  [[nodiscard]] bool isKept(const char* buf, size_t len) const;
  // Reports the head kept in memo_ again, its views into buf.
  ParseStatus repeat(const char* buf);

  // The last head finished, when it began at the start of its buffer, was at most kMemoBytes
  // long and was read while nothing was kept: its bytes and where its views lay. The rest of what
  // it reported stays in head_ until the next head is finished (reset() clears only headLength
  // and skippedPrefix), and any head finished but not kept empties the memo. The result of a
  // parse depends on nothing but the head's bytes, so the same bytes again are that result again,
  // without a line being read. A connection whose heads differ one from the next pays the copy
  // for every other head only.
  static constexpr size_t kMemoBytes = 160;
  struct Memo {
    uint32_t length = 0;  // 0: nothing kept
    Piece method, target, path, query, host;
    char bytes[kMemoBytes];
  };

  RequestHead head_;
  Memo memo_;
  RejectReason reason_ = RejectReason::kNone;
  Phase phase_ = Phase::kRequestLine;
  Scan scan_;
  size_t lineStart_ = 0;  // where the line being read begins
  size_t scanned_ = 0;    // how far the search for that line's end got
};

}  // namespace server
