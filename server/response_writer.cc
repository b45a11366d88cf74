/*
 * Turns what a handler writes into an HTTP answer on one connection. Body bytes collect in the
 * connection's body buffer; when it overflows, or at finish(), the first block makes writeHead()
 * settle length, chunking, body dropping and connection reuse together, and later blocks follow
 * those decisions. begin() has to come first, since it supplies the buffers and clears the
 * previous answer's state, and headers must be set before the head is written. finish() ends the
 * body and flushes the output.
 */
#include "server/response_writer.h"

#include <charconv>
#include <cstring>

#include "server/buffer_pool.h"
#include "server/content_sniff.h"
#include "server/date_cache.h"

namespace server {
namespace {

// The 1xx, 204 and 304 statuses carry no body: write() discards bytes for them, and writeHead()
// adds neither a length nor a sniffed type.
bool bodyAllowedForStatus(int code) {
  return !(code >= 100 && code <= 199) && code != 204 && code != 304;
}

// Folds ASCII letters only, so the result doesn't depend on the locale.
char lower(char c) {
  return c >= 'A' && c <= 'Z' ? static_cast<char>(c + ('a' - 'A')) : c;
}

bool equalsIgnoreCase(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (size_t i = 0; i < a.size(); ++i) {
    if (lower(a[i]) != lower(b[i])) return false;
  }
  return true;
}

// Whether the comma-separated list `value` holds `token` (letters in any case).
bool hasToken(std::string_view value, std::string_view token) {
  while (!value.empty()) {
    // With no comma left, find() gives npos and substr() takes the whole rest, which is the last
    // item. For "Keep-Alive, Close" and the token "close", the first item fails and the second
    // matches once its leading space is trimmed.
    size_t comma = value.find(',');
    std::string_view item = value.substr(0, comma);
    while (!item.empty() && (item.front() == ' ' || item.front() == '\t')) item.remove_prefix(1);
    while (!item.empty() && (item.back() == ' ' || item.back() == '\t')) item.remove_suffix(1);
    if (equalsIgnoreCase(item, token)) return true;
    if (comma == std::string_view::npos) break;
    value.remove_prefix(comma + 1);
  }
  return false;
}

// Appends into a fixed buffer whose size the caller has checked against the head's length.
class HeadText {
 public:
  explicit HeadText(char* p) : start_(p), p_(p) {}
  void add(std::string_view s) {
    std::memcpy(p_, s.data(), s.size());
    p_ += s.size();
  }
  // Twenty characters hold the largest uint64_t, 18446744073709551615, so to_chars cannot run out
  // of room here.
  void addNumber(uint64_t v) { p_ = std::to_chars(p_, p_ + 20, v).ptr; }
  void addLine(std::string_view name, std::string_view value) {
    add(name);
    add(": ");
    add(value);
    add("\r\n");
  }
  [[nodiscard]] size_t size() const { return static_cast<size_t>(p_ - start_); }

