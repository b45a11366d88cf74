#pragma once

// The response writer handlers write into: a 2,048-byte body buffer in front of the connection's
// output. The head goes out in front of the first block of body output, or when the handler
// returns; a body that fitted the buffer is sent with a Content-Length, a longer one as chunks
// (HTTP/1.1) or up to the close of the connection (HTTP/1.0). A HEAD answer sends the head only.
//
// One Response belongs to one event loop and serves that loop's answers one at a time, on the
// loop's thread only.

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include "server/http.h"
#include "server/output.h"

namespace server {

class DateCache;
struct ConnectionBuffers;

// The reason phrase for a status code ("OK" for 200); empty for codes this server never sends.
[[nodiscard]] std::string_view reasonPhrase(int code);

// What became of a declared request body before the handler ran.
enum class BodyOutcome : uint8_t {
  kFine,      // no body, or one that was read to its end
  kTooLarge,  // more than may be dropped: the answer says Connection: close
  kBroken,    // the body could not be read to its end (malformed chunks, early end of input)
};

// The facts about a request that the head and the reuse of the connection depend on.
struct AnswerContext {
  bool head = false;          // a HEAD request: nothing of the body is sent
  bool http11 = true;         // version 1.1 or above
  bool keepAlive10 = false;   // HTTP/1.0 that asked for keep-alive (and not for close)
  bool wantsClose = false;    // asked to close, or HTTP/1.0 without keep-alive
  bool expectUnread = false;  // awaited "100 Continue" for a body that is never read
  BodyOutcome body = BodyOutcome::kFine;
};

class Response final : public ResponseWriter {
 public:
  explicit Response(DateCache& date) : date_(date) {}
  Response(const Response&) = delete;
  Response& operator=(const Response&) = delete;

  // Starts the answer to one request on socket `fd`, whose staged and pending output live in
  // `buffers`.
  void begin(int fd, ConnectionBuffers* buffers, const AnswerContext& context);

  // The server's own answers only, before any body byte is written. Header values are kept by
  // reference until finish(). At most kMaxHeaders headers.
  void setStatus(int code) { status_ = code; }
  void setHeader(std::string_view name, std::string_view value);

  // Appends to the body; dropped after the client went away.
  void write(std::string_view bytes) override;

  // The handler returned: completes the head, the body and its framing, and hands it all to the
  // socket. Whatever the socket cannot take yet is left pending in the buffers.
  void finish();

  // Whether the connection must close after this answer (decided with the head, or because a
  // send failed).
  [[nodiscard]] bool closesConnection() const { return closeAfter_ || out_.failed(); }
  [[nodiscard]] bool sendFailed() const { return out_.failed(); }

  static constexpr int kMaxHeaders = 8;

 private:
  struct Header {
    std::string_view name;
    std::string_view value;
  };

  void emitBlock(std::string_view block, bool direct);
  void writeHead(std::string_view firstBlock, bool handlerDone);
  [[nodiscard]] const Header* findHeader(std::string_view name) const;

  DateCache& date_;
  Output out_;
  ConnectionBuffers* b_ = nullptr;
  AnswerContext context_;
  int status_ = 200;
  int headerCount_ = 0;
  Header headers_[kMaxHeaders];
  size_t bodyLen_ = 0;
  bool headWritten_ = false;
  bool chunked_ = false;
  bool dropBody_ = false;
  bool closeAfter_ = false;
  std::string headSpill_;  // a head too long for the write buffer (a very long Location)
};

}  // namespace server
