#pragma once

// Reading past a chunked request body that no handler reads, so that the connection can serve the
// next request. A state machine fed with whatever bytes have arrived; it never buffers a body.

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
  [[nodiscard]] Status feed(const char* data, size_t len, size_t* consumed);

 private:
  uint64_t limit_;
  uint64_t dropped_ = 0;
  uint64_t chunkLeft_ = 0;
  int state_ = 0;
  int lineBytes_ = 0;
};

}  // namespace server
