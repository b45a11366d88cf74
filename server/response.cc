#include "server/response.h"

#include <charconv>
#include <cstring>

#include "base/bytes.h"
#include "server/content_sniff.h"
#include "server/date_cache.h"
#include "server/own_answers.h"
#include "server/router.h"

namespace server {
namespace {

// The status line and the lines the server adds (Date, Content-Length, Connection,
// Transfer-Encoding, the empty line) fit in this many bytes; the handler's lines and the
// content type are counted on top.
constexpr size_t kHeadFixedBytes = 256;
// The longest decimal form of a 64-bit length, and of a chunk size in hexadecimal with its CRLF.
constexpr size_t kMaxDecimalDigits = 20;
constexpr size_t kChunkPrefixBytes = 16 + 2;
// What a head line adds to its name and value: ": " and CRLF.
constexpr size_t kLineFramingBytes = std::string_view(": \r\n").size();

// Appends into a fixed buffer whose size the caller has checked against the head's length.
class HeadText {
 public:
  explicit HeadText(char* p) : start_(p), p_(p) {}
  void add(std::string_view s) {
    std::memcpy(p_, s.data(), s.size());
    p_ += s.size();
  }
  void addNumber(uint64_t v) { p_ = std::to_chars(p_, p_ + kMaxDecimalDigits, v).ptr; }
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

void Response::setHeader(std::string_view name, std::string_view value) {
  for (int i = 0; i < headerCount_; ++i) {
    if (headers_[i].name == name) {
      headers_[i].value = value;
      return;
    }
  }
  if (headerCount_ < kMaxHeaders) headers_[headerCount_++] = Header{name, value};
}

void Response::answer(const RouterAnswer& a) {
  setStatus(a.status);
  for (int i = 0; i < a.lineCount; ++i) setHeader(a.lines[i].name, a.lines[i].value);
  if (!a.body.empty()) write(a.body);
}

const Response::Header* Response::findHeader(std::string_view name) const {
  for (int i = 0; i < headerCount_; ++i) {
    if (headers_[i].name == name) return &headers_[i];
  }
  return nullptr;
}

void Response::write(std::string_view bytes) {
  if ((status_ != 200 && !statusAllowsBody(status_)) || out_.failed()) return;
  if (bytes.size() <= base::kShortCopyBytes && bytes.size() <= kBodyBufferSize - bodyLen_) {
    base::copyShortBytes(bodyBuffer_ + bodyLen_, bytes.data(), bytes.size());  // a route's text
    bodyLen_ += bytes.size();
    return;
  }
  writeLong(bytes);
}

void Response::writeLong(std::string_view bytes) {
  // The buffer's rules: fill it and send it as one block; a write that does not fit while the
  // buffer is empty is a block of its own, sent from the caller's memory.
  while (bytes.size() > kBodyBufferSize - bodyLen_) {
    if (bodyLen_ == 0) {
      emitBlock(bytes, /*direct=*/true);
      return;
    }
    const size_t n = kBodyBufferSize - bodyLen_;
    std::memcpy(bodyBuffer_ + bodyLen_, bytes.data(), n);
    bodyLen_ += n;
    bytes.remove_prefix(n);
    emitBlock(std::string_view(bodyBuffer_, bodyLen_), /*direct=*/false);
    bodyLen_ = 0;
  }
  std::memcpy(bodyBuffer_ + bodyLen_, bytes.data(), bytes.size());
  bodyLen_ += bytes.size();
}

void Response::emitBlock(std::string_view block, bool direct) {
  if (!headWritten_) writeHead(block, /*handlerDone=*/false);
  if (!plan_.sendsBody || out_.failed()) return;
  const bool chunked = plan_.framing == Framing::kChunked;
  if (chunked) {
    char prefix[kChunkPrefixBytes];
    char* end = std::to_chars(prefix, prefix + 16, block.size(), 16).ptr;
    *end++ = '\r';
    *end++ = '\n';
    out_.put(std::string_view(prefix, static_cast<size_t>(end - prefix)));
  }
  const std::string_view suffix = chunked ? std::string_view("\r\n") : std::string_view();
  if (direct) {
    out_.putLarge(block, suffix);
  } else {
    out_.put(block);
    out_.put(suffix);
  }
}

void Response::finish() {
  if (!headWritten_ && headerCount_ == 0 && bodyLen_ <= AnswerMemo::kMaxBody) {
    (void)date_.line();  // brings the second up to date
    completeKey(bodyLen_);
    const time_t second = date_.second();
    for (const AnswerMemo& m : memos_) {
      if (m.second == second && std::memcmp(&key_, &m.key, sizeof key_) == 0 &&
          base::sameBytes(bodyBuffer_, m.body, bodyLen_)) {
        // A remembered answer's bytes are this one's: sent again, head and body in one piece.
        headWritten_ = true;
        shape_ = AnswerShape{.status = status_, .complete = true, .empty = bodyLen_ == 0};
        plan_ = m.plan;
        connectionAt_ = out_.written() + m.connectionAt;
        bodyLen_ = 0;
        out_.putLast(std::string_view(m.text, m.size));
        return;
      }
    }
  }
  finishWritten();
}

void Response::finishWritten() {
  if (!headWritten_) {
    const std::string_view body(bodyBuffer_, bodyLen_);
    writeHead(body, /*handlerDone=*/true);
    if (plan_.sendsBody) out_.put(body);
  } else {
    if (bodyLen_ > 0) emitBlock(std::string_view(bodyBuffer_, bodyLen_), /*direct=*/false);
    if (plan_.framing == Framing::kChunked && plan_.sendsBody) out_.put("0\r\n\r\n");
  }
  bodyLen_ = 0;
  out_.flush();
}

HeldAnswer Response::held() const {
  HeldAnswer h;
  h.shape = shape_;
  h.connection = plan_.connection;
  h.connectionAt = connectionAt_;
  return h;
}

void Response::completeKey(size_t length) {
  // Both below 65,536: a status has three digits, a remembered body at most kMaxBody bytes.
  const auto status = static_cast<uint16_t>(status_);
  const auto shortLength = static_cast<uint16_t>(length);
  std::memcpy(key_.status, &status, sizeof status);
  std::memcpy(key_.length, &shortLength, sizeof shortLength);
}

void Response::remember(std::string_view head, std::string_view body, size_t connectionAt) {
  const size_t bodySent = plan_.sendsBody ? body.size() : 0;
  if (body.size() > AnswerMemo::kMaxBody || head.size() + bodySent > AnswerMemo::kMaxBytes) return;
  // A slot of an earlier second holds nothing that can be sent again; failing that, the slots
  // take turns. No slot holds this answer: finish() looked.
  const time_t second = date_.second();
  AnswerMemo* slot = nullptr;
  for (AnswerMemo& m : memos_) {
    if (m.second != second) {
      slot = &m;
      break;
    }
  }
  if (slot == nullptr) {
    slot = &memos_[nextSlot_];
    nextSlot_ = (nextSlot_ + 1) % kRememberedAnswers;
  }
  completeKey(body.size());
  slot->key = key_;
  slot->second = second;
  slot->plan = plan_;
  slot->connectionAt = connectionAt;
  slot->size = head.size() + bodySent;
  std::memcpy(slot->body, body.data(), body.size());
  std::memcpy(slot->text, head.data(), head.size());
  std::memcpy(slot->text + head.size(), body.data(), bodySent);
}

void Response::writeHead(std::string_view firstBlock, bool handlerDone) {
  headWritten_ = true;
  shape_ = AnswerShape{.status = status_, .complete = handlerDone, .empty = firstBlock.empty()};
  const Header* givenLength = findHeader("Content-Length");
  uint64_t length = 0;
  if (givenLength != nullptr) {
    const std::string_view s = givenLength->value;
    shape_.lengthGiven =
        std::from_chars(s.data(), s.data() + s.size(), length).ptr == s.data() + s.size();
  }
  plan_ = planAnswer(key_.request, key_.body, shape_);

  std::string_view contentType;
  if (statusAllowsBody(status_) && findHeader("Content-Type") == nullptr && !firstBlock.empty()) {
    contentType = contentTypeOf(firstBlock);
  }
  const std::string_view connection = connectionLineText(plan_.connection);

  // The answer's own lines in byte order of their names, the server's own Connection line among
  // them where the plan puts it there.
  constexpr size_t kNameBytes = std::string_view("Connection: ").size();
  const Header connectionHeader{
      "Connection", connection.empty()
                        ? std::string_view()
                        : connection.substr(kNameBytes, connection.size() - kNameBytes - 2)};
  const Header* sorted[kMaxHeaders + 1];
  int n = 0;
  size_t size = kHeadFixedBytes + contentType.size();
  auto insert = [&](const Header* h) {
    size += h->name.size() + h->value.size() + kLineFramingBytes;
    int at = n++;
    while (at > 0 && sorted[at - 1]->name > h->name) {
      sorted[at] = sorted[at - 1];
      --at;
    }
    sorted[at] = h;
  };
  for (int i = 0; i < headerCount_; ++i) insert(&headers_[i]);
  if (plan_.connectionAmongLines && !connection.empty()) insert(&connectionHeader);

  const size_t at = out_.written();
  char* const start = out_.reserve(size);
  HeadText head(start);
  head.add(plan_.version);
  if (status_ == 200) {
    head.add(" 200 OK\r\n");  // nearly every answer's
  } else {
    head.add(" ");
    head.addNumber(static_cast<uint64_t>(status_));
    head.add(" ");
    head.add(reasonPhrase(status_));
    head.add("\r\n");
  }
  for (int i = 0; i < n; ++i) head.addLine(sorted[i]->name, sorted[i]->value);
  if (headerCount_ == 0 || findHeader("Date") == nullptr) head.add(date_.line());
  if (plan_.addsLength) {
    head.add("Content-Length: ");
    head.addNumber(firstBlock.size());
    head.add("\r\n");
  }
  if (!contentType.empty()) head.addLine("Content-Type", contentType);
  connectionAt_ = at + head.size();
  if (!plan_.connectionAmongLines && !connection.empty()) head.add(connection);
  if (plan_.framing == Framing::kChunked) head.add("Transfer-Encoding: chunked\r\n");
  head.add("\r\n");
  if (headerCount_ == 0 && handlerDone) {
    remember(std::string_view(start, head.size()), firstBlock, connectionAt_ - at);
  }
  out_.commit(head.size());
}

std::string_view Response::contentTypeOf(std::string_view firstBlock) {
  if (firstBlock.size() > kSniffMemoBytes) return sniffContentType(firstBlock);
  if (firstBlock.size() == sniffedLen_ &&
      std::memcmp(firstBlock.data(), sniffed_, sniffedLen_) == 0) {
    return sniffedType_;
  }
  sniffedType_ = sniffContentType(firstBlock);
  sniffedLen_ = firstBlock.size();
  std::memcpy(sniffed_, firstBlock.data(), sniffedLen_);
  return sniffedType_;
}

AfterAnswer completeHeld(const HeldAnswer& held, const RequestFacts& request, BodyOutcome body,
                         PendingOutput& pending) {
  const AnswerPlan plan = planAnswer(request, body, held.shape);
  if (plan.connection != held.connection) {
    pending.replace(held.connectionAt, connectionLineText(held.connection).size(),
                    connectionLineText(plan.connection));
  }
  return plan.after;
}

}  // namespace server
