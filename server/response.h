#pragma once

// Response, the response writer handlers write into: a 2,048-byte body buffer in front of the
// loop's output. The head goes out in front of the first block of body output, or when the handler
// returns; how it frames the body and what it says about the connection is planAnswer()'s
// decision (answer_rules.h), which this only prints: a body that fitted the buffer is sent with a
// Content-Length, a longer one as chunks (HTTP/1.1) or up to the close of the connection
// (HTTP/1.0); a HEAD answer sends the head only.
//
// A route's fixed text is answered over and over: the last few whole answers with no head lines of
// their own and a short body are kept as they went out, and an answer decided the same way as
// one of them, with the same body, within the same second of the Date line, is sent again from
// that copy in one piece.
//
// One Response belongs to one event loop and serves that loop's answers one at a time, on the
// loop's thread only.

#include <cstddef>
#include <cstdint>
#include <ctime>
#include <string_view>
#include <type_traits>

#include "server/answer_rules.h"
#include "server/http.h"
#include "server/output.h"

namespace server {

class DateCache;
struct RouterAnswer;

// An answer written while its request's body is still arriving: it waits, whole, in the pending
// output until the body has been read and dropped. What is kept to finish its head then: the
// answer's shape and where its Connection line stands.
struct HeldAnswer {
  AnswerShape shape;
  ConnectionLine connection = ConnectionLine::kNone;  // as written, for a body read in full
  size_t connectionAt = 0;                            // offset of that line in the pending output
};

// The reason phrase for a status code ("OK" for 200); empty for codes this server never sends.
[[nodiscard]] std::string_view reasonPhrase(int code);

inline constexpr size_t kBodyBufferSize = 2048;

class Response final : public ResponseWriter {
 public:
  Response(DateCache& date, Output& out) : date_(date), out_(out) {}
  Response(const Response&) = delete;
  Response& operator=(const Response&) = delete;

  // Starts the answer to a request with `request`'s facts whose body came to `body`, on the
  // output the caller has begun. An answer written while the body is still arriving is held
  // (the output was begun with `hold`), planned as if the body is read in full; held() then
  // tells how to finish its head once the body's fate is known.
  void begin(const RequestFacts& request, BodyOutcome body) {
    key_.request = request;
    key_.body = body;
    status_ = 200;
    headerCount_ = 0;
    bodyLen_ = 0;
    headWritten_ = false;
  }

  // The server's own answers only, before any body byte is written. Header values are kept by
  // reference until finish(). At most kMaxHeaders headers.
  void setStatus(int code) { status_ = code; }
  void setHeader(std::string_view name, std::string_view value);
  // Sets the status and head lines of the router's own answer and writes its body.
  void answer(const RouterAnswer& answer);

  // Appends to the body; dropped after the client went away.
  void write(std::string_view bytes) override;

  // The handler returned: completes the head, the body and its framing, and hands it all to the
  // output. Whatever the socket cannot take yet is left pending.
  void finish();

  // After finish(): what follows the answer, and whether a send failed (the client is gone).
  [[nodiscard]] AfterAnswer after() const { return plan_.after; }
  [[nodiscard]] bool sendFailed() const { return out_.failed(); }
  // After finish() of a held answer: what completeHeld() needs.
  [[nodiscard]] HeldAnswer held() const;

  static constexpr int kMaxHeaders = 8;

 private:
  struct Header {
    std::string_view name;
    std::string_view value;
  };

  // write() of more than a short text, or of what does not fit the buffer.
  void writeLong(std::string_view bytes);
  // finish() of an answer that is not the remembered one.
  void finishWritten();
  void emitBlock(std::string_view block, bool direct);
  void writeHead(std::string_view firstBlock, bool handlerDone);
  // The sniffed type of a first block; a short block equal to the last one sniffed is not
  // sniffed again (a route's fixed body is answered over and over).
  [[nodiscard]] std::string_view contentTypeOf(std::string_view firstBlock);
  [[nodiscard]] const Header* findHeader(std::string_view name) const;

  // What decides the bytes of a whole answer with no head lines of its own, besides its body
  // and the Date line's second. Compared as bytes, so it has no padding; status and length are
  // short and stored as bytes to keep it so.
  struct AnswerKey {
    RequestFacts request;
    BodyOutcome body;
    unsigned char status[2];
    unsigned char length[2];
  };
  static_assert(std::has_unique_object_representations_v<AnswerKey>,
                "compared with memcmp: a field with padding needs comparing on its own");
  // The key's status and length, which finish() knows.
  void completeKey(size_t length);

  DateCache& date_;
  Output& out_;
  AnswerKey key_{};  // the request's facts and its body's outcome from begin()
  // These three are set when the head is written, and only read after it.
  AnswerShape shape_;
  AnswerPlan plan_;
  size_t connectionAt_ = 0;  // where the Connection line stands (or would) in the output
  int status_ = 200;
  int headerCount_ = 0;
  Header headers_[kMaxHeaders];
  size_t bodyLen_ = 0;
  bool headWritten_ = false;
  // A whole answer with no head lines of its own and a short body, as it went out (the head,
  // then the body unless it was not sent), with what decided its bytes: an answer with the same
  // key and body within the same second of the Date line is the same bytes.
  struct AnswerMemo {
    static constexpr size_t kMaxBody = 64;
    static constexpr size_t kMaxBytes = 256;
    AnswerKey key{};
    time_t second = -1;  // of the Date line; -1 matches no second
    AnswerPlan plan;
    size_t connectionAt = 0;  // from the answer's start
    size_t size = 0;          // of text
    char body[kMaxBody];
    char text[kMaxBytes];
  };
  // Keeps a whole answer's head (its Connection line `connectionAt` bytes in) and body, when
  // they are short enough.
  void remember(std::string_view head, std::string_view body, size_t connectionAt);
  // The answers of the last few routes and request kinds answered: "/" and "/hello" in turn,
  // or GET beside HEAD, are each sent again from their own copy.
  static constexpr int kRememberedAnswers = 4;
  AnswerMemo memos_[kRememberedAnswers];
  int nextSlot_ = 0;  // the slot taken when every one holds an answer of this second
  static constexpr size_t kSniffMemoBytes = 64;
  size_t sniffedLen_ = kSniffMemoBytes + 1;  // matches no block until one is sniffed
  std::string_view sniffedType_;             // sniffContentType's own static text
  char sniffed_[kSniffMemoBytes];
  char bodyBuffer_[kBodyBufferSize];
};

// Finishes the head of a held answer, whole in `pending`, now that its body came to `body`:
// the Connection line becomes what that outcome calls for. Returns what follows the answer.
[[nodiscard]] AfterAnswer completeHeld(const HeldAnswer& held, const RequestFacts& request,
                                       BodyOutcome body, PendingOutput& pending);

}  // namespace server
