#pragma once

// The memory a connection holds only while it reads or answers a request: its request parser,
// its read buffer, its write buffer and the response body buffer. A connection takes one set from
// its loop's pool when bytes arrive and gives it back as soon as it is idle again, so an idle
// keep-alive connection is a small record and nothing is allocated per request once the pool is
// warm. A pool and its sets belong to one event loop and are used by that loop's thread only.

#include <cstddef>
#include <string>
#include <vector>

#include "server/chunked.h"
#include "server/request_parser.h"

namespace server {

inline constexpr size_t kReadBufferSize = 4096;
inline constexpr size_t kWriteBufferSize = 4096;
inline constexpr size_t kBodyBufferSize = 2048;

struct ConnectionBuffers {
  ConnectionBuffers() = default;
  ConnectionBuffers(const ConnectionBuffers&) = delete;
  ConnectionBuffers& operator=(const ConnectionBuffers&) = delete;
  ~ConnectionBuffers() { freeGrownRead(); }

  // Makes room for at least `cap` bytes of input, keeping [readStart, readEnd) and moving it to the
  // front. Never shrinks.
  void growRead(size_t cap);
  // Moves [readStart, readEnd) to the front of the read buffer.
  void compactRead();
  // Back to the 4,096-byte read buffer, empty.
  void resetRead();

  [[nodiscard]] size_t unread() const { return readEnd - readStart; }

  RequestParser parser;
  bool parserAfterPost = false;  // what the parser was last reset with
  ChunkedDiscarder chunks{0};

  // Input: bytes [readStart, readEnd) of read[0, readCap) are not consumed yet. While a body is
  // dropped before its handler runs, the head stays at readStart and bodyAt is where the body's
  // unconsumed bytes begin.
  char* read = inlineRead;
  size_t readCap = kReadBufferSize;
  size_t readStart = 0;
  size_t readEnd = 0;
  size_t bodyAt = 0;

  // Output staged for the next sendmsg (out[0, outLen)), and output the socket could not take yet
  // (pending, from pendingSent on). Pending output always goes before anything staged later.
  size_t outLen = 0;
  std::string pending;
  size_t pendingSent = 0;

  char out[kWriteBufferSize];
  char body[kBodyBufferSize];

 private:
  void freeGrownRead();
  char inlineRead[kReadBufferSize];
};

class BufferPool {
 public:
  // Keeps at most `maxIdle` sets for reuse; sets given back beyond that are freed.
  explicit BufferPool(size_t maxIdle);
  ~BufferPool();
  BufferPool(const BufferPool&) = delete;
  BufferPool& operator=(const BufferPool&) = delete;

  // A set with empty input and output. Allocates only when no idle set is left.
  [[nodiscard]] ConnectionBuffers* acquire();

  // Takes a set back. A read buffer grown for a long head is freed, and so is a large pending
  // output string, so the pool never keeps more than its sets' fixed sizes.
  void release(ConnectionBuffers* buffers);

  [[nodiscard]] size_t idleCount() const { return idle_.size(); }

 private:
  std::vector<ConnectionBuffers*> idle_;  // capacity reserved up front: release never allocates
  size_t maxIdle_;
};

}  // namespace server
