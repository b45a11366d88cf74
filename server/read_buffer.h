#pragma once

// A connection's input: bytes read from the socket and not yet consumed. Owned by one buffer set
// and changed only through these operations, on the owning loop's thread.
//
// The readable region [begin, end) holds what was received and not consumed; the writable region
// after it is where the next recv goes. The standard 4,096 bytes live inside the object; a head
// too long for them grows the storage (up to what the caller allows), and reset() frees what was
// grown, so a buffer set always goes back to its pool at the standard size.

#include <cstddef>
#include <string_view>

namespace server {

inline constexpr size_t kReadBufferSize = 4096;

class ReadBuffer {
 public:
  ReadBuffer() = default;
  ~ReadBuffer();
  ReadBuffer(const ReadBuffer&) = delete;
  ReadBuffer& operator=(const ReadBuffer&) = delete;

  [[nodiscard]] std::string_view readable() const { return {data_ + start_, end_ - start_}; }
  [[nodiscard]] bool isEmpty() const { return start_ == end_; }

  // Where the next recv writes, and how much room is there.
  [[nodiscard]] char* writable() { return data_ + end_; }
  [[nodiscard]] size_t writableSize() const { return capacity_ - end_; }
  // `n` bytes were written at writable().
  void produced(size_t n) { end_ += n; }

  // The first `n` readable bytes are used up. Once nothing is left, the next bytes go to the
  // front again.
  void consume(size_t n) {
    start_ += n;
    if (start_ == end_) start_ = end_ = 0;
  }

  // Moves the readable bytes to the front, so the writable region is as large as it can be.
  void compact();
  // Makes the storage at least `capacity` bytes, moving the readable bytes to the front.
  void grow(size_t capacity);

  // Empty, at the standard size; storage grown for a long head is freed.
  void reset() {
    if (data_ != inline_) [[unlikely]] {
      freeGrown();
    }
    start_ = end_ = 0;
  }

  [[nodiscard]] size_t capacity() const { return capacity_; }

 private:
  void freeGrown();

  char* data_ = inline_;
  size_t capacity_ = kReadBufferSize;
  size_t start_ = 0;
  size_t end_ = 0;
  char inline_[kReadBufferSize];
};

}  // namespace server
