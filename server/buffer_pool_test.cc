#include "server/buffer_pool.h"

#include <gtest/gtest.h>
#include <sys/uio.h>

#include <string>
#include <vector>

#include "base/allocation_counter.h"

namespace server {
namespace {

TEST(BufferPool, takesASetBackAtItsStandardCapacity) {
  BufferPool pool;
  ConnectionBuffers* b = pool.acquire();
  // A hostile head of the shortest lines, read the way a connection reads it: the buffer doubles
  // until it holds the whole megabyte, and the parser goes through all of it.
  std::string head = "GET / HTTP/1.1\r\nHost: x\r\n";
  while (head.size() < 1'000'000) head += "a:\n";
  size_t at = 0;
  while (at < head.size()) {
    if (b->input.writableSize() == 0) b->input.grow(b->input.capacity() * 2);
    const size_t n = std::min(b->input.writableSize(), head.size() - at);
    head.copy(b->input.writable(), n, at);
    b->input.produced(n);
    at += n;
    const std::string_view text = b->input.readable();
    ASSERT_EQ(b->parser.parse(text.data(), text.size()), ParseStatus::kPartial);
  }
  EXPECT_GE(b->input.capacity(), 1'000'000u);
  // And a large answer that the socket never took.
  const std::string answer(3'000'000, 'x');
  const iovec iov = {const_cast<char*>(answer.data()), answer.size()};
  b->pending.append(&iov, 1);
  EXPECT_GE(b->pending.capacity(), answer.size());

  pool.release(b);
  ConnectionBuffers* again = pool.acquire();
  ASSERT_EQ(again, b);  // the same set, reused
  EXPECT_EQ(again->input.capacity(), kReadBufferSize);
  EXPECT_TRUE(again->input.isEmpty());
  EXPECT_TRUE(again->pending.isEmpty());
  EXPECT_LE(again->pending.capacity(), PendingOutput::kKeptPendingCapacity);
  // Everything else a set holds has a fixed size.
  EXPECT_LE(sizeof(ConnectionBuffers), kReadBufferSize + 1024);
  again->parser.reset(false);
  const std::string next = "GET /n HTTP/1.1\r\nHost: y\r\n\r\n";
  EXPECT_EQ(again->parser.parse(next.data(), next.size()), ParseStatus::kDone);
  pool.release(again);
}

TEST(BufferPool, keepsABoundedNumberOfSets) {
  if (!base::kCountsAllocations) GTEST_SKIP() << "operator new is not counted in this build";
  BufferPool pool;
  std::vector<ConnectionBuffers*> sets;
  for (size_t i = 0; i < kMaxPooledBufferSets + 10; ++i) sets.push_back(pool.acquire());
  const uint64_t freesBefore = base::allocationTotals().frees;
  for (ConnectionBuffers* b : sets) pool.release(b);
  EXPECT_EQ(base::allocationTotals().frees - freesBefore, 10u);  // the ten beyond the bound
  sets.clear();
  base::beginAllocationCount();
  for (size_t i = 0; i < kMaxPooledBufferSets; ++i) sets.push_back(pool.acquire());
  base::endAllocationCount();
  EXPECT_EQ(base::allocationCount(), 0);  // all reused
  ConnectionBuffers* extra = pool.acquire();
  for (ConnectionBuffers* b : sets) pool.release(b);
  pool.release(extra);
}

}  // namespace
}  // namespace server
