#pragma once

// Reading past a chunked request body that no handler reads, so that the connection can serve the
// next request. A state machine fed with whatever bytes have arrived; it never buffers a body.
//
// Framing: chunk-size lines of hexadecimal digits (at most 16), optional blanks, optional chunk
// extensions after ';' (ignored, but never with a control byte other than tab), each line ended
// by CRLF; the data, then CRLF; the last chunk
// "0"; a trailer section of "name: value" lines up to an empty line, each name a token right up
// to its colon and each value without a control byte other than tab, as in the head. Every line
// must end in CRLF (a bare LF is malformed framing here, unlike in the head). A size line is at
// most 4,095 bytes, the trailer section at most 4,096, and chunk-size lines and extensions may not
// outweigh the data by more than 16 KiB (16 bytes per chunk and twice its data are free).
//
// One discarder per body; used by one thread at a time.

#include <cstddef>
#include <cstdint>

namespace server {

class ChunkedDiscarder {
 public:
  enum class Status { kNeedMore, kDone, kBad, kTooLarge };

  // `limit`: the most body bytes (chunk data) that may be dropped before giving up.
  explicit ChunkedDiscarder(uint64_t limit) : limit_(limit) {}

  // Consumes bytes from data[0, len); sets *consumed to how many were used. kDone: the body,
  // its last chunk and trailer section ended within those bytes; what follows is the next request.
  // kTooLarge: a chunk-size line declared data that would take the total past `limit` (decided
  // at that line, before its data arrives). kBad: malformed framing. kDone, kBad and kTooLarge
  // are final: later calls consume nothing and return the same status.
  [[nodiscard]] Status feed(const char* data, size_t len, size_t* consumed);

  // Chunk data bytes dropped so far.
  [[nodiscard]] uint64_t dropped() const { return dropped_; }

 private:
  enum class State : uint8_t {
    kSize,          // hexadecimal digits of a chunk-size line
    kSizeBlank,     // blanks after the digits
    kExtension,     // after ';' up to CR
    kSizeLf,        // CR seen on a size line
    kData,          // chunkLeft_ bytes of data to drop
    kDataCr,        // CRLF after the data
    kDataLf,        //
    kTrailerStart,  // the start of a trailer line, or the final empty line
    kTrailerLine,   // inside a trailer line
    kTrailerLf,     // CR seen on a trailer line
    kEndLf,         // CR seen on the empty line that ends the body
    kDone,
    kBad,
    kTooLarge,
  };

  Status endSizeLine();

  uint64_t limit_;
  uint64_t dropped_ = 0;
  uint64_t chunkLeft_ = 0;  // the size being read in kSize; the data left in kData
  uint64_t excess_ = 0;     // framing bytes beyond what the data pays for
  State state_ = State::kSize;
  int lineBytes_ = 0;  // bytes of the current size line, or of the whole trailer section
  int digits_ = 0;     // of the chunk size
  bool lineHasColon_ = false;
};

}  // namespace server
