#include "server/read_buffer.h"

#include <sys/mman.h>

#include <cstring>
#include <new>

namespace server {

ReadBuffer::~ReadBuffer() {
  freeGrown();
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
  // Straight from the system, so that freeing it gives the pages back at once: a heap would keep
  // what a few long heads left behind.
  void* mapped =
      ::mmap(nullptr, capacity, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
  if (mapped == MAP_FAILED) throw std::bad_alloc();
  char* bigger = static_cast<char*>(mapped);
  std::memcpy(bigger, data_ + start_, n);
  freeGrown();
  data_ = bigger;
  capacity_ = capacity;
  start_ = 0;
  end_ = n;
}

void ReadBuffer::freeGrown() {
  if (data_ != inline_) {
    ::munmap(data_, capacity_);
    data_ = inline_;
    capacity_ = kReadBufferSize;
  }
}

}  // namespace server
