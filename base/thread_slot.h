#pragma once

// Per-thread slots: figures that many threads write often (allocation counts, a loop's latency
// buckets, request counters) are kept in one cache line per thread, written only by that thread
// and summed by whoever reads them, so no two threads ever write the same memory on a hot path.
//
// A thread claims a slot index the first time it asks for one and gives it back when it ends.
// While a thread holds a slot it is the only writer of cell [slot] of every PerThread, and writes
// it with a relaxed load and a relaxed store (ownerAdd), never a read-modify-write. Readers walk
// all cells with relaxed loads from any thread.
//
// Cells are never reset. A slot given back keeps its cells' values, and the next thread that
// claims the slot goes on adding to them, so a sum over all cells stays exact without folding a
// finished thread's figures anywhere. The give-back is a release and the claim an acquire on the
// same bitmap word, so the new owner's first load sees the last store of the old one.
//
// The claim path allocates nothing through operator new and takes no lock, so a replaced
// operator new may call threadSlot(). When every slot is taken, threadSlot() returns -1 for the
// rest of that thread's life and the caller uses a shared fallback of its own (an atomic
// read-modify-write). The same happens for calls made while the thread is ending, after its slot
// was given back.

#include <atomic>
#include <cstddef>
#include <cstdint>

namespace base {

inline constexpr std::size_t kCacheLineSize = 64;
inline constexpr int kMaxThreadSlots = 256;

namespace thread_slot_internal {
inline constexpr int kUnclaimed = -2;
// The calling thread's slot, kUnclaimed before its first claim. constinit: no guard and no
// wrapper call, so the fast path below is one thread-pointer-relative load.
extern constinit thread_local int mySlot;
// The same slot as a byte offset, slot * kCacheLineSize, or kNoLine while the thread holds none
// (unclaimed yet, none to be had, or given back). slotCell() adds it to its cells' address as it
// stands, which saves the scaling of an index on every call; set wherever mySlot is.
inline constexpr std::size_t kNoLine = ~std::size_t{0};
extern constinit thread_local std::size_t myLine;
// The same slot as an offset into rows of kSlotRowBytes each, slot * kSlotRowBytes, or kNoLine
// while the thread holds none: the per-thread rows of a chunk of counter cells
// (metrics/cell_arena.h) add it to a cell's address as it stands. Set wherever mySlot is.
inline constexpr std::size_t kSlotRowBytes = std::size_t{4} << 10;
extern constinit thread_local std::size_t myRow;
int claimSlot() noexcept;
// One more than the highest slot ever claimed: cells at or above it have never been written.
extern constinit std::atomic<int> slotsEverClaimed;
}  // namespace thread_slot_internal

// The calling thread's slot index in [0, kMaxThreadSlots), claimed on the first call and stable
// until the thread ends; -1 when none could be claimed or the thread has given its slot back.
// Safe from any thread, also from inside operator new; never blocks.
[[nodiscard]] inline int threadSlot() noexcept {
  const int slot = thread_slot_internal::mySlot;
  if (slot != thread_slot_internal::kUnclaimed) [[likely]] {
    return slot;
  }
  return thread_slot_internal::claimSlot();
}

// Adds `n` to a cell that only the calling thread writes: a relaxed load and a relaxed store,
// which is all a single writer needs and costs no locked instruction. Readers see either value.
inline void ownerAdd(std::atomic<std::uint64_t>& cell, std::uint64_t n) noexcept {
  cell.store(cell.load(std::memory_order_relaxed) + n, std::memory_order_relaxed);
}

// The calling thread's element of `cells`, one per slot, each a whole number of cache lines, or
// nullptr when the thread holds no slot (the first call claims one). Only the caller writes it.
// One load and one comparison on the fast path (kNoLine fails it), and the element's address is
// that of `cells` plus the thread's offset, scaled only for an element of several cache lines.
template <typename C>
[[nodiscard]] C* slotCell(C (&cells)[kMaxThreadSlots]) noexcept {
  static_assert(sizeof(C) % kCacheLineSize == 0);
  const std::size_t line = thread_slot_internal::myLine;
  if (line < kMaxThreadSlots * kCacheLineSize) [[likely]] {
    auto* cell =
        reinterpret_cast<C*>(reinterpret_cast<char*>(cells) + line * (sizeof(C) / kCacheLineSize));
    if (cell == nullptr) __builtin_unreachable();  // an element of cells: spares callers a test
    return cell;
  }
  const int slot = threadSlot();
  return slot < 0 ? nullptr : &cells[slot];
}

// The calling thread's entry of `entries`, one per slot and of any size, or nullptr when the
// thread holds no slot (the first call claims one). Small entries share cache lines, so this
// suits a table of what each slot's owner sets once and then only reads (a pointer to memory of
// its own); figures written often belong in slotCell's whole lines.
template <typename E>
[[nodiscard]] E* slotEntry(E (&entries)[kMaxThreadSlots]) noexcept {
  const std::size_t line = thread_slot_internal::myLine;
  if (line < kMaxThreadSlots * kCacheLineSize) [[likely]] {
    return &entries[line / kCacheLineSize];
  }
  const int slot = threadSlot();
  return slot < 0 ? nullptr : &entries[slot];
}

// One cache-line-aligned T per slot, zero-initialised (T is a struct of atomics, or one atomic).
// Made once and never destroyed, like the other process-wide objects: a thread that ends after a
// reader has gone must still find its cell. Size: kMaxThreadSlots cache lines or more.
template <typename T>
class PerThread {
 public:
  constexpr PerThread() = default;
  PerThread(const PerThread&) = delete;
  PerThread& operator=(const PerThread&) = delete;

  // The calling thread's cell, or nullptr when it holds no slot. Only the caller writes it.
  [[nodiscard]] T* mine() noexcept {
    Cell* cell = slotCell(cells_);
    return cell == nullptr ? nullptr : &cell->value;
  }

  // Calls f(const T&) for every cell a thread has ever held, held now or not (the others are
  // still zero, so a sum over these is a sum over all); any thread. The values read are each
  // some recent value of the cell; a sum is exact once the writers are quiet.
  template <typename F>
  void forEach(F&& f) const {
    // Acquire: pairs with the claim's release, so every cell below the mark is visible.
    const int used = thread_slot_internal::slotsEverClaimed.load(std::memory_order_acquire);
    for (int i = 0; i < used; ++i) f(cells_[i].value);
  }

 private:
  struct alignas(kCacheLineSize) Cell {
    T value{};
  };
  Cell cells_[kMaxThreadSlots];
};

}  // namespace base
