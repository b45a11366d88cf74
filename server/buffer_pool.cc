/*
 * Holds the pool's slow paths, allocating and freeing sets; the destructor frees idle sets only,
 * not those still acquired.
 */
#include "server/buffer_pool.h"

namespace server {

BufferPool::BufferPool(size_t maxIdle) : maxIdle_(maxIdle) {}

BufferPool::~BufferPool() {
  while (idle_ != nullptr) {
    ConnectionBuffers* b = idle_;
    idle_ = b->nextIdle;
    delete b;
  }
}

ConnectionBuffers* BufferPool::fresh() {
  return new ConnectionBuffers;
}

void BufferPool::discard(ConnectionBuffers* b) {
  delete b;
}

}  // namespace server
