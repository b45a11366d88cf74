#include "server/buffer_pool.h"

#include <cstring>

namespace server {
namespace {

// Pending output strings above this capacity are not kept in the pool.
constexpr size_t kMaxKeptPending = 16 * 1024;

}  // namespace

void ConnectionBuffers::growRead(size_t cap) {
  const size_t n = unread();
  if (cap <= readCap) {
    compactRead();
    return;
  }
  char* bigger = new char[cap];
  std::memcpy(bigger, read + readStart, n);
  freeGrownRead();
  read = bigger;
  readCap = cap;
  bodyAt = bodyAt >= readStart ? bodyAt - readStart : 0;
  readStart = 0;
  readEnd = n;
}

void ConnectionBuffers::compactRead() {
  if (readStart == 0) return;
  const size_t n = unread();
  std::memmove(read, read + readStart, n);
  bodyAt = bodyAt >= readStart ? bodyAt - readStart : 0;
  readStart = 0;
  readEnd = n;
}

void ConnectionBuffers::resetRead() {
  freeGrownRead();
  readStart = readEnd = bodyAt = 0;
}

void ConnectionBuffers::freeGrownRead() {
  if (read != inlineRead) {
    delete[] read;
    read = inlineRead;
    readCap = kReadBufferSize;
  }
}

BufferPool::BufferPool(size_t maxIdle) : maxIdle_(maxIdle) {
  idle_.reserve(maxIdle);
}

BufferPool::~BufferPool() {
  for (ConnectionBuffers* b : idle_) delete b;
}

ConnectionBuffers* BufferPool::acquire() {
  if (idle_.empty()) return new ConnectionBuffers;
  ConnectionBuffers* b = idle_.back();
  idle_.pop_back();
  return b;
}

void BufferPool::release(ConnectionBuffers* b) {
  if (idle_.size() >= maxIdle_) {
    delete b;
    return;
  }
  b->resetRead();
  b->outLen = 0;
  b->pendingSent = 0;
  if (b->pending.capacity() > kMaxKeptPending) {
    std::string().swap(b->pending);
  } else {
    b->pending.clear();
  }
  idle_.push_back(b);
}

}  // namespace server
