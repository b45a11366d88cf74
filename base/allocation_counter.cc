#include "base/allocation_counter.h"

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <new>

#ifndef BASE_WITH_JEMALLOC
#include <malloc.h>
#endif

#include "base/thread_slot.h"

#ifdef BASE_WITH_JEMALLOC
#include <dlfcn.h>
#include <jemalloc/jemalloc.h>
#endif

namespace base {
namespace {

struct Counts {
  std::atomic<std::uint64_t> news{0};
  std::atomic<std::uint64_t> bytes{0};
  std::atomic<std::uint64_t> frees{0};
  std::atomic<std::uint64_t> freedBytes{0};
};

// Constant-initialised and trivially destructible: usable before main and after exit, from any
// thread, for as long as the process has threads that allocate.
constinit PerThread<Counts> perThread;
// For threads without a slot: more threads than slots, or a thread's last frees after it gave
// its slot back. Rare, so a shared atomic add is fine here.
constinit Counts shared;

// `usable` is the block's size as the allocator handed it out.
[[maybe_unused]] inline void countNew(std::size_t usable) noexcept {
  if (Counts* mine = perThread.mine()) [[likely]] {
    ownerAdd(mine->news, 1);
    ownerAdd(mine->bytes, usable);
  } else {
    // Relaxed: a total needs no ordering with anything else.
    shared.news.fetch_add(1, std::memory_order_relaxed);
    shared.bytes.fetch_add(usable, std::memory_order_relaxed);
  }
}

// Release, where the news are relaxed: a reader that sees this free (with an acquire load) also
// sees the new of the block, which came before it on this thread or on one that handed the block
// over; allocationTotals() relies on it.
[[maybe_unused]] inline void countDelete(std::size_t usable) noexcept {
  if (Counts* mine = perThread.mine()) [[likely]] {
    mine->frees.store(mine->frees.load(std::memory_order_relaxed) + 1, std::memory_order_release);
    mine->freedBytes.store(mine->freedBytes.load(std::memory_order_relaxed) + usable,
                           std::memory_order_release);
  } else {
    shared.frees.fetch_add(1, std::memory_order_release);
    shared.freedBytes.fetch_add(usable, std::memory_order_release);
  }
}

std::atomic<std::uint64_t> windowStart{0};
constexpr std::uint64_t kOpen = ~std::uint64_t{0};
std::atomic<std::uint64_t> windowEnd{kOpen};

}  // namespace

AllocationTotals allocationTotals() noexcept {
  AllocationTotals t;
  // The frees first, each with acquire (see countDelete), then the news: every free read here
  // has its new among those read after it.
  auto addFrees = [&t](const Counts& c) {
    t.frees += c.frees.load(std::memory_order_acquire);
    t.freedBytes += c.freedBytes.load(std::memory_order_acquire);
  };
  auto addNews = [&t](const Counts& c) {
    t.news += c.news.load(std::memory_order_relaxed);
    t.bytes += c.bytes.load(std::memory_order_relaxed);
  };
  perThread.forEach(addFrees);
  addFrees(shared);
  perThread.forEach(addNews);
  addNews(shared);
  return t;
}

void beginAllocationCount() {
  windowEnd.store(kOpen, std::memory_order_relaxed);
  windowStart.store(allocationTotals().news, std::memory_order_relaxed);
}

void endAllocationCount() {
  windowEnd.store(allocationTotals().news, std::memory_order_relaxed);
}

long allocationCount() {
  std::uint64_t end = windowEnd.load(std::memory_order_relaxed);
  if (end == kOpen) end = allocationTotals().news;
  return static_cast<long>(end - windowStart.load(std::memory_order_relaxed));
}

}  // namespace base

