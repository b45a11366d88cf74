#pragma once

// The project's lock type: std::mutex with the capability attributes that let clang check
// GUARDED_BY fields and lock order at compile time (libstdc++'s std::mutex carries none).
//
// It also keeps the time threads spend blocked on it, for the runtime statistics: lock() first
// tries the lock, and only when that fails reads the clock around the blocking lock, so an
// uncontended lock costs nothing extra. Each thread adds its waits to its own cell
// (base/thread_slot.h).

#include <cstdint>
#include <mutex>

#include "base/thread_annotations.h"

namespace base {

class CAPABILITY("mutex") Mutex {
 public:
  Mutex() = default;
  Mutex(const Mutex&) = delete;
  Mutex& operator=(const Mutex&) = delete;

  void lock() ACQUIRE() {
    if (!mu_.try_lock()) [[unlikely]] {
      lockWaiting();
    }
  }
  void unlock() RELEASE() { mu_.unlock(); }
  // Takes the lock only when that needs no wait; true when taken. Never blocks.
  [[nodiscard]] bool tryLock() TRY_ACQUIRE(true) { return mu_.try_lock(); }

 private:
  // Blocks until the lock is taken, adding the time blocked to the calling thread's waiting.
  void lockWaiting();

  std::mutex mu_;
};

// Holds a Mutex for the lifetime of the scope.
class SCOPED_CAPABILITY MutexLock {
 public:
  explicit MutexLock(Mutex& mu) ACQUIRE(mu) : mu_(mu) { mu_.lock(); }
  ~MutexLock() RELEASE() { mu_.unlock(); }
  MutexLock(const MutexLock&) = delete;
  MutexLock& operator=(const MutexLock&) = delete;

 private:
  Mutex& mu_;
};

// Nanoseconds that all threads together have spent blocked in Mutex::lock() since the process
// started. Safe from any thread; exact once the lockers are quiet.
[[nodiscard]] std::uint64_t mutexWaitNanoseconds() noexcept;

}  // namespace base
