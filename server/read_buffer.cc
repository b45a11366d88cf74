#include "server/read_buffer.h"

#include <cstring>

namespace server {

ReadBuffer::~ReadBuffer() {
  freeGrown();
}

void ReadBuffer::consume(size_t n) {
  start_ += n;
  if (start_ == end_) start_ = end_ = 0;
}

void ReadBuffer::compact() {
  if (start_ == 0) return;
  const size_t n = end_ - start_;
  std::memmove(data_, data_ + start_, n);
  start_ = 0;
  end_ = n;
}

void ReadBuffer::grow(size_t capacity) {
  if (capacity <= capacity_) {
    compact();
    return;
  }
  const size_t n = end_ - start_;
  char* bigger = new char[capacity];
  std::memcpy(bigger, data_ + start_, n);
  freeGrown();
  data_ = bigger;
  capacity_ = capacity;
  start_ = 0;
  end_ = n;
}

void ReadBuffer::reset() {
  freeGrown();
  start_ = end_ = 0;
}

void ReadBuffer::freeGrown() {
  if (data_ != inline_) {
    delete[] data_;
    data_ = inline_;
    capacity_ = kReadBufferSize;
  }
}

}  // namespace server