#ifndef BASE_NO_COUNTED_NEW
namespace {

// malloc(0) may return null, which operator new must not; one byte is the least it can ask for.
// On failure the new-handler gets its chance, as the standard operator new gives it.
void* allocateWithMalloc(std::size_t n) {
  for (;;) {
    if (void* p = std::malloc(n == 0 ? 1 : n)) [[likely]] {
      return p;
    }
    std::new_handler handler = std::get_new_handler();
    if (handler == nullptr) throw std::bad_alloc();
    handler();
  }
}

#ifdef BASE_WITH_JEMALLOC
// jemalloc brings an operator new of its own, hidden behind ours, which goes straight to its
// fast path and does the new-handler dance itself. Ours calls it and then counts: a wrapper that
// only adds the counting, where going through malloc cost a call level more. Found once with
// dlsym; the answer must come from jemalloc's library (the one that defines mallocx), else plain
// malloc serves. dlsym allocates with malloc, never with operator new, so finding it cannot
// recurse.
using NewFn = void* (*)(std::size_t);

[[gnu::noinline, gnu::cold]] NewFn findAllocatorNew() noexcept {
  void* next = ::dlsym(RTLD_NEXT, "_Znwm");
  Dl_info nextInfo{};
  Dl_info allocatorInfo{};
  if (next != nullptr && ::dladdr(next, &nextInfo) != 0 &&
      ::dladdr(reinterpret_cast<void*>(&mallocx), &allocatorInfo) != 0 &&
      nextInfo.dli_fbase == allocatorInfo.dli_fbase) {
    return reinterpret_cast<NewFn>(next);
  }
  return &allocateWithMalloc;
}

void* findThenAllocate(std::size_t n);

// jemalloc's size class of an unaligned block of `n` bytes, as its own size computation
// (sz_s2u) gives it for the x86-64 build: one tiny class of 8 bytes, then a 16-byte quantum up
// to 64 and four classes per doubling above. A few instructions where nallocx is a call of a
// few dozen; whether this jemalloc agrees is checked once (classesAgree) before it is used.
inline std::size_t sizeClass(std::size_t n) noexcept {
  if (n <= 8) return 8;
  const unsigned ceilLog2 = 63u - static_cast<unsigned>(__builtin_clzll((n << 1) - 1));
  const unsigned lgDelta = ceilLog2 < 7 ? 4 : ceilLog2 - 3;
  const std::size_t mask = (std::size_t{1} << lgDelta) - 1;
  return (n + mask) & ~mask;
}

// Every size to 4 KiB, and each class's edges from there to 1 TiB: about 5,000 calls of
// nallocx, once per process.
bool classesAgree() noexcept {
  for (std::size_t n = 1; n <= std::size_t{1} << 12; ++n) {
    if (sizeClass(n) != nallocx(n, 0)) return false;
  }
  for (std::size_t group = std::size_t{1} << 12; group < std::size_t{1} << 40; group <<= 1) {
    for (std::size_t step = 1; step <= 4; ++step) {
      const std::size_t edge = group + step * (group / 4);
      for (const std::size_t n : {edge - 1, edge, edge + 1}) {
        if (sizeClass(n) != nallocx(n, 0)) return false;
      }
    }
  }
  return true;
}

// Set once the check passed (by the first operator new); until then, and for ever if it failed,
// nallocx gives the classes. Both give the same class for a size, so mixing them stays exact.
// Relaxed: it publishes nothing else.
std::atomic<bool> classesKnown{false};

// Where operator new goes: at first a function that finds jemalloc's and puts it here, so the
// allocation path itself tests nothing. Relaxed: every thread that finds the finder here finds
// the same function.
std::atomic<NewFn> allocatorNew{&findThenAllocate};

void* findThenAllocate(std::size_t n) {
  classesKnown.store(classesAgree(), std::memory_order_relaxed);
  const NewFn next = findAllocatorNew();
  allocatorNew.store(next, std::memory_order_relaxed);
  return next(n);
}

// The size class jemalloc gives a block of `n` bytes (malloc(0) gets the smallest one), as
// malloc_usable_size would tell of the block, without looking the block up.
inline std::size_t usableSize(std::size_t n) noexcept {
  if (classesKnown.load(std::memory_order_relaxed)) [[likely]] {
    return sizeClass(n);
  }
  return nallocx(n == 0 ? 1 : n, 0);
}
inline std::size_t usableSizeAligned(std::size_t n, std::size_t align) noexcept {
  return nallocx(n, MALLOCX_ALIGN(align));
}

// Counted after the block exists, never before: the live bytes counted are then never more than
// the allocator has handed out, which the runtime statistics compare with its pages in use. A
// new that fails throws before it is counted, and has no delete to come.
inline void* allocate(std::size_t n) {
  void* p = allocatorNew.load(std::memory_order_relaxed)(n);
  base::countNew(usableSize(n));
  return p;
}
inline std::size_t usableSizeOf(void* p) noexcept {
  return sallocx(p, 0);
}
#else
inline void* allocate(std::size_t n) {
  void* p = allocateWithMalloc(n);
  base::countNew(::malloc_usable_size(p));
  return p;
}
inline std::size_t usableSizeOf(void* p) noexcept {
  return ::malloc_usable_size(p);
}
#endif

// aligned_alloc wants a size that is a multiple of the alignment (and not zero); 0 when that
// size does not fit.
inline std::size_t alignedSize(std::size_t n, std::size_t align) noexcept {
  const std::size_t rounded = n == 0 ? align : (n + align - 1) / align * align;
  return rounded < n ? 0 : rounded;
}

void* allocateAligned(std::size_t n, std::align_val_t al) {
  const std::size_t align = static_cast<std::size_t>(al);
  const std::size_t rounded = alignedSize(n, align);
  if (rounded == 0) throw std::bad_alloc();
  for (;;) {
    if (void* p = std::aligned_alloc(align, rounded)) [[likely]] {
#ifdef BASE_WITH_JEMALLOC
      base::countNew(usableSizeAligned(rounded, align));
#else
      base::countNew(::malloc_usable_size(p));
#endif
      return p;
    }
    std::new_handler handler = std::get_new_handler();
    if (handler == nullptr) throw std::bad_alloc();
    handler();
  }
}

template <typename F>
void* orNull(F&& f) noexcept {
  try {
    return f();
  } catch (const std::bad_alloc&) {
    return nullptr;
  }
}

inline void release(void* p) noexcept {
  if (p == nullptr) return;
  // Counted before the block goes back (see allocate).
  base::countDelete(usableSizeOf(p));
  std::free(p);
}

// With jemalloc, a delete that knows the size hands it on (sdallocx, `man 3 jemalloc`), which
// spares the allocator looking the size up, as jemalloc's own sized operator delete does; the
// size class counted is the one its new counted.
inline void releaseSized(void* p, std::size_t n) noexcept {
#ifdef BASE_WITH_JEMALLOC
  if (p == nullptr) return;
  base::countDelete(usableSize(n));
  sdallocx(p, n == 0 ? 1 : n, 0);
#else
  (void)n;
  release(p);
#endif
}

inline void releaseSizedAligned(void* p, std::size_t n, std::align_val_t al) noexcept {
#ifdef BASE_WITH_JEMALLOC
  if (p == nullptr) return;
  // The size aligned_alloc was given (see allocateAligned), and the alignment it was asked.
  const std::size_t align = static_cast<std::size_t>(al);
  const std::size_t rounded = alignedSize(n, align);
  base::countDelete(usableSizeAligned(rounded, align));
  sdallocx(p, rounded, MALLOCX_ALIGN(align));
#else
  (void)n;
  (void)al;
  release(p);
#endif
}

}  // namespace

