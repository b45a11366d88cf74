#include "base/thread_slot.h"

#include <pthread.h>

#include <bit>
#include <cstdint>

namespace base {
namespace {

constexpr int kBitsPerWord = 64;
constexpr int kWords = kMaxThreadSlots / kBitsPerWord;
static_assert(kMaxThreadSlots % kBitsPerWord == 0);

// Bit i set: slot i is held by a live thread.
std::atomic<std::uint64_t> held[kWords];

constexpr int kNoSlot = -1;
using thread_slot_internal::mySlot;

void giveBack(int slot) noexcept {
  const std::uint64_t bit = std::uint64_t{1} << (slot % kBitsPerWord);
  // Release: the owner's last stores to its cells happen before the next owner's claim.
  held[slot / kBitsPerWord].fetch_and(~bit, std::memory_order_release);
}

// Runs when a thread that claimed a slot ends (not for the main thread, whose slot lives as long
// as the process). Later calls on this thread, from other exit handlers, get no slot.
void releaseAtExit(void* value) {
  mySlot = kNoSlot;
  thread_slot_internal::myLine = thread_slot_internal::kNoLine;
  thread_slot_internal::myRow = thread_slot_internal::kNoLine;
  giveBack(static_cast<int>(reinterpret_cast<std::intptr_t>(value)) - 1);
}

pthread_key_t exitKey;
pthread_once_t exitKeyOnce = PTHREAD_ONCE_INIT;
bool exitKeyMade = false;

void makeExitKey() {
  exitKeyMade = pthread_key_create(&exitKey, releaseAtExit) == 0;
}

int claim() noexcept {
  for (int w = 0; w < kWords; ++w) {
    std::uint64_t bits = held[w].load(std::memory_order_relaxed);
    while (bits != ~std::uint64_t{0}) {
      const int bit = std::countr_one(bits);
      // Acquire: see every store the previous owner of this slot made to its cells.
      if (held[w].compare_exchange_weak(bits, bits | (std::uint64_t{1} << bit),
                                        std::memory_order_acquire, std::memory_order_relaxed)) {
        return w * kBitsPerWord + bit;
      }
    }
  }
  return kNoSlot;
}

}  // namespace

namespace thread_slot_internal {

constinit thread_local int mySlot = kUnclaimed;
constinit thread_local std::size_t myLine = kNoLine;
constinit thread_local std::size_t myRow = kNoLine;
constinit std::atomic<int> slotsEverClaimed{0};

int claimSlot() noexcept {
  // Neither call allocates through operator new: the key lives in the thread's static key array
  // (glibc falls back to calloc only beyond its first 32 keys).
  pthread_once(&exitKeyOnce, makeExitKey);
  int slot = claim();
  if (slot >= 0) {
    const bool registered =
        exitKeyMade &&
        pthread_setspecific(exitKey, reinterpret_cast<void*>(std::intptr_t{slot} + 1)) == 0;
    if (!registered) {
      // A slot that would never come back is worse than none: use the fallback instead.
      giveBack(slot);
      slot = kNoSlot;
    }
  }
  if (slot >= 0) {
    // Raised before the caller first writes the slot's cells, so a reader that walks up to the
    // mark never misses a cell that holds anything.
    int used = slotsEverClaimed.load(std::memory_order_relaxed);
    while (used <= slot &&
           !slotsEverClaimed.compare_exchange_weak(used, slot + 1, std::memory_order_release,
                                                   std::memory_order_relaxed)) {
    }
  }
  mySlot = slot;
  myLine = slot >= 0 ? static_cast<std::size_t>(slot) * kCacheLineSize : kNoLine;
  myRow = slot >= 0 ? static_cast<std::size_t>(slot) * kSlotRowBytes : kNoLine;
  return slot;
}

}  // namespace thread_slot_internal
}  // namespace base