 private:
  char* start_;
  char* p_;
};

}  // namespace

std::string_view reasonPhrase(int code) {
  switch (code) {
    case 100:
      return "Continue";
    case 200:
      return "OK";
    case 204:
      return "No Content";
    case 301:
      return "Moved Permanently";
    case 302:
      return "Found";
    case 304:
      return "Not Modified";
    case 400:
      return "Bad Request";
    case 404:
      return "Not Found";
    case 405:
      return "Method Not Allowed";
    case 413:
      return "Request Entity Too Large";
    case 417:
      return "Expectation Failed";
    case 431:
      return "Request Header Fields Too Large";
    case 500:
      return "Internal Server Error";
    case 501:
      return "Not Implemented";
    case 505:
      return "HTTP Version Not Supported";
    default:
      return {};
  }
}

// Also resets the decisions writeHead() makes, because one Response serves many answers in turn.
// headSpill_ is left alone: writeHead() resizes it before each use.
void Response::begin(int fd, ConnectionBuffers* buffers, const AnswerContext& context) {
  out_.begin(fd, buffers);
  b_ = buffers;
  context_ = context;
  status_ = 200;
  headerCount_ = 0;
  bodyLen_ = 0;
  headWritten_ = false;
  chunked_ = false;
  dropBody_ = false;
  closeAfter_ = false;
}

// Setting a name again replaces its value in place, so names stay unique even when the table is
// full; a new name beyond kMaxHeaders is ignored. Names are compared byte for byte, as in
// findHeader().
void Response::setHeader(std::string_view name, std::string_view value) {
  for (int i = 0; i < headerCount_; ++i) {
    if (headers_[i].name == name) {
      headers_[i].value = value;
      return;
    }
  }
  if (headerCount_ < kMaxHeaders) headers_[headerCount_++] = Header{name, value};
}

const Response::Header* Response::findHeader(std::string_view name) const {
  for (int i = 0; i < headerCount_; ++i) {
    if (headers_[i].name == name) return &headers_[i];
  }
  return nullptr;
}

void Response::write(std::string_view bytes) {
  if (out_.failed() || !bodyAllowedForStatus(status_)) return;
  // The buffer's rules: fill it and send it as one block; a write that does not fit while the
  // buffer is empty is a block of its own, sent from the caller's memory.
  while (bytes.size() > kBodyBufferSize - bodyLen_) {
    // Reached with an empty buffer only for more than 2,048 bytes; exactly 2,048 still fit and
    // stay buffered, so such a body can get a Content-Length at finish().
    if (bodyLen_ == 0) {
      emitBlock(bytes, /*direct=*/true);
      return;
    }
    // With 2,000 bytes buffered and 100 arriving, 48 fill the buffer, the 2,048 go out as one
    // block, and the remaining 52 start the next one.
    const size_t n = kBodyBufferSize - bodyLen_;
    std::memcpy(b_->body + bodyLen_, bytes.data(), n);
    bodyLen_ += n;
    bytes.remove_prefix(n);
    emitBlock(std::string_view(b_->body, bodyLen_), /*direct=*/false);
    bodyLen_ = 0;
  }
  std::memcpy(b_->body + bodyLen_, bytes.data(), bytes.size());
  bodyLen_ += bytes.size();
}

void Response::emitBlock(std::string_view block, bool direct) {
  // The head must come first: it sets dropBody_ and chunked_, which the lines below read.
  if (!headWritten_) writeHead(block, /*handlerDone=*/false);
  if (dropBody_ || out_.failed()) return;
  if (chunked_) {
    char prefix[20];
    // The chunk size is in hexadecimal, so a 2,048-byte block is announced as "800". Sixteen
    // digits and the line end fit the 20 bytes.
    char* end = std::to_chars(prefix, prefix + 16, block.size(), 16).ptr;
    *end++ = '\r';
    *end++ = '\n';
    out_.put(std::string_view(prefix, static_cast<size_t>(end - prefix)));
  }
  const std::string_view suffix = chunked_ ? std::string_view("\r\n") : std::string_view();
  if (direct) {
    out_.putLarge(block, suffix);
  } else {
    out_.put(block);
    out_.put(suffix);
  }
}

void Response::finish() {
  // No block has gone out yet, so the buffer holds the whole body and its size can be given as the
  // length.
  if (!headWritten_) {
    const std::string_view body(b_->body, bodyLen_);
    writeHead(body, /*handlerDone=*/true);
    if (!dropBody_) out_.put(body);
  } else {
    // An empty block must not be emitted: in chunked form its size line would be "0", which marks
    // the end of the body.
    if (bodyLen_ > 0) emitBlock(std::string_view(b_->body, bodyLen_), /*direct=*/false);
    if (chunked_ && !dropBody_) out_.put("0\r\n\r\n");
  }
  bodyLen_ = 0;
  out_.flush();
}

void Response::writeHead(std::string_view firstBlock, bool handlerDone) {
  headWritten_ = true;
  const AnswerContext& c = context_;
  const bool bodyAllowed = bodyAllowedForStatus(status_);

  const Header* handlerLength = findHeader("Content-Length");
  const Header* handlerConnection = findHeader("Connection");
  int64_t contentLength = -1;
  if (handlerLength != nullptr) {
    uint64_t v = 0;
    const std::string_view s = handlerLength->value;
    if (std::from_chars(s.data(), s.data() + s.size(), v).ptr == s.data() + s.size()) {
      contentLength = static_cast<int64_t>(v);
    }
  }
  // A length is known only when the whole body sat in the buffer at the handler's return. For
  // HEAD an empty buffer says nothing: the handler may simply have written nothing for HEAD.
  const bool autoLength =
      handlerDone && bodyAllowed && handlerLength == nullptr && (!c.head || !firstBlock.empty());
  if (autoLength) contentLength = static_cast<int64_t>(firstBlock.size());
  const bool hasLength = contentLength != -1;

  std::string_view connection;  // the Connection line the server adds, if any
  bool dropHandlerConnection = false;
  // An HTTP/1.0 connection can be kept only if the client can tell where the answer ends: HEAD, a
  // known length, or a status without a body. Otherwise the next branch closes it.
  if (c.keepAlive10 && (c.head || hasLength || !bodyAllowed)) {
    if (handlerConnection == nullptr) connection = "keep-alive";
  } else if (!c.http11 || c.wantsClose) {
    closeAfter_ = true;
  }
  if (handlerConnection != nullptr && handlerConnection->value == "close") closeAfter_ = true;
  if (c.expectUnread) closeAfter_ = true;
  if (!closeAfter_ && c.body == BodyOutcome::kTooLarge) {
    closeAfter_ = true;
    dropHandlerConnection = true;
    connection = "close";  // also for HTTP/1.0: the client must not send the rest
  }
  if (c.body == BodyOutcome::kBroken) closeAfter_ = true;

  std::string_view contentType;
  // Only the first block is sniffed, and an empty body gets no type.
  if (bodyAllowed && findHeader("Content-Type") == nullptr && !firstBlock.empty()) {
    contentType = sniffContentType(firstBlock);
  }

  dropBody_ = c.head || !bodyAllowed;
  chunked_ = false;
  // Without a length the body's end must be marked some other way: by chunks in HTTP/1.1, by
  // closing in HTTP/1.0.
  if (!dropBody_ && !hasLength) {
    if (c.http11) {
      chunked_ = true;
    } else {
      closeAfter_ = true;  // the body ends with the connection
    }
  }
  // A handler's Connection line that doesn't list "close" would contradict the closing, so it is
  // left out. HTTP/1.1 gets "close" instead, as its connections otherwise persist.
  if (closeAfter_ &&
      !(handlerConnection != nullptr && hasToken(handlerConnection->value, "close"))) {
    dropHandlerConnection = true;
    if (c.http11) connection = "close";
  }

  // Handler headers in byte order of their names.
  const Header* sorted[kMaxHeaders];
  int n = 0;
  // An upper bound on the head's length, needed before writing because HeadText does no bounds
  // checks. The 4 added per header covers ": " and the line end.
  size_t size = 256 + contentType.size();  // the status line and the added lines fit in 256
  for (int i = 0; i < headerCount_; ++i) {
    const Header* h = &headers_[i];
    if (dropHandlerConnection && h == handlerConnection) continue;
    size += h->name.size() + h->value.size() + 4;
    int at = n++;
    // Insertion sort on pointers: larger names move up one place until the new one fits, so
    // headers_ keeps its own order.
    while (at > 0 && sorted[at - 1]->name > h->name) {
      sorted[at] = sorted[at - 1];
      --at;
    }
    sorted[at] = h;
  }

  // The head is built straight in the output buffer, behind what is already staged, unless the
  // bound says it might not fit.
  char* dest = b_->out + b_->outLen;
  const bool spill = b_->outLen + size > kWriteBufferSize;
  if (spill) {
    headSpill_.resize(size);
    dest = headSpill_.data();
  }
  HeadText head(dest);
  head.add(c.http11 ? "HTTP/1.1 " : "HTTP/1.0 ");
  head.addNumber(static_cast<uint64_t>(status_));
  head.add(" ");
  head.add(reasonPhrase(status_));
  head.add("\r\n");
  for (int i = 0; i < n; ++i) head.addLine(sorted[i]->name, sorted[i]->value);
  if (findHeader("Date") == nullptr) head.addLine("Date", date_.now());
  // Only the computed length is added here; one set by the handler was already printed with its
  // other headers.
  if (autoLength) {
    head.add("Content-Length: ");
    head.addNumber(static_cast<uint64_t>(contentLength));
    head.add("\r\n");
  }
  if (!contentType.empty()) head.addLine("Content-Type", contentType);
  if (!connection.empty()) head.addLine("Connection", connection);
  if (chunked_) head.add("Transfer-Encoding: chunked\r\n");
  head.add("\r\n");

  if (spill) {
    out_.put(std::string_view(headSpill_.data(), head.size()));
  } else {
    // Counts the head as staged by its real length, not by the larger bound, so that no unused
    // bytes are sent after it.
    b_->outLen += head.size();
  }
}

}  // namespace server
