#pragma once

// The memory a connection holds only while it reads or answers a request, and the per-loop pool
// it comes from. A connection takes one set from its loop's pool when bytes arrive and gives it
// back as soon as it is idle again, so an idle keep-alive connection is a small record and
// nothing is allocated per request once the pool is warm.
//
// What a set keeps when it goes back to the pool: its standard capacities only. A read buffer
// grown for a long head is freed, and so is pending output past
// PendingOutput::kKeptPendingCapacity; the parser and the chunk discarder have fixed sizes. A
// pool keeps at most kMaxPooledBufferSets sets, so what one loop keeps for reuse is bounded by
// kMaxPooledBytes.
//
// A pool and its sets belong to one event loop and are used by that loop's thread only.

#include <cstddef>
#include <cstdint>

#include "server/answer_rules.h"
#include "server/chunked.h"
#include "server/output.h"
#include "server/read_buffer.h"
#include "server/request_parser.h"
#include "server/response.h"

namespace server {

// What one connection is reading or dropping of a declared body.
struct BodyDrain {
  bool chunked = false;       // else `left` counts what is still to come
  bool readByAnswer = false;  // the general OPTIONS answer, which waits for the body itself
  uint64_t left = 0;
  ChunkedDiscarder chunks{0};
};

struct ConnectionBuffers {
  RequestParser parser;
  RequestFacts request;  // of the request being answered, copied out of its head
  ReadBuffer input;
  PendingOutput pending;
  BodyDrain drain;
  HeldAnswer held;
  ConnectionBuffers* nextIdle = nullptr;  // the pool's list of idle sets
};

// Sets a loop keeps for reuse, and the bytes they keep at most.
inline constexpr size_t kMaxPooledBufferSets = 64;
inline constexpr size_t kMaxPooledBytes =
    kMaxPooledBufferSets * (sizeof(ConnectionBuffers) + PendingOutput::kKeptPendingCapacity);

class BufferPool {
 public:
  // Keeps at most `maxIdle` sets for reuse; sets given back beyond that are freed.
  explicit BufferPool(size_t maxIdle = kMaxPooledBufferSets);
  ~BufferPool();
  BufferPool(const BufferPool&) = delete;
  BufferPool& operator=(const BufferPool&) = delete;

  // A set with empty input and output. Allocates only when no idle set is left.
  [[nodiscard]] ConnectionBuffers* acquire() {
    ConnectionBuffers* b = idle_;
    if (b == nullptr) [[unlikely]] {
      return fresh();
    }
    idle_ = b->nextIdle;
    --idleCount_;
    return b;
  }

  // Takes a set back at its standard capacities (see above). A connection gives its set back on
  // every idle turn, so the usual set (nothing grown, nothing held) costs a few stores.
  void release(ConnectionBuffers* b) {
    if (idleCount_ >= maxIdle_) [[unlikely]] {
      discard(b);
      return;
    }
    b->input.reset();
    b->pending.clear();
    b->held = HeldAnswer{};
    b->nextIdle = idle_;
    idle_ = b;
    ++idleCount_;
  }

 private:
  static ConnectionBuffers* fresh();
  static void discard(ConnectionBuffers* b);

  // Idle sets, linked through nextIdle, most recently released first (its memory is the most
  // likely to be in the cache); the list itself allocates nothing.
  ConnectionBuffers* idle_ = nullptr;
  size_t idleCount_ = 0;
  size_t maxIdle_;
};

}  // namespace server
