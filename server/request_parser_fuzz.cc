// Fuzzes the request-head parser, the path functions the router uses on what it accepts, and the
// chunked-body discarder. Beyond "no crash, no sanitizer report", it checks that the result does
// not depend on how the bytes arrive: in one read, in reads of a few bytes into a buffer that
// moves, cut to the head alone, or to a parser that has read a head before (the same one
// again is answered from what the parser kept of it).
//
// The first input byte picks the mode; the rest is the payload, used raw or placed into a valid
// request so that the tests after the request line are reached.

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>

#include "server/chunked.h"
#include "server/path.h"
#include "server/request_parser.h"

namespace {

using server::ChunkedDiscarder;
using server::ParseStatus;
using server::RequestHead;
using server::RequestParser;

void check(bool ok) {
  if (!ok) std::abort();
}

bool isToken(std::string_view s) {
  if (s.empty()) return false;
  for (char c : s) {
    const auto u = static_cast<unsigned char>(c);
    const bool alnum = (u >= '0' && u <= '9') || (u >= 'a' && u <= 'z') || (u >= 'A' && u <= 'Z');
    if (!alnum && std::string_view("!#$%&'*+-.^_`|~").find(c) == std::string_view::npos) {
      return false;
    }
  }
  return true;
}

// The head as offsets into its buffer, so that heads over different buffers compare.
std::string describe(const RequestHead& h, const char* base) {
  std::string s;
  auto put = [&](std::string_view v) {
    s += std::to_string(v.empty() ? 0 : v.data() - base) + ":" + std::string(v) + "|";
  };
  put(h.request.method);
  put(h.request.target);
  put(h.request.path);
  put(h.request.query);
  put(h.host);
  s += std::to_string(h.request.versionMajor) + std::to_string(h.request.versionMinor);
  s += std::to_string(h.headLength) + "/" + std::to_string(h.skippedPrefix) + "/" +
       std::to_string(h.contentLength);
  s += std::to_string(h.hasBody) + std::to_string(h.chunked) + std::to_string(h.connectionClose) +
       std::to_string(h.connectionKeepAlive) + std::to_string(h.expectContinue) +
       std::to_string(h.expectationFailed) + std::to_string(h.asteriskTarget) +
       std::to_string(h.http2Preface);
  return s;
}

void checkAccepted(const RequestHead& h, std::string_view input) {
  check(h.headLength <= input.size() && h.headLength <= server::kMaxHeadBytes);
  check(h.skippedPrefix <= 4);
  check(isToken(h.request.method));
  check(h.hasBody == (h.chunked || h.contentLength > 0));
  check(!(h.expectContinue && h.expectationFailed));
  check(h.request.versionMajor == 1 || h.http2Preface);
  check(h.request.versionMinor <= 1 || h.request.versionMajor != 1);
  for (char c : h.host) {
    const auto u = static_cast<unsigned char>(c);
    check(u == '\t' || (u >= 0x20 && u != 0x7f));
  }
  // What the router does with the path.
  const std::string_view path = h.request.path;
  // Every escape in an accepted path is well formed, so matching decodes each one.
  for (size_t i = 0; i < path.size(); ++i) {
    size_t width = 0;
    bool escaped = false;
    (void)server::decodedByteAt(path, i, &width, &escaped);
    check(escaped == (path[i] == '%') || h.asteriskTarget);
    if (escaped) i += width - 1;
  }
  const std::string cleaned = server::cleanPath(path);
  check(server::isCleanPath(path) == (cleaned == path));
  check(server::isCleanPath(cleaned));
  check(server::cleanPath(cleaned) == cleaned);
  std::string location;
  server::appendLocation(location, cleaned);
  for (char c : location) check(static_cast<unsigned char>(c) < 0x80);
  std::string body;
  server::appendRedirectBody(body, cleaned);
  check(body.size() >= cleaned.size() + 35);  // the anchor's fixed text is 35 bytes
}

void fuzzParser(std::string_view input, bool afterPost, size_t step) {
  RequestParser once;
  once.reset(afterPost);
  const ParseStatus status = once.parse(input.data(), input.size());
  check(status == ParseStatus::kBad || once.reason() == server::RejectReason::kNone);
  std::string expected;
  if (status == ParseStatus::kDone) {
    checkAccepted(once.head(), input);
    expected = describe(once.head(), input.data());
  } else if (status == ParseStatus::kBad) {
    check(!server::rejectionOf(once.reason()).statusLine.empty());
  }

  // The same bytes a few at a time, into a buffer that is now and then copied elsewhere.
  RequestParser pieces;
  pieces.reset(afterPost);
  std::string buffer;
  ParseStatus last = ParseStatus::kPartial;
  for (size_t at = 0, calls = 0; at < input.size() && last == ParseStatus::kPartial; ++calls) {
    buffer.append(input.substr(at, step));
    at += step;
    if (calls % 64 == 63) buffer = std::string(buffer);
    last = pieces.parse(buffer.data(), buffer.size());
  }
  if (last == ParseStatus::kPartial) last = pieces.parse(buffer.data(), buffer.size());
  check(last == status);
  if (status == ParseStatus::kBad) check(pieces.reason() == once.reason());
  if (status == ParseStatus::kDone) check(describe(pieces.head(), buffer.data()) == expected);

  // A parser that finished a head before reads the next one as a fresh parser does, whether it
  // is the same head again (read from what the parser kept of it) or another. The first round
  // reads the input while the other head is kept, the second keeps the input's head, the third
  // reads it from what was kept.
  RequestParser after;
  const std::string common = "GET /hello HTTP/1.1\r\nHost: h\r\nA: b\r\n\r\n";
  check(after.parse(common.data(), common.size()) == ParseStatus::kDone);
  for (int round = 0; round < 3; ++round) {
    const std::string copy(input);
    after.reset(afterPost);
    const ParseStatus again = after.parse(copy.data(), copy.size());
    check(again == status);
    if (status == ParseStatus::kBad) check(after.reason() == once.reason());
    if (status == ParseStatus::kDone) check(describe(after.head(), copy.data()) == expected);
  }

  // A finished head needs nothing past itself.
  if (status == ParseStatus::kDone) {
    const std::string head(input.substr(0, once.head().headLength));
    RequestParser alone;
    alone.reset(afterPost);
    check(alone.parse(head.data(), head.size()) == ParseStatus::kDone);
    check(describe(alone.head(), head.data()) == expected);
  }
}

struct Fed {
  ChunkedDiscarder::Status status;
  size_t consumed;
  uint64_t dropped;
};

Fed feedChunked(std::string_view input, uint64_t limit, size_t step) {
  ChunkedDiscarder d(limit);
  size_t at = 0;
  ChunkedDiscarder::Status status = ChunkedDiscarder::Status::kNeedMore;
  while (at < input.size() && status == ChunkedDiscarder::Status::kNeedMore) {
    const size_t n = std::min(step, input.size() - at);
    size_t used = 0;
    status = d.feed(input.data() + at, n, &used);
    check(used <= n);
    check(status != ChunkedDiscarder::Status::kNeedMore || used == n);
    at += used;
  }
  check(d.dropped() <= limit);
  return {status, at, d.dropped()};
}

void fuzzChunked(std::string_view input, uint64_t limit, size_t step) {
  const Fed whole = feedChunked(input, limit, input.size() + 1);
  const Fed pieces = feedChunked(input, limit, step);
  check(whole.status == pieces.status);
  check(whole.consumed == pieces.consumed);
  check(whole.dropped == pieces.dropped);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size == 0) return 0;
  const uint8_t mode = data[0];
  const std::string_view payload(reinterpret_cast<const char*>(data + 1), size - 1);
  constexpr size_t kSteps[] = {1, 3, 17, 700};
  const size_t step = kSteps[(mode >> 4) & 3];
  const bool afterPost = (mode & 0x40) != 0;

  switch (mode & 7) {
    case 0:
    case 1:
      fuzzParser(payload, afterPost, step);
      break;
    case 2:  // the target
      fuzzParser("GET " + std::string(payload) + " HTTP/1.1\r\nHost: h\r\n\r\n", afterPost, step);
      break;
    case 3:  // header lines
      fuzzParser("POST /p HTTP/1.1\r\nHost: h\r\n" + std::string(payload) + "\r\n\r\n", afterPost,
                 step);
      break;
    case 4:  // one header's value
      fuzzParser("GET / HTTP/1.0\r\nX: " + std::string(payload) + "\r\n\r\n", afterPost, step);
      break;
    case 5:
      fuzzChunked(payload, 262'144, step);
      break;
    case 6:
      fuzzChunked(payload, 64, step);
      break;
    default:  // a chunked body behind a head, as a connection sees them
      fuzzParser(
          "POST / HTTP/1.1\r\nHost: h\r\nTransfer-Encoding: chunked\r\n\r\n" + std::string(payload),
          afterPost, step);
      fuzzChunked("5\r\nhello\r\n" + std::string(payload), 1024, step);
      break;
  }
  return 0;
}
