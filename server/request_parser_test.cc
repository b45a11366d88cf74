/*
 * Feeds request heads as bytes to `RequestParser` and compares the status, the reject reason and
 * the reported head with what is expected. The first tests are tables of single heads; later ones
 * give the same bytes again in pieces, in moved buffers, at shifted offsets, or to a parser that
 * has read other heads, and compare the outcome with an undisturbed parse through `describe()`. A
 * parser is called with the whole buffer so far each time, `reset()` starts the next head, and
 * `head()` is read only after `kDone`, while the parsed buffer still lives, because its views
 * point there.
 */
#include "server/request_parser.h"

#include <gtest/gtest.h>

#include <cstring>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "base/allocation_counter.h"

namespace server {
namespace {

using namespace std::string_literals;

// Everything parse() reports for a finished head, as one text, so that two parses compare whole
// and a difference prints readably.
std::string describe(const RequestHead& h) {
  // The views are copied into the text, so the result outlives the parsed buffer and two heads
  // read from different buffers compare equal when their bytes do. The call itself must still come
  // while that buffer is alive.
  const Request& r = h.request;
  std::string s;
  s += "method=" + std::string(r.method) + " target=" + std::string(r.target);
  s += " path=" + std::string(r.path) + " query=" + std::string(r.query);
  s += " version=" + std::to_string(r.versionMajor) + "." + std::to_string(r.versionMinor);
  s += " host=" + std::string(h.host);
  s += " headLength=" + std::to_string(h.headLength);
  s += " skipped=" + std::to_string(h.skippedPrefix);
  s += " hasBody=" + std::to_string(h.hasBody) + " chunked=" + std::to_string(h.chunked);
  s += " contentLength=" + std::to_string(h.contentLength);
  s += " close=" + std::to_string(h.connectionClose);
  s += " keepAlive=" + std::to_string(h.connectionKeepAlive);
  s += " continue=" + std::to_string(h.expectContinue);
  s += " expectFailed=" + std::to_string(h.expectationFailed);
  s += " asterisk=" + std::to_string(h.asteriskTarget);
  s += " preface=" + std::to_string(h.http2Preface);
  return s;
}

// Every view of a finished head lies inside buf[0, headLength).
void expectViewsInside(const RequestHead& h, const char* buf) {
  // An empty view may carry a null pointer or point elsewhere, so its address says nothing and is
  // not checked. For the others both ends are tested: the first byte at or after `buf`, and the
  // end no further than `headLength`, which rules out a view that runs into a body or a pipelined
  // request.
  auto inside = [&](std::string_view v, const char* what) {
    if (v.empty()) return;
    EXPECT_GE(v.data(), buf) << what;
    EXPECT_LE(v.data() + v.size(), buf + h.headLength) << what;
  };
  inside(h.request.method, "method");
  inside(h.request.target, "target");
  inside(h.request.path, "path");
  inside(h.request.query, "query");
  inside(h.host, "host");
}

// `input` is a `std::string` and not a C string because one row holds a NUL byte, which the `s`
// literal suffix keeps; its size, not a terminator, tells the parser where the bytes end.
struct RejectCase {
  const char* name;
  std::string input;
  RejectReason reason;
};

// Each row goes whole to a parser on which `reset()` was not called, so the rows also pin that a
// new parser behaves as one not following a POST: the row that starts with CRLF is refused as an
// empty request line.
TEST(RequestParser, rejectsWithTheReasonTheClientSees) {
  // The last group fixes the order of the checks when a head fails several. A malformed line or a
  // second Host comes first, then Transfer-Encoding, Content-Length, version, Host, and last the
  // first line with a bad name or value. So `Content-Length: x` with `Transfer-Encoding: gzip`
  // yields the Transfer-Encoding reason, and the same length under HTTP/2.0 yields `kBadRequest`,
  // not the version. Moving a check in the parser changes which answer a client gets, and these
  // rows show it.
  const RejectCase cases[] = {
      // The request line.
      {"no version", "GET /\r\n\r\n", RejectReason::kBadRequest},
      {"method only", "GET\r\n\r\n", RejectReason::kBadRequest},
      {"empty request line", "\r\nGET / HTTP/1.1\r\nHost: x\r\n\r\n", RejectReason::kBadRequest},
      {"two spaces after method", "GET  / HTTP/1.1\r\nHost: x\r\n\r\n", RejectReason::kBadRequest},
      {"empty target", "GET  HTTP/1.1\r\nHost: x\r\n\r\n", RejectReason::kBadRequest},
      {"space after version", "GET / HTTP/1.1 \r\nHost: x\r\n\r\n", RejectReason::kBadRequest},
      {"tab separator", "GET\t/ HTTP/1.1\r\nHost: x\r\n\r\n", RejectReason::kBadRequest},
      {"method not a token", "G(T / HTTP/1.1\r\nHost: x\r\n\r\n", RejectReason::kBadRequest},
      {"empty method", " / HTTP/1.1\r\nHost: x\r\n\r\n", RejectReason::kBadRequest},
      {"two-digit minor", "GET / HTTP/1.10\r\nHost: x\r\n\r\n", RejectReason::kBadRequest},
      {"two-digit major", "GET / HTTP/10.1\r\nHost: x\r\n\r\n", RejectReason::kBadRequest},
      {"no minor", "GET / HTTP/1.\r\nHost: x\r\n\r\n", RejectReason::kBadRequest},
      {"lower-case protocol", "GET / http/1.1\r\nHost: x\r\n\r\n", RejectReason::kBadRequest},
      {"letter in version", "GET / HTTP/x.1\r\nHost: x\r\n\r\n", RejectReason::kBadRequest},
      {"bare CR ends nothing", "GET / HTTP/1.1\rHost: x\r\n\r\n", RejectReason::kBadRequest},
      // The target.
      {"bad escape", "GET /%zz HTTP/1.1\r\nHost: x\r\n\r\n", RejectReason::kBadRequest},
      {"cut escape", "GET /a%4 HTTP/1.1\r\nHost: x\r\n\r\n", RejectReason::kBadRequest},
      {"control byte", "GET /a\x01 HTTP/1.1\r\nHost: x\r\n\r\n", RejectReason::kBadRequest},
      {"DEL in query", "GET /a?\x7f HTTP/1.1\r\nHost: x\r\n\r\n", RejectReason::kBadRequest},
      {"relative path", "GET hello HTTP/1.1\r\nHost: x\r\n\r\n", RejectReason::kBadRequest},
      {"query only", "GET ?a HTTP/1.1\r\nHost: x\r\n\r\n", RejectReason::kBadRequest},
      {"asterisk with more", "OPTIONS *a HTTP/1.1\r\nHost: x\r\n\r\n", RejectReason::kBadRequest},
      {"scheme without authority", "GET http:/a HTTP/1.1\r\nHost: x\r\n\r\n",
       RejectReason::kBadRequest},
      {"opaque target", "GET mailto:a HTTP/1.1\r\nHost: x\r\n\r\n", RejectReason::kBadRequest},
      {"user information", "GET http://u@h/ HTTP/1.1\r\nHost: x\r\n\r\n",
       RejectReason::kBadRequest},
      {"port not digits", "GET http://h:8x/ HTTP/1.1\r\nHost: x\r\n\r\n",
       RejectReason::kBadRequest},
      {"bad byte in host", "GET http://h^/ HTTP/1.1\r\nHost: x\r\n\r\n", RejectReason::kBadRequest},
      {"escaped ASCII in host", "GET http://%41/ HTTP/1.1\r\nHost: x\r\n\r\n",
       RejectReason::kBadRequest},
      {"bad escape in absolute path", "GET http://h/%g0 HTTP/1.1\r\nHost: x\r\n\r\n",
       RejectReason::kBadRequest},
      {"unclosed IPv6 literal", "GET http://[::1/ HTTP/1.1\r\nHost: x\r\n\r\n",
       RejectReason::kBadRequest},
      {"CONNECT authority with path", "CONNECT h:443/x HTTP/1.1\r\n\r\n",
       RejectReason::kBadRequest},
      // Header lines.
      {"line without colon", "GET / HTTP/1.1\r\nHost: x\r\nNoColon\r\n\r\n",
       RejectReason::kBadRequest},
      {"folded value", "GET / HTTP/1.1\r\nHost: x\r\nA: b\r\n c\r\n\r\n",
       RejectReason::kBadRequest},
      {"blank before first header", "GET / HTTP/1.1\r\n Host: x\r\n\r\n",
       RejectReason::kBadRequest},
      {"two Host lines", "GET / HTTP/1.1\r\nHost: x\r\nhost: x\r\n\r\n", RejectReason::kBadRequest},
      {"two Host lines in 1.0", "GET / HTTP/1.0\r\nHost: x\r\nHOST: y\r\n\r\n",
       RejectReason::kBadRequest},
      {"Content-Length not decimal", "POST / HTTP/1.1\r\nHost: x\r\nContent-Length: abc\r\n\r\n",
       RejectReason::kBadRequest},
      {"Content-Length signed", "POST / HTTP/1.1\r\nHost: x\r\nContent-Length: +5\r\n\r\n",
       RejectReason::kBadRequest},
      {"Content-Length negative", "POST / HTTP/1.1\r\nHost: x\r\nContent-Length: -1\r\n\r\n",
       RejectReason::kBadRequest},
      {"Content-Length empty", "POST / HTTP/1.1\r\nHost: x\r\nContent-Length:\r\n\r\n",
       RejectReason::kBadRequest},
      {"Content-Length list", "POST / HTTP/1.1\r\nHost: x\r\nContent-Length: 5, 5\r\n\r\n",
       RejectReason::kBadRequest},
      {"Content-Length overflow",
       "POST / HTTP/1.1\r\nHost: x\r\nContent-Length: 9223372036854775808\r\n\r\n",
       RejectReason::kBadRequest},
      {"Content-Lengths disagree",
       "POST / HTTP/1.1\r\nHost: x\r\nContent-Length: 5\r\nContent-Length: 6\r\n\r\n",
       RejectReason::kBadRequest},
      {"Content-Lengths differ in form",
       "POST / HTTP/1.1\r\nHost: x\r\nContent-Length: 5\r\ncontent-length: 05\r\n\r\n",
       RejectReason::kBadRequest},
      {"chunked beside a Content-Length not decimal",
       "POST / HTTP/1.1\r\nHost: x\r\nContent-Length: x\r\nTransfer-Encoding: chunked\r\n\r\n",
       RejectReason::kBadRequest},
      {"chunked beside Content-Lengths that disagree",
       "POST / HTTP/1.1\r\nHost: x\r\nTransfer-Encoding: chunked\r\nContent-Length: "
       "1\r\nContent-Length: 2\r\n\r\n",
       RejectReason::kBadRequest},
      {"1.0 chunked beside a Content-Length not decimal",
       "POST / HTTP/1.0\r\nTransfer-Encoding: chunked\r\nContent-Length: x\r\n\r\n",
       RejectReason::kBadRequest},
      // Transfer-Encoding.
      {"gzip", "POST / HTTP/1.1\r\nHost: x\r\nTransfer-Encoding: gzip\r\n\r\n",
       RejectReason::kUnsupportedTransferEncoding},
      {"gzip then chunked",
       "POST / HTTP/1.1\r\nHost: x\r\nTransfer-Encoding: gzip, chunked\r\n\r\n",
       RejectReason::kUnsupportedTransferEncoding},
      {"two lines of chunked",
       "POST / HTTP/1.1\r\nHost: x\r\nTransfer-Encoding: chunked\r\nTransfer-Encoding: "
       "chunked\r\n\r\n",
       RejectReason::kUnsupportedTransferEncoding},
      {"empty Transfer-Encoding", "POST / HTTP/1.1\r\nHost: x\r\nTransfer-Encoding:\r\n\r\n",
       RejectReason::kUnsupportedTransferEncoding},
      {"minor 5 is 1.1", "POST / HTTP/1.5\r\nHost: x\r\nTransfer-Encoding: identity\r\n\r\n",
       RejectReason::kUnsupportedTransferEncoding},
      // Version.
      {"HTTP/2.0", "GET / HTTP/2.0\r\nHost: x\r\n\r\n", RejectReason::kUnsupportedVersion},
      {"HTTP/0.9", "GET / HTTP/0.9\r\n\r\n", RejectReason::kUnsupportedVersion},
      {"HTTP/3.0", "GET / HTTP/3.0\r\nHost: x\r\n\r\n", RejectReason::kUnsupportedVersion},
      {"PRI with a path", "PRI / HTTP/2.0\r\n\r\n", RejectReason::kUnsupportedVersion},
      {"PRI as 2.1", "PRI * HTTP/2.1\r\n\r\n", RejectReason::kUnsupportedVersion},
      {"other method with asterisk as 2.0", "GET * HTTP/2.0\r\n\r\n",
       RejectReason::kUnsupportedVersion},
      // Host.
      {"no Host", "GET / HTTP/1.1\r\n\r\n", RejectReason::kMissingHost},
      {"no Host in 1.2", "GET / HTTP/1.2\r\nAccept: */*\r\n\r\n", RejectReason::kMissingHost},
      {"OPTIONS asterisk needs Host", "OPTIONS * HTTP/1.1\r\n\r\n", RejectReason::kMissingHost},
      {"absolute target still needs Host", "GET http://h/ HTTP/1.1\r\n\r\n",
       RejectReason::kMissingHost},
      {"preface with header lines", "PRI * HTTP/2.0\r\nA: b\r\n\r\n", RejectReason::kMissingHost},
      {"space in Host", "GET / HTTP/1.1\r\nHost: a b\r\n\r\n", RejectReason::kMalformedHost},
      {"slash in Host", "GET / HTTP/1.1\r\nHost: a/b\r\n\r\n", RejectReason::kMalformedHost},
      {"non-ASCII Host", "GET / HTTP/1.1\r\nHost: caf\xc3\xa9\r\n\r\n",
       RejectReason::kMalformedHost},
      {"control in Host", "GET / HTTP/1.0\r\nHost: a\x01\r\n\r\n", RejectReason::kMalformedHost},
      // Header names and values.
      {"space in name", "GET / HTTP/1.1\r\nHost: x\r\nBad Name: v\r\n\r\n",
       RejectReason::kInvalidHeaderName},
      {"space before colon", "GET / HTTP/1.0\r\nHost : x\r\n\r\n",
       RejectReason::kInvalidHeaderName},
      {"empty name", "GET / HTTP/1.1\r\nHost: x\r\n: v\r\n\r\n", RejectReason::kInvalidHeaderName},
      {"separator in name", "GET / HTTP/1.1\r\nHost: x\r\nA@b: v\r\n\r\n",
       RejectReason::kInvalidHeaderName},
      {"control in name", "GET / HTTP/1.1\r\nHost: x\r\nA\x01: v\r\n\r\n",
       RejectReason::kInvalidHeaderName},
      {"control in value", "GET / HTTP/1.1\r\nHost: x\r\nA: b\x01 c\r\n\r\n",
       RejectReason::kInvalidHeaderValue},
      {"DEL in value", "GET / HTTP/1.1\r\nHost: x\r\nA: b\x7f\r\n\r\n",
       RejectReason::kInvalidHeaderValue},
      {"NUL in value", "GET / HTTP/1.1\r\nHost: x\r\nA: b\0c\r\n\r\n"s,
       RejectReason::kInvalidHeaderValue},
      {"bare CR in value", "GET / HTTP/1.1\r\nHost: x\r\nA: b\rc\r\n\r\n",
       RejectReason::kInvalidHeaderValue},
      {"CR CR LF", "GET / HTTP/1.1\r\nHost: x\r\nA: b\r\r\n\r\n",
       RejectReason::kInvalidHeaderValue},
      // Which test wins when a head fails several.
      {"two Hosts before Transfer-Encoding",
       "POST / HTTP/1.1\r\nHost: x\r\nHost: y\r\nTransfer-Encoding: gzip\r\n\r\n",
       RejectReason::kBadRequest},
      {"Transfer-Encoding before Content-Length",
       "POST / HTTP/1.1\r\nHost: x\r\nContent-Length: x\r\nTransfer-Encoding: gzip\r\n\r\n",
       RejectReason::kUnsupportedTransferEncoding},
      {"Transfer-Encoding before version",
       "POST / HTTP/2.0\r\nHost: x\r\nTransfer-Encoding: gzip\r\n\r\n",
       RejectReason::kUnsupportedTransferEncoding},
      {"Content-Length before version", "POST / HTTP/2.0\r\nHost: x\r\nContent-Length: x\r\n\r\n",
       RejectReason::kBadRequest},
      {"version before Host", "GET / HTTP/2.0\r\n\r\n", RejectReason::kUnsupportedVersion},
      {"missing Host before bad name", "GET / HTTP/1.1\r\nA b: c\r\n\r\n",
       RejectReason::kMissingHost},
      {"name with blank does not count as Host", "GET / HTTP/1.1\r\nHost : x\r\n\r\n",
       RejectReason::kMissingHost},
      {"malformed Host before bad value", "GET / HTTP/1.1\r\nA: \x01\r\nHost: a b\r\n\r\n",
       RejectReason::kMalformedHost},
      {"first bad line wins: value", "GET / HTTP/1.1\r\nHost: x\r\nA: \x01\r\nB c: d\r\n\r\n",
       RejectReason::kInvalidHeaderValue},
      {"first bad line wins: name", "GET / HTTP/1.1\r\nHost: x\r\nB c: d\r\nA: \x01\r\n\r\n",
       RejectReason::kInvalidHeaderName},
      {"malformed line before anything else", "GET / HTTP/2.0\r\nA b: c\r\nbroken\r\n\r\n",
       RejectReason::kBadRequest},
  };
  // A failed `ASSERT_EQ` leaves the whole test, so rows after it are not tried; the trace names
  // the row that stopped it.
  for (const RejectCase& c : cases) {
    SCOPED_TRACE(c.name);
    RequestParser parser;
    ASSERT_EQ(parser.parse(c.input.data(), c.input.size()), ParseStatus::kBad);
    EXPECT_EQ(parser.reason(), c.reason);
    // A second call without `reset()` must still say `kBad`: a refusal stays until the parser is
    // reset, so a caller that parses again cannot turn a refused head into an accepted one.
    EXPECT_EQ(parser.parse(c.input.data(), c.input.size()), ParseStatus::kBad);
  }
}

// A head that can no longer become valid is refused as soon as the offending line is complete,
// without waiting for the empty line. That way a peer that sends rubbish and then goes silent gets
// its answer at once.
TEST(RequestParser, answersBadLinesBeforeTheHeadEnds) {
  // None of these holds the empty line that ends a head, but the last line of each is complete.
  // The second ends in a bare LF, which counts as a line end too.
  const std::string_view inputs[] = {
      "GARBAGE\r\n",
      "GET /%zz HTTP/1.1\n",
      "GET / HTTP/1.1\r\nHost: x\r\nno colon here\r\n",
      "GET / HTTP/1.1\r\nA: b\r\n\tfolded\r\n",
  };
  for (std::string_view input : inputs) {
    SCOPED_TRACE(input);
    RequestParser parser;
    EXPECT_EQ(parser.parse(input.data(), input.size()), ParseStatus::kBad);
    EXPECT_EQ(parser.reason(), RejectReason::kBadRequest);
  }
  // A version, a Host or a header value is judged only with the whole head.
  const std::string_view waiting[] = {
      "GET / HTTP/2.0\r\n",
      "GET / HTTP/1.1\r\nHost: a b\r\n",
      "GET / HTTP/1.1\r\nHost: x\r\nA: \x01\r\n",
  };
  // These three would be refused with the whole head, yet must stay `kPartial` here, because a
  // later line can still change the reason. `GET / HTTP/2.0` followed by a line without a colon
  // ends as `kBadRequest`, not `kUnsupportedVersion`; answering early would make the reason depend
  // on how the bytes arrived.
  for (std::string_view input : waiting) {
    SCOPED_TRACE(input);
    RequestParser parser;
    EXPECT_EQ(parser.parse(input.data(), input.size()), ParseStatus::kPartial);
  }
}

// What an accepted head must report; fields left out keep these defaults.
struct Want {
  // The defaults describe a plain `GET /` in HTTP/1.1 with `Host: x` and no body, so a row names
  // just what differs. Rows use designated initializers, which C++ accepts only in declaration
  // order; moving a member here can stop rows from compiling.
  std::string_view method = "GET";
  std::string_view path = "/";
  std::string_view query = "";
  std::string_view host = "x";
  int major = 1;
  int minor = 1;
  bool hasBody = false;
  bool chunked = false;
  // Expected true where the head carries two signals about the body's length that a peer might
  // weigh differently: Transfer-Encoding beside a Content-Length, even one of 0, or
  // Transfer-Encoding in HTTP/1.0, where it is ignored. The head is still accepted; the flag only
  // reports the ambiguity.
  bool framingInDoubt = false;
  uint64_t contentLength = 0;
  bool close = false;
  bool keepAlive = false;
  bool expectContinue = false;
  bool expectationFailed = false;
  bool asterisk = false;
  bool preface = false;
};

// `want` is an aggregate filled in place by each row. `{}` means the head must report exactly the
// defaults of `Want`.
struct AcceptCase {
  const char* name;
  std::string input;
  Want want;
  // Subtracted from the input size to get the expected `headLength`. In the preface row the input
  // is 24 bytes, of which `SM\r\n\r\n` is 6, so the head must end at 18: the parser stops after
  // the first empty line and leaves the rest to the caller.
  size_t after = 0;  // bytes after the head
};

TEST(RequestParser, acceptsAndReports) {
  // Some rows look odd but are rules. Minor versions above 1 are reported as 1. A Content-Length
  // may have leading zeros, 00012 being 12, and may be repeated if the text is the same. The
  // largest length is 9223372036854775807, one below the value the reject table refuses.
  // `expectContinue` needs a body and HTTP/1.1, so 100-continue on a bodiless GET or in 1.0 leaves
  // it false without failing the expectation.
  const AcceptCase cases[] = {
      {"hello", "GET /hello HTTP/1.1\r\nHost: x\r\n\r\n", {.path = "/hello"}},
      {"query",
       "GET /hello?x=1&y HTTP/1.1\r\nHost: x\r\n\r\n",
       {.path = "/hello", .query = "x=1&y"}},
      {"empty query", "GET /a? HTTP/1.1\r\nHost: x\r\n\r\n", {.path = "/a"}},
      {"question mark in query",
       "GET /a?b?c HTTP/1.1\r\nHost: x\r\n\r\n",
       {.path = "/a", .query = "b?c"}},
      {"escapes kept", "GET /hell%6F%2e HTTP/1.1\r\nHost: x\r\n\r\n", {.path = "/hell%6F%2e"}},
      {"non-ASCII path", "GET /caf\xc3\xa9 HTTP/1.1\r\nHost: x\r\n\r\n", {.path = "/caf\xc3\xa9"}},
      {"unclean path is the router's business",
       "GET //a/../b HTTP/1.1\r\nHost: x\r\n\r\n",
       {.path = "//a/../b"}},
      {"any token method",
       "BREW /pot HTTP/1.1\r\nHost: x\r\n\r\n",
       {.method = "BREW", .path = "/pot"}},
      {"absolute form",
       "GET http://example.com/p?q HTTP/1.1\r\nHost: x\r\n\r\n",
       {.path = "/p", .query = "q", .host = "example.com"}},
      {"absolute form without path",
       "GET HTTP://h:80 HTTP/1.1\r\nHost: x\r\n\r\n",
       {.path = "", .host = "h:80"}},
      {"absolute form, query right after host",
       "GET http://h?a=/b HTTP/1.1\r\nHost: x\r\n\r\n",
       {.path = "", .query = "a=/b", .host = "h"}},
      {"absolute form, IPv6 literal",
       "GET https://[::1%25lo]:8080/x HTTP/1.1\r\nHost: x\r\n\r\n",
       {.path = "/x", .host = "[::1%25lo]:8080"}},
      {"absolute form, empty authority",
       "GET http:///x HTTP/1.1\r\nHost: x\r\n\r\n",
       {.path = "/x"}},
      {"asterisk",
       "OPTIONS * HTTP/1.1\r\nHost: x\r\n\r\n",
       {.method = "OPTIONS", .path = "*", .asterisk = true}},
      {"preface",
       "PRI * HTTP/2.0\r\n\r\nSM\r\n\r\n",
       {.method = "PRI",
        .path = "*",
        .host = "",
        .major = 2,
        .minor = 0,
        .asterisk = true,
        .preface = true},
       6},
      {"CONNECT authority form",
       "CONNECT example.com:443 HTTP/1.1\r\n\r\n",
       {.method = "CONNECT", .path = "", .host = "example.com:443"}},
      {"HTTP/1.0 without Host", "GET / HTTP/1.0\r\n\r\n", {.host = "", .minor = 0}},
      {"minor 9 read as 1.1", "GET / HTTP/1.9\r\nHost: x\r\n\r\n", {}},
      {"bare LF", "GET / HTTP/1.1\nHost: x\n\n", {}},
      {"mixed line ends", "GET / HTTP/1.1\r\nHost: x\n\r\n", {}},
      {"blanks around value", "GET / HTTP/1.1\r\nHost: \t x \t\r\n\r\n", {}},
      {"empty Host value", "GET / HTTP/1.1\r\nHost:\r\n\r\n", {.host = ""}},
      {"Host with port", "GET / HTTP/1.1\r\nhOsT: x:8080\r\n\r\n", {.host = "x:8080"}},
      {"tab and high bytes in values", "GET / HTTP/1.1\r\nHost: x\r\nA: b\tc \xff\r\n\r\n", {}},
      {"Content-Length",
       "POST / HTTP/1.1\r\nHost: x\r\nContent-Length: 00012\r\n\r\n",
       {.method = "POST", .hasBody = true, .contentLength = 12}},
      {"Content-Length zero",
       "POST / HTTP/1.1\r\nHost: x\r\nContent-Length: 0\r\n\r\n",
       {.method = "POST"}},
      {"Content-Length repeated alike",
       "POST / HTTP/1.1\r\nHost: x\r\nContent-Length: 7\r\ncontent-length:  7 \r\n\r\n",
       {.method = "POST", .hasBody = true, .contentLength = 7}},
      {"Content-Length largest",
       "POST / HTTP/1.1\r\nHost: x\r\nContent-Length: 9223372036854775807\r\n\r\n",
       {.method = "POST", .hasBody = true, .contentLength = 9223372036854775807u}},
      {"chunked in any case",
       "POST / HTTP/1.1\r\nHost: x\r\nTransfer-Encoding: ChUnKeD\r\n\r\n",
       {.method = "POST", .hasBody = true, .chunked = true}},
      {"chunked framing ignores a sound Content-Length, in doubt",
       "POST / HTTP/1.1\r\nHost: x\r\nContent-Length: 5\r\nTransfer-Encoding: chunked\r\n\r\n",
       {.method = "POST", .hasBody = true, .chunked = true, .framingInDoubt = true}},
      {"chunked beside a Content-Length of 0 is in doubt too",
       "POST / HTTP/1.1\r\nHost: x\r\nTransfer-Encoding: chunked\r\nContent-Length: 0\r\n\r\n",
       {.method = "POST", .hasBody = true, .chunked = true, .framingInDoubt = true}},
      {"Transfer-Encoding ignored in 1.0, framing in doubt",
       "POST / HTTP/1.0\r\nTransfer-Encoding: gzip\r\nTransfer-Encoding: x\r\nContent-Length: "
       "3\r\n\r\n",
       {.method = "POST",
        .host = "",
        .minor = 0,
        .hasBody = true,
        .framingInDoubt = true,
        .contentLength = 3}},
      {"1.0 chunked without a length: no body, framing in doubt",
       "GET / HTTP/1.0\r\nTransfer-Encoding: chunked\r\n\r\n",
       {.host = "", .minor = 0, .framingInDoubt = true}},
      {"keep-alive",
       "GET / HTTP/1.0\r\nConnection: Keep-Alive\r\n\r\n",
       {.host = "", .minor = 0, .keepAlive = true}},
      {"close in a list",
       "GET / HTTP/1.1\r\nHost: x\r\nConnection: foo , CLOSE\r\n\r\n",
       {.close = true}},
      {"both, on two lines",
       "GET / HTTP/1.1\r\nHost: x\r\nConnection: keep-alive\r\nconnection: close\r\n\r\n",
       {.close = true, .keepAlive = true}},
      {"close must be a whole item",
       "GET / HTTP/1.1\r\nHost: x\r\nConnection: closed, x close\r\n\r\n",
       {}},
      {"100-continue with a length",
       "POST / HTTP/1.1\r\nHost: x\r\nExpect: 100-Continue\r\nContent-Length: 5\r\n\r\n",
       {.method = "POST", .hasBody = true, .contentLength = 5, .expectContinue = true}},
      {"100-continue among others, chunked",
       "POST / HTTP/1.1\r\nHost: x\r\nExpect: foo, 100-continue\r\nTransfer-Encoding: "
       "chunked\r\n\r\n",
       {.method = "POST", .hasBody = true, .chunked = true, .expectContinue = true}},
      {"100-continue without a body",
       "GET / HTTP/1.1\r\nHost: x\r\nExpect: 100-continue\r\n\r\n",
       {}},
      {"100-continue in 1.0",
       "POST / HTTP/1.0\r\nExpect: 100-continue\r\nContent-Length: 5\r\n\r\n",
       {.method = "POST", .host = "", .minor = 0, .hasBody = true, .contentLength = 5}},
      {"other expectation",
       "GET / HTTP/1.1\r\nHost: x\r\nExpect: 200-ok\r\n\r\n",
       {.expectationFailed = true}},
      {"expectation glued to the token",
       "GET / HTTP/1.1\r\nHost: x\r\nExpect: x100-continue\r\n\r\n",
       {.expectationFailed = true}},
      {"empty expectation", "GET / HTTP/1.1\r\nHost: x\r\nExpect:\r\n\r\n", {}},
      {"only the first Expect counts",
       "GET / HTTP/1.1\r\nHost: x\r\nExpect:\r\nExpect: nope\r\n\r\n",
       {}},
  };
  for (const AcceptCase& c : cases) {
    SCOPED_TRACE(c.name);
    RequestParser parser;
    // The reason is streamed into the message because a refused head is the usual way for this to
    // fail, and `head()` must not be read then.
    ASSERT_EQ(parser.parse(c.input.data(), c.input.size()), ParseStatus::kDone)
        << "reason " << static_cast<int>(parser.reason());
    // A reference into the parser, whose views in turn point into `c.input`. Both live to the end
    // of the iteration, which is as long as the checks need them.
    const RequestHead& h = parser.head();
    const Want& w = c.want;
    EXPECT_EQ(h.request.method, w.method);
    EXPECT_EQ(h.request.path, w.path);
    EXPECT_EQ(h.request.query, w.query);
    EXPECT_EQ(h.host, w.host);
    EXPECT_EQ(h.request.versionMajor, w.major);
    EXPECT_EQ(h.request.versionMinor, w.minor);
    EXPECT_EQ(h.hasBody, w.hasBody);
    EXPECT_EQ(h.chunked, w.chunked);
    EXPECT_EQ(h.framingInDoubt, w.framingInDoubt);
    EXPECT_EQ(h.contentLength, w.contentLength);
    EXPECT_EQ(h.connectionClose, w.close);
    EXPECT_EQ(h.connectionKeepAlive, w.keepAlive);
    EXPECT_EQ(h.expectContinue, w.expectContinue);
    EXPECT_EQ(h.expectationFailed, w.expectationFailed);
    EXPECT_EQ(h.asteriskTarget, w.asterisk);
    EXPECT_EQ(h.http2Preface, w.preface);
    EXPECT_EQ(h.headLength, c.input.size() - c.after);
    expectViewsInside(h, c.input.data());
  }
}

TEST(RequestParser, keepsNothingPerHeaderLine) {
  // Nearly a megabyte of the shortest header lines, never finished, then finished: the parser
  // takes no memory for them, whichever way they arrive. Only the header lines it acts on
  // leave a trace, and the one that matters here comes last.
  std::string head = "GET / HTTP/1.1\r\nHost: x\r\n";
  // 349,000 lines of three bytes after 25 bytes of opening lines make 1,047,025 bytes, and
  // 1,047,046 with the final length line and the empty line. That total has to stay within
  // `kMaxHeadBytes`, or the parse below would end as `kBad` instead of `kDone`.
  for (int i = 0; i < 349'000; ++i) head += "a:\n";
  // Built before the count begins, since joining strings this long allocates and would be charged
  // to the parser.
  const std::string finished = head + "Content-Length: 7\r\n\r\n";
  RequestParser parser;
  // Between here and `endAllocationCount()` there are only parser calls. The statuses are kept in
  // locals and checked afterwards, because a gtest assertion may allocate and spoil the count.
  base::beginAllocationCount();
  ParseStatus status = ParseStatus::kPartial;
  // Fifteen calls, at 65,536 up to 983,040 bytes, each with a longer prefix of the same buffer and
  // no `reset()`, so the parser has to carry on from where it stopped.
  for (size_t at = 65'536; at < head.size(); at += 65'536) {
    status = parser.parse(head.data(), at);
    // Leaves the first unexpected status in `status`; without the break a later call would
    // overwrite it and the check below would not show it.
    if (status != ParseStatus::kPartial) break;
  }
  const ParseStatus partial = parser.parse(head.data(), head.size());
  // `finished` is another string at another address. The parser resumes in it, which works only if
  // it kept offsets and not pointers into `head`.
  const ParseStatus done = parser.parse(finished.data(), finished.size());
  base::endAllocationCount();
  EXPECT_EQ(status, ParseStatus::kPartial);
  EXPECT_EQ(partial, ParseStatus::kPartial);
  ASSERT_EQ(done, ParseStatus::kDone);
  EXPECT_EQ(parser.head().contentLength, 7u);
  EXPECT_EQ(parser.head().host, "x");
  // The count means something only in builds where the allocation counter is active; elsewhere the
  // test still checks the parse results and the size of the parser.
  if (base::kCountsAllocations) {
    EXPECT_EQ(base::allocationCount(), 0);
  }
  // Its size is fixed: a few hundred bytes, whatever it has read.
  EXPECT_LE(sizeof(RequestParser), 512u);
}

// Requests that exercise every kind of line; each is split at every byte.
const std::string_view kSplitRequests[] = {
    "GET /hello HTTP/1.1\r\nHost: x\r\n\r\n",
    "POST http://h:1/up?load=1 HTTP/1.1\r\nHost: h:1\r\nContent-Length: 5\r\nConnection: "
    "keep-alive, close\r\nExpect: 100-continue\r\nX-Long: "
    "0123456789abcdefghij\r\n\r\n",
    "GET / HTTP/1.0\nUser-Agent: t\n\n",
    "PRI * HTTP/2.0\r\n\r\n",
};

// An uninterrupted parse gives the expected text, and every other way of cutting the same bytes
// must reproduce it, including `headLength` and the flags.
TEST(RequestParser, splitAtEveryByteGivesTheSameHead) {
  for (std::string_view whole : kSplitRequests) {
    SCOPED_TRACE(whole);
    RequestParser once;
    ASSERT_EQ(once.parse(whole.data(), whole.size()), ParseStatus::kDone);
    const std::string expected = describe(once.head());

    // The cut runs from 0, an empty first read, to one byte short of the head. Even there the
    // status must be `kPartial`, as the LF that ends the empty line has not come.
    for (size_t cut = 0; cut < whole.size(); ++cut) {
      SCOPED_TRACE(cut);
      RequestParser parser;
      // The first part in one buffer, the whole in another: the parser may not keep pointers.
      std::string first(whole.substr(0, cut));
      ASSERT_EQ(parser.parse(first.data(), first.size()), ParseStatus::kPartial);
      // Overwrites the first buffer in place after the parser has seen it. A parser that went back
      // to the old bytes through a kept pointer would find `#` characters, and the head would come
      // out different or be refused.
      first.assign(first.size(), '#');
      const std::string second(whole);
      ASSERT_EQ(parser.parse(second.data(), second.size()), ParseStatus::kDone);
      EXPECT_EQ(describe(parser.head()), expected);
      expectViewsInside(parser.head(), second.data());
    }

    // And byte after byte in one growing buffer.
    RequestParser parser;
    // One parser takes all the lengths in turn, so it resumes at every byte, where the loop above
    // resumes once per parser. Here the address stays the same and only the length grows.
    for (size_t len = 0; len < whole.size(); ++len) {
      ASSERT_EQ(parser.parse(whole.data(), len), ParseStatus::kPartial) << len;
    }
    ASSERT_EQ(parser.parse(whole.data(), whole.size()), ParseStatus::kDone);
    EXPECT_EQ(describe(parser.head()), expected);
  }
}

// How the bytes are split must change neither the verdict nor the reason, even where a refusal
// comes before the head is complete.
TEST(RequestParser, splitAtEveryByteGivesTheSameReason) {
  const RejectCase cases[] = {
      {"late 505", "GET / HTTP/2.0\r\nHost: x\r\n\r\n", RejectReason::kUnsupportedVersion},
      {"early 400", "GET / HTTP/1.1\r\nHost: x\r\nbroken\r\n\r\n", RejectReason::kBadRequest},
      {"bad name", "GET / HTTP/1.1\r\nHost: x\r\nA b: c\r\n\r\n", RejectReason::kInvalidHeaderName},
  };
  for (const RejectCase& c : cases) {
    SCOPED_TRACE(c.name);
    for (size_t cut = 0; cut < c.input.size(); ++cut) {
      RequestParser parser;
      const ParseStatus first = parser.parse(c.input.data(), cut);
      // A refusal may already fall within the first part. In the second row the line `broken\r\n`
      // is complete at byte 33 of 35, so the last two cuts end here with the final reason. The
      // other cuts must be `kPartial` and reach the same reason on the second call.
      if (first == ParseStatus::kBad) {
        EXPECT_EQ(parser.reason(), c.reason) << cut;
        continue;
      }
      ASSERT_EQ(first, ParseStatus::kPartial) << cut;
      ASSERT_EQ(parser.parse(c.input.data(), c.input.size()), ParseStatus::kBad) << cut;
      EXPECT_EQ(parser.reason(), c.reason) << cut;
    }
  }
}

// Gives `input` to `parser` one byte more at a time, each time in a buffer of its own that ends
// where the bytes end, so that the sanitizer sees any read past them; the last status. `buffer`
// keeps the last of them, which a finished head's views point into.
ParseStatus parseByteAfterByte(RequestParser& parser, std::string_view input,
                               std::unique_ptr<char[]>& buffer) {
  // The loop includes `len == input.size()`, so the last call sees everything, and it stops at the
  // first status other than `kPartial`. The new array is made before the assignment frees the old
  // one, so each call gets a different address from the one before, and a pointer kept across
  // calls would dangle. Length 0 is a valid empty array. The caller must keep `buffer` alive for
  // as long as it reads the head.
  ParseStatus status = ParseStatus::kPartial;
  for (size_t len = 0; len <= input.size() && status == ParseStatus::kPartial; ++len) {
    buffer = std::make_unique<char[]>(len);
    std::memcpy(buffer.get(), input.data(), len);
    status = parser.parse(buffer.get(), len);
  }
  return status;
}

// The parser reads the head in blocks of 16 bytes and cuts lines from stretches of 64; where a
// line, its end, its colon or a byte that needs a second look falls against them changes nothing.
// Each head is read behind request targets of every length from 1 to 130 bytes, so that each of
// its bytes lands on every offset, and is read whole and byte after byte.
TEST(RequestParser, readsTheSameWhereverLinesFallAgainstBlocks) {
  // A row with the default reason is an accepted one, and only then are `host` and `contentLength`
  // compared. The default host matches the `Host: h` that the rows send.
  struct Row {
    const char* name;
    std::string lines;                          // after the request line
    RejectReason reason = RejectReason::kNone;  // kNone: accepted
    std::string_view host = "h";
    uint64_t contentLength = 0;
  };
  // 100 bytes cannot fit in one stretch of 64, and 40 bytes of name touch at least three blocks of
  // 16, so both force the parser to carry a line or a name across a boundary at every offset.
  const std::string longValue(100, 'v');
  const std::string longName(40, 'n');
  // The row with CR in place of the dash guards the matching of known names. CR is 0x0d and `-` is
  // 0x2d, so they differ only in bit 0x20, the same bit that separates upper and lower case
  // letters. A comparison that folds case by setting that bit would take `Content\rLength` for
  // Content-Length; the name has to be refused instead.
  const Row rows[] = {
      {"plain", "Host: h\r\nUser-Agent: a b/1.0\r\n\r\n"},
      {"bare LF", "Host: h\nA: b\n\n"},
      {"tab in a value", "Host: h\r\nA: b\tc\r\nB:\t\r\n\r\n"},
      {"a line longer than a stretch", "Host: h\r\nX-Long: " + longValue + "\r\n\r\n"},
      {"a name longer than a block", "Host: h\r\n" + longName + ": v\r\n\r\n"},
      {"blanks around a value", "Host: \t h \t\r\n\r\n"},
      {"token bytes in a name", "Host: h\r\nX!#$%&'*+.^_`|~: v\r\n\r\n"},
      {"Content-Length", "Host: h\r\nContent-Length: 12\r\n\r\n", RejectReason::kNone, "h", 12},
      {"bare CR in a value", "Host: h\r\nA: b\rc\r\n\r\n", RejectReason::kInvalidHeaderValue},
      {"CR CR LF", "Host: h\r\nA: b\r\r\n\r\n", RejectReason::kInvalidHeaderValue},
      {"DEL in a value", "Host: h\r\nA: b\x7f\r\n\r\n", RejectReason::kInvalidHeaderValue},
      {"control in a long value", "Host: h\r\nA: " + longValue + "\x01\r\n\r\n",
       RejectReason::kInvalidHeaderValue},
      {"control in a name", "Host: h\r\nA\x01: v\r\n\r\n", RejectReason::kInvalidHeaderName},
      {"CR in a name", "Host: h\r\nA\rB: v\r\n\r\n", RejectReason::kInvalidHeaderName},
      {"CR for a dash in a known name", "Host: h\r\nContent\rLength: 5\r\n\r\n",
       RejectReason::kInvalidHeaderName},
      {"space in a name", "Host: h\r\nA b: v\r\n\r\n", RejectReason::kInvalidHeaderName},
      {"high byte in a name", "Host: h\r\nA\xc3\xa9: v\r\n\r\n", RejectReason::kInvalidHeaderName},
      {"empty name", "Host: h\r\n: v\r\n\r\n", RejectReason::kInvalidHeaderName},
      {"no colon", "Host: h\r\nNoColon\r\n\r\n", RejectReason::kBadRequest},
      {"no colon, long", "Host: h\r\n" + longValue + "\r\n\r\n", RejectReason::kBadRequest},
      {"folded", "Host: h\r\nA: b\r\n c\r\n\r\n", RejectReason::kBadRequest},
      {"bad Host", "Host: a b\r\n\r\n", RejectReason::kMalformedHost},
      {"Host with a byte only the table knows", "Host: [::1]:80\r\n\r\n", RejectReason::kNone,
       "[::1]:80"},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    // `k` is the length of the target. The request line takes 15 more bytes, so `row.lines` starts
    // at offset 16 for `k` = 1 and at 145 for `k` = 130. That is more than two full turns of 64,
    // and so covers every offset within a block and within a stretch.
    for (size_t k = 1; k <= 130; ++k) {
      SCOPED_TRACE(k);
      const std::string path = "/" + std::string(k - 1, 'p');
      const std::string input = "GET " + path + " HTTP/1.1\r\n" + row.lines;
      const ParseStatus want =
          row.reason == RejectReason::kNone ? ParseStatus::kDone : ParseStatus::kBad;
      RequestParser whole;
      ASSERT_EQ(whole.parse(input.data(), input.size()), want);
      // Checked for accepted rows as well: a finished head must leave the reason at `kNone`.
      EXPECT_EQ(whole.reason(), row.reason);
      if (want == ParseStatus::kDone) {
        EXPECT_EQ(whole.head().request.path, path);
        EXPECT_EQ(whole.head().host, row.host);
        EXPECT_EQ(whole.head().contentLength, row.contentLength);
        EXPECT_EQ(whole.head().headLength, input.size());
      }
      // A second parser, so that nothing from the whole read helps this one. Its `buffer` is
      // declared outside the call because the finished head is described after the function
      // returns.
      RequestParser bytes;
      std::unique_ptr<char[]> buffer;
      const ParseStatus status = parseByteAfterByte(bytes, input, buffer);
      ASSERT_EQ(status, want);
      EXPECT_EQ(bytes.reason(), row.reason);
      if (want == ParseStatus::kDone) {
        // The two heads point into different buffers and so are compared as text. This also covers
        // the fields the row does not name, such as the method and the flags.
        EXPECT_EQ(describe(bytes.head()), describe(whole.head()));
      }
    }
  }
}

// What a parse came to, as one text: the whole head when it is done.
std::string outcomeOf(const RequestParser& parser, ParseStatus status) {
  // `head()` is read for `kDone` alone and `reason()` for `kBad` alone. There is no default label,
  // so a compiler can warn when a new status is added and not handled here.
  switch (status) {
    case ParseStatus::kDone:
      return "done " + describe(parser.head());
    case ParseStatus::kBad:
      return "bad " + std::to_string(static_cast<int>(parser.reason()));
    case ParseStatus::kPartial:
      break;
  }
  return "partial";
}

std::string freshOutcome(std::string_view input, bool afterPost = false) {
  // The reference result for the tests below: a parser with no past, reset as the caller asks. It
  // returns text, so nothing points into `input` afterwards. `outcomeOf` takes the parser by
  // reference and its body runs after the parse argument is evaluated, so it sees the finished
  // state.
  RequestParser parser;
  parser.reset(afterPost);
  return outcomeOf(parser, parser.parse(input.data(), input.size()));
}

// A parser keeps the last head it finished and reads the same bytes again from what it kept.
// Whatever it reads next must come out as a fresh parser reads it: the same head in another
// buffer, the head with any one byte changed, the head cut short, the head after a POST, and
// the head again after each of those.
TEST(RequestParser, readsAHeadAgainAsAFreshParserDoes) {
  const std::string_view heads[] = {
      "GET /hello HTTP/1.1\r\nHost: 127.0.0.1:8080\r\nuser-agent: h2load nghttp2/1.52.0\r\n\r\n",
      kSplitRequests[1],
      "GET /a?b HTTP/1.0\nUser-Agent: t\n\n",
      "PRI * HTTP/2.0\r\n\r\n",
      "CONNECT h:443 HTTP/1.1\r\n\r\n",
  };
  for (std::string_view base : heads) {
    SCOPED_TRACE(base);
    const std::string expected = freshOutcome(base);
    // Guards the test itself. If a base head were refused or incomplete, equal texts would prove
    // nothing about reading a kept head again.
    ASSERT_EQ(expected.substr(0, 4), "done");
    RequestParser parser;
    // The copy is freed when the lambda returns, while the parser lives on. Whatever the parser
    // keeps for the next read must therefore be its own, and the views it reports must point into
    // the newest copy, which `expectViewsInside` checks.
    auto readBase = [&] {
      const std::string copy(base);  // at an address of its own each time
      parser.reset(false);
      const ParseStatus status = parser.parse(copy.data(), copy.size());
      EXPECT_EQ(outcomeOf(parser, status), expected);
      if (status == ParseStatus::kDone) expectViewsInside(parser.head(), copy.data());
    };
    // The first call reads the head with nothing kept; the second gives the same bytes at once, so
    // that the repeat is tested before a changed head comes between.
    readBase();
    readBase();
    for (size_t i = 0; i < base.size(); ++i) {
      SCOPED_TRACE(i);
      // Three changes per byte. `x` is an ordinary letter. Flipping 0x20 swaps the case of a
      // letter and turns other bytes into awkward ones: a space becomes NUL, CR becomes `-`, LF
      // becomes `*`. LF cuts a line short or ends the head early.
      for (char c : {'x', static_cast<char>(base[i] ^ 0x20), '\n'}) {
        // Where the byte already has that value the head would be unchanged, and the comparison
        // would only repeat `readBase`.
        if (c == base[i]) continue;
        std::string changed(base);
        changed[i] = c;
        parser.reset(false);
        // The changed head may be accepted, refused or left unfinished. No outcome is listed; it
        // only has to equal that of a fresh parser. An equality test that overlooked a byte would
        // show here as the old head's answer.
        EXPECT_EQ(outcomeOf(parser, parser.parse(changed.data(), changed.size())),
                  freshOutcome(changed));
        // Reads the base again after each change, so every changed head is tried on a parser that
        // has just finished the base, and the base is checked after every kind of outcome.
        readBase();
      }
      parser.reset(false);
      // With only `i` bytes the answer must be `kPartial`, even though the parser has just
      // finished the head these bytes begin. The next call goes on without `reset()`, so
      // completing a head in a second read is tried at every cut.
      EXPECT_EQ(parser.parse(base.data(), i), ParseStatus::kPartial);
      EXPECT_EQ(outcomeOf(parser, parser.parse(base.data(), base.size())), expected);
    }
    // The two skipped bytes shift everything: `skippedPrefix` is 2 and `headLength` two more than
    // before. The kept head must not be reported with its old offsets, and the plain read that
    // follows must not inherit the new ones.
    const std::string afterPost = "\r\n" + std::string(base);
    parser.reset(true);
    EXPECT_EQ(outcomeOf(parser, parser.parse(afterPost.data(), afterPost.size())),
              freshOutcome(afterPost, true));
    readBase();
  }
}

// Which head a parser keeps depends on the heads it read before: heads taking turns, in runs,
// one that came in pieces while another was kept, one after a POST. Heads a and d differ only
// past their first 16 bytes, in the facts of their Connection header. Each read must come out as
// a fresh parser reads the same bytes.
TEST(RequestParser, readsHeadsInAnyOrderAsAFreshParserDoes) {
  // `a` and `d` have the same length, since `close` and `other` both have five letters, and their
  // request lines are equal. Neither the size nor the opening bytes tell them apart; mistaking one
  // for the other shows up in `connectionClose`.
  const std::string a = "GET /a HTTP/1.1\r\nHost: x\r\nConnection: close\r\n\r\n";
  const std::string b = "GET /b?q HTTP/1.1\r\nHost: y:1\r\n\r\n";
  const std::string c = "POST /c HTTP/1.1\r\nHost: x\r\nContent-Length: 3\r\n\r\n";
  const std::string d = "GET /a HTTP/1.1\r\nHost: x\r\nConnection: other\r\n\r\n";
  // The return type is written out because a lambda would otherwise deduce `std::string` and copy
  // the head on each call.
  auto headOf = [&](char name) -> const std::string& {
    switch (name) {
      case 'a':
        return a;
      case 'b':
        return b;
      case 'c':
        return c;
      default:
        return d;
    }
  };
  // A letter is a head read whole; an upper-case one comes in two pieces; '+' puts a CRLF before
  // the next head, read as after a POST.
  for (std::string_view order : {"aaaa", "abab", "aabbaabb", "adad", "adda", "aAaa", "aDaa", "abBa",
                                 "c+cc", "a+aa", "dabcdabc", "aaDDaa"}) {
    SCOPED_TRACE(order);
    // One parser serves the whole order, so each letter is read with whatever the earlier ones
    // left behind.
    RequestParser parser;
    bool afterPost = false;
    for (char name : order) {
      if (name == '+') {
        afterPost = true;
        continue;
      }
      SCOPED_TRACE(name);
      const bool inPieces = name >= 'A' && name <= 'Z';
      // Adding 32 turns an ASCII capital into its small letter, so `D` names the same head as `d`.
      const std::string input =
          (afterPost ? "\r\n" : "") + headOf(static_cast<char>(inPieces ? name + 32 : name));
      parser.reset(afterPost);
      if (inPieces) {
        // Half the input never holds the whole head. For `a`, 23 of 47 bytes end inside the Host
        // line. The full read below follows without `reset()` and must resume, even if the parser
        // was holding another finished head.
        EXPECT_EQ(parser.parse(input.data(), input.size() / 2), ParseStatus::kPartial);
      }
      const ParseStatus status = parser.parse(input.data(), input.size());
      EXPECT_EQ(outcomeOf(parser, status), freshOutcome(input, afterPost));
      if (status == ParseStatus::kDone) expectViewsInside(parser.head(), input.data());
      // A `+` applies to one head only; the next is again read as following a request without a
      // body.
      afterPost = false;
    }
  }
}

// The target is cut from the classes of the block it begins in when its end lies there and no
// escape comes before its '?'; otherwise it is read block after block. Where its end, its '?' and
// its escapes fall against that first block changes nothing: each tail below follows paths of 1
// to 21 bytes, read whole and byte after byte, each time in a buffer that ends where the bytes
// end.
TEST(RequestParser, cutsTargetsWhereverTheirMarksFall) {
  // `pathTail` and `query` count only when `accepted` is true; refused rows leave them empty and
  // must all end as `kBadRequest`.
  struct Row {
    std::string_view tail;
    std::string_view pathTail;  // what the tail adds to the path
    std::string_view query;
    bool accepted = true;
  };
  const Row rows[] = {
      {"", "", ""},
      {"?", "", ""},
      {"?q", "", "q"},
      {"?a?b", "", "a?b"},
      {"?q%zz", "", "q%zz"},  // a query's escapes are not looked at
      {"%41", "%41", ""},
      {"%41?q", "%41", "q"},
      {"/a%2f%2F/b?c=d", "/a%2f%2F/b", "c=d"},
      {"%zz?q", "", "", false},
      {"%4?q", "", "", false},
      {"%4", "", "", false},
      {"%", "", "", false},
      {"?q\x7f", "", "", false},
      {"\x01", "", "", false},
      {"?q\x01", "", "", false},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.tail);
    // The path has `k` + 1 bytes. At 21 it is longer than a block of 16, so the tail falls before,
    // across and after the end of the block the target begins in.
    for (size_t k = 0; k <= 20; ++k) {
      SCOPED_TRACE(k);
      const std::string path = "/" + std::string(k, 'p');
      const std::string input =
          "GET " + path + std::string(row.tail) + " HTTP/1.1\r\nHost: h\r\n\r\n";
      const ParseStatus want = row.accepted ? ParseStatus::kDone : ParseStatus::kBad;
      // An array of exactly the input's size, without the terminator a `std::string` has after its
      // bytes. A block read that goes past the end then leaves the allocation, where a sanitizer
      // can report it.
      auto whole = std::make_unique<char[]>(input.size());
      std::memcpy(whole.get(), input.data(), input.size());
      RequestParser parser;
      ASSERT_EQ(parser.parse(whole.get(), input.size()), want);
      if (want == ParseStatus::kDone) {
        EXPECT_EQ(parser.head().request.path, path + std::string(row.pathTail));
        EXPECT_EQ(parser.head().request.query, row.query);
      } else {
        EXPECT_EQ(parser.reason(), RejectReason::kBadRequest);
      }
      RequestParser bytes;
      std::unique_ptr<char[]> buffer;
      const ParseStatus status = parseByteAfterByte(bytes, input, buffer);
      // `want` can stand for the status of the whole read because the assertion above has shown
      // them equal. `whole` and `buffer` are both still alive, as the two heads point into them.
      EXPECT_EQ(outcomeOf(bytes, status), outcomeOf(parser, want));
    }
  }
}

// Walks one buffer the way a connection does: parse at `at`, step over the head, `reset()`, parse
// again. The parser sees only the bytes from `at` on, so `headLength` counts from there and not
// from the start of the buffer.
TEST(RequestParser, readsPipelinedRequestsOneAfterAnother) {
  const std::string first = "GET /a HTTP/1.1\r\nHost: x\r\n\r\n";
  const std::string second = "POST /b HTTP/1.1\r\nHost: x\r\nContent-Length: 3\r\n\r\n";
  const std::string body = "abc";
  const std::string third = "HEAD /c?d HTTP/1.1\nHost: y\n\n";
  // The pieces are 28, 48, 3, 2, 28 and 12 bytes long, so `at` takes the values 28, 79 and 109,
  // and 12 bytes are left for the last parse.
  const std::string buffer = first + second + body + "\r\n" + third + "GET /partial";

  RequestParser parser;
  size_t at = 0;
  ASSERT_EQ(parser.parse(buffer.data() + at, buffer.size() - at), ParseStatus::kDone);
  EXPECT_EQ(parser.head().request.path, "/a");
  EXPECT_EQ(parser.head().headLength, first.size());
  at += parser.head().headLength;

  parser.reset(false);
  ASSERT_EQ(parser.parse(buffer.data() + at, buffer.size() - at), ParseStatus::kDone);
  EXPECT_EQ(parser.head().request.path, "/b");
  EXPECT_EQ(parser.head().headLength, second.size());
  EXPECT_EQ(parser.head().contentLength, 3u);
  // `headLength` stops at the empty line. Stepping over the body is the caller's task; without
  // adding the 3 here the next parse would start at `abc`.
  at += parser.head().headLength + parser.head().contentLength;

  // The CRLF after the POST body is skipped and counted in headLength.
  parser.reset(true);
  ASSERT_EQ(parser.parse(buffer.data() + at, buffer.size() - at), ParseStatus::kDone);
  EXPECT_EQ(parser.head().skippedPrefix, 2u);
  EXPECT_EQ(parser.head().request.method, "HEAD");
  EXPECT_EQ(parser.head().request.query, "d");
  EXPECT_EQ(parser.head().host, "y");
  // 2 skipped bytes and a head of 28 give 30. Since the prefix is already included, the caller
  // must not add `skippedPrefix` when it moves on.
  EXPECT_EQ(parser.head().headLength, 2 + third.size());
  at += parser.head().headLength;

  parser.reset(false);
  // The request line has no end yet, so the remaining bytes are neither refused nor taken as a
  // head.
  EXPECT_EQ(parser.parse(buffer.data() + at, buffer.size() - at), ParseStatus::kPartial);
}

TEST(RequestParser, skipsAtMostFourBlankBytesAfterPost) {
  // `skipped` is compared for finished heads only; the other rows set it to 0 as a filler.
  struct Row {
    const char* name;
    bool afterPost;
    std::string input;
    ParseStatus status;
    size_t skipped;
  };
  const std::string get = "GET / HTTP/1.1\r\nHost: x\r\n\r\n";
  const Row rows[] = {
      {"CRLF after POST", true, "\r\n" + get, ParseStatus::kDone, 2},
      {"LF after POST", true, "\n" + get, ParseStatus::kDone, 1},
      {"four after POST", true, "\r\n\r\n" + get, ParseStatus::kDone, 4},
      {"nothing after POST", true, get, ParseStatus::kDone, 0},
      {"six after POST", true, "\r\n\r\n\r\n" + get, ParseStatus::kBad, 0},
      {"CRLF after GET", false, "\r\n" + get, ParseStatus::kBad, 0},
      {"waits for a fourth byte", true, "\r\n", ParseStatus::kPartial, 0},
      {"waits on nothing", true, "", ParseStatus::kPartial, 0},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    RequestParser parser;
    // The flag alone decides here: the same CRLF before the same request is skipped after a POST
    // and refused otherwise. With six blank bytes four are skipped, and the CRLF that remains is
    // read as an empty request line, hence `kBadRequest`.
    parser.reset(row.afterPost);
    ASSERT_EQ(parser.parse(row.input.data(), row.input.size()), row.status);
    if (row.status == ParseStatus::kDone) {
      EXPECT_EQ(parser.head().skippedPrefix, row.skipped);
      // The size of the entire input, prefix included, so a head that forgot the skipped bytes
      // would come out short.
      EXPECT_EQ(parser.head().headLength, row.input.size());
      EXPECT_EQ(parser.head().request.method, "GET");
    }
    if (row.status == ParseStatus::kBad) {
      EXPECT_EQ(parser.reason(), RejectReason::kBadRequest);
    }
  }
}

// A head of exactly `total` bytes: the request line, filler header lines, the empty line.
std::string headOfSize(size_t total) {
  // `total` must be at least 31: these 25 bytes, a last line of 4 and the empty line of 2. With
  // less, the unsigned `last - 4` below would wrap around.
  std::string head = "GET / HTTP/1.1\r\nHost: x\r\n";
  const std::string_view filler = "X-Filler: 0123456789012345678901234567890123456789\r\n";
  // Room is kept for a last line "Y:" CRLF of at least four bytes that makes the size exact.
  while (head.size() + filler.size() + 4 + 2 <= total) head += filler;
  // What is left for the last line once the empty line is set aside. For 1,000,000 the loop adds
  // 19,230 fillers of 52 bytes and reaches 999,985, so `last` is 13: `Y:`, nine letters and CRLF.
  // With the final CRLF that gives the exact total.
  const size_t last = total - head.size() - 2;
  head += "Y:" + std::string(last - 4, 'y') + "\r\n\r\n";
  EXPECT_EQ(head.size(), total);
  return head;
}

TEST(RequestParser, takesAMillionByteHead) {
  const std::string head = headOfSize(1'000'000);
  // Arrives in reads of 4,096 bytes, into a buffer that grows (and so moves).
  RequestParser parser;
  std::string buffer;
  ParseStatus status = ParseStatus::kPartial;
  // 245 reads. `append` takes what is there when fewer than 4,096 bytes remain, so the last one
  // adds 576.
  for (size_t at = 0; at < head.size(); at += 4096) {
    buffer.append(head, at, 4096);
    // Gives up spare capacity so that the next append has to reallocate. Without it the string
    // would grow by large steps and most reads would find the buffer at the same address. The
    // request is not binding on the library.
    buffer.shrink_to_fit();
    status = parser.parse(buffer.data(), buffer.size());
    // Every read but the last must leave the head unfinished; the last one is judged after the
    // loop.
    if (buffer.size() < head.size()) {
      ASSERT_EQ(status, ParseStatus::kPartial) << at;
    }
  }
  ASSERT_EQ(status, ParseStatus::kDone);
  EXPECT_EQ(parser.head().headLength, head.size());
  EXPECT_EQ(parser.head().host, "x");
  expectViewsInside(parser.head(), buffer.data());

  // The next, small request is read as usual.
  parser.reset(false);
  const std::string small = "GET /s HTTP/1.1\r\nHost: s\r\n\r\n";
  ASSERT_EQ(parser.parse(small.data(), small.size()), ParseStatus::kDone);
  EXPECT_EQ(parser.head().host, "s");
}

// `kMaxHeadBytes` is inclusive: a head of exactly that size is accepted, one byte more is refused
// even though it is complete and otherwise valid.
TEST(RequestParser, limitsTheHead) {
  {
    SCOPED_TRACE("exactly the limit");
    const std::string head = headOfSize(kMaxHeadBytes);
    RequestParser parser;
    EXPECT_EQ(parser.parse(head.data(), head.size()), ParseStatus::kDone);
  }
  {
    SCOPED_TRACE("the limit, after a skipped CRLF");
    // The limit covers the skipped bytes too. 2 + (`kMaxHeadBytes` - 2) lands exactly on it.
    const std::string head = "\r\n" + headOfSize(kMaxHeadBytes - 2);
    RequestParser parser;
    parser.reset(true);
    EXPECT_EQ(parser.parse(head.data(), head.size()), ParseStatus::kDone);
  }
  {
    SCOPED_TRACE("one byte over");
    const std::string head = headOfSize(kMaxHeadBytes + 1);
    RequestParser parser;
    EXPECT_EQ(parser.parse(head.data(), head.size()), ParseStatus::kBad);
    EXPECT_EQ(parser.reason(), RejectReason::kHeadTooLarge);
  }
  {
    SCOPED_TRACE("one line that never ends");
    // The string is longer than the limit, so both calls pass a prefix of it. At one byte below
    // the limit the head could still end with the next byte; at the limit it has not ended and can
    // no longer fit, so the answer comes without waiting for more.
    const std::string head = "GET / HTTP/1.1\r\nHost: x\r\nX: " + std::string(kMaxHeadBytes, 'x');
    RequestParser parser;
    EXPECT_EQ(parser.parse(head.data(), kMaxHeadBytes - 1), ParseStatus::kPartial);
    EXPECT_EQ(parser.parse(head.data(), kMaxHeadBytes), ParseStatus::kBad);
    EXPECT_EQ(parser.reason(), RejectReason::kHeadTooLarge);
  }
  {
    SCOPED_TRACE("a bad line before the limit is answered as such");
    std::string head = "GET / HTTP/1.1\r\nbroken\r\n";
    // The input is over the limit as a whole, but the line without a colon ends at byte 24. The
    // parser must report the first thing wrong in reading order, so the reason is `kBadRequest`
    // and not `kHeadTooLarge`.
    head += std::string(kMaxHeadBytes, 'x');
    RequestParser parser;
    EXPECT_EQ(parser.parse(head.data(), head.size()), ParseStatus::kBad);
    EXPECT_EQ(parser.reason(), RejectReason::kBadRequest);
  }
}

// Goes from a refused head to an accepted one and on to another, with a `reset()` between, to show
// that neither a refusal nor the facts of an earlier request reach the next.
TEST(RequestParser, resetForgetsTheLastRequest) {
  RequestParser parser;
  const std::string bad = "GET / HTTP/1.1\r\n\r\n";
  ASSERT_EQ(parser.parse(bad.data(), bad.size()), ParseStatus::kBad);
  parser.reset(false);
  EXPECT_EQ(parser.reason(), RejectReason::kNone);
  const std::string good =
      "POST /p HTTP/1.1\r\nHost: x\r\nConnection: close\r\nContent-Length: 1\r\n\r\n";
  ASSERT_EQ(parser.parse(good.data(), good.size()), ParseStatus::kDone);
  // `reset(true)` allows blank bytes but does not demand them: the next head starts with its first
  // byte and must be read as usual.
  parser.reset(true);
  const std::string next = "GET /n HTTP/1.1\r\nHost: y\r\n\r\n";
  ASSERT_EQ(parser.parse(next.data(), next.size()), ParseStatus::kDone);
  const RequestHead& h = parser.head();
  EXPECT_EQ(h.request.path, "/n");
  // The previous head set this flag, a body and a length of 1, and the new one names none of them.
  // A value left over would make a server close the connection or swallow a byte of the next
  // request as a body.
  EXPECT_FALSE(h.connectionClose);
  EXPECT_FALSE(h.hasBody);
  EXPECT_EQ(h.contentLength, 0u);
  EXPECT_EQ(h.host, "y");
}

}  // namespace
}  // namespace server
