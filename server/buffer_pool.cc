#include "server/buffer_pool.h"

namespace server {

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
  b->input.reset();
  b->pending.clear();
  b->held = HeldAnswer{};
  idle_.push_back(b);
}

}  // namespace server