// clang-format off
void* operator new(std::size_t n) { return allocate(n); }
void* operator new[](std::size_t n) { return allocate(n); }
void* operator new(std::size_t n, const std::nothrow_t&) noexcept { return orNull([n] { return allocate(n); }); }
void* operator new[](std::size_t n, const std::nothrow_t&) noexcept { return orNull([n] { return allocate(n); }); }
void* operator new(std::size_t n, std::align_val_t al) { return allocateAligned(n, al); }
void* operator new[](std::size_t n, std::align_val_t al) { return allocateAligned(n, al); }
void* operator new(std::size_t n, std::align_val_t al, const std::nothrow_t&) noexcept { return orNull([n, al] { return allocateAligned(n, al); }); }
void* operator new[](std::size_t n, std::align_val_t al, const std::nothrow_t&) noexcept { return orNull([n, al] { return allocateAligned(n, al); }); }

void operator delete(void* p) noexcept { release(p); }
void operator delete[](void* p) noexcept { release(p); }
void operator delete(void* p, const std::nothrow_t&) noexcept { release(p); }
void operator delete[](void* p, const std::nothrow_t&) noexcept { release(p); }
void operator delete(void* p, std::size_t n) noexcept { releaseSized(p, n); }
void operator delete[](void* p, std::size_t n) noexcept { releaseSized(p, n); }
void operator delete(void* p, std::align_val_t) noexcept { release(p); }
void operator delete[](void* p, std::align_val_t) noexcept { release(p); }
void operator delete(void* p, std::align_val_t, const std::nothrow_t&) noexcept { release(p); }
void operator delete[](void* p, std::align_val_t, const std::nothrow_t&) noexcept { release(p); }
void operator delete(void* p, std::size_t n, std::align_val_t al) noexcept { releaseSizedAligned(p, n, al); }
void operator delete[](void* p, std::size_t n, std::align_val_t al) noexcept { releaseSizedAligned(p, n, al); }
// clang-format on
#endif  // BASE_NO_COUNTED_NEW
