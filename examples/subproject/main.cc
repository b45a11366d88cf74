// Exits 0 when the library works inside a program that brings its own operator new: the
// program's operator new serves the library's allocations, and the exposition carries the
// program's counter but none of the counted-allocation or allocator families, which only the
// service's own allocator set-up feeds.

#include <cstdio>
#include <cstdlib>
#include <new>
#include <string_view>

#include "base/text_sink.h"
#include "metrics/counter.h"
#include "metrics/exposition.h"
#include "metrics/registry.h"
#include "own_base.h"

namespace {
std::size_t ownNews = 0;  // single-threaded until the exposition is written
}

void* operator new(std::size_t n) {
  ++ownNews;
  if (void* p = std::malloc(n == 0 ? 1 : n)) return p;
  throw std::bad_alloc();
}
void operator delete(void* p) noexcept {
  std::free(p);
}
void operator delete(void* p, std::size_t) noexcept {
  std::free(p);
}

int main() {
  if (ownBaseAnswer(0) != 42) return 1;
  metrics::defaultRegistry().ensureCounter("consumer_jobs_total").increment();
  const std::size_t newsBefore = ownNews;
  base::StringSink out;
  metrics::writeExposition(out, true);
  const std::string_view text = out.text();
  int failures = 0;
  auto expect = [&failures](bool ok, const char* what) {
    if (!ok) {
      std::fprintf(stderr, "subproject_consumer: %s\n", what);
      ++failures;
    }
  };
  expect(ownNews > newsBefore, "the exposition's allocations did not go through our operator new");
  expect(text.find("consumer_jobs_total 1\n") != text.npos, "our counter is missing");
  expect(text.find("cpp_threads ") != text.npos, "the runtime block is missing");
  expect(text.find("cpp_memstats_mallocs_total") == text.npos,
         "allocations counted by an operator new that is not ours");
  expect(text.find("cpp_memstats_heap_inuse_bytes") == text.npos,
         "allocator figures from an allocator that is not ours");
  if (failures != 0) std::fputs(text.data(), stderr);
  return failures == 0 ? 0 : 1;
}
