// Mutex and MutexLock: std::mutex and a scoped lock, annotated so that clang's
// -Wthread-safety checks every member marked GUARDED_BY(mu) is touched only
// with mu held (libstdc++'s own mutex carries no annotations).
#pragma once

#include <condition_variable>
#include <mutex>

#include "support/thread_annotations.h"

namespace rebalancer {

class CAPABILITY("mutex") Mutex {
 public:
  constexpr Mutex() = default;
  Mutex(const Mutex&) = delete;
  Mutex& operator=(const Mutex&) = delete;

  void lock() ACQUIRE() { mu_.lock(); }
  void unlock() RELEASE() { mu_.unlock(); }

  // Runs fn(std::unique_lock<std::mutex>&) with a lock that owns this mutex,
  // already held, for the waits that take one (a condition variable's, the
  // Clock's). A wait lets go of the mutex and takes it again before it
  // returns, so it is held again when fn returns, as the annotation says.
  template <typename Fn>
  void withUniqueLock(Fn&& fn) REQUIRES(this) {
    std::unique_lock<std::mutex> lock(mu_, std::adopt_lock);
    struct Keep {
      std::unique_lock<std::mutex>& lock;
      ~Keep() { lock.release(); }  // the caller's MutexLock unlocks it
    } keep{lock};
    fn(lock);
  }

  // Waits on cv (this mutex held) until notified; may wake spuriously.
  void wait(std::condition_variable& cv) REQUIRES(this) {
    withUniqueLock([&](std::unique_lock<std::mutex>& lock) { cv.wait(lock); });
  }

 private:
  std::mutex mu_;
};

// Holds a Mutex for its scope; unlock() and lock() let go of it and take it
// again inside that scope.
class SCOPED_CAPABILITY MutexLock {
 public:
  explicit MutexLock(Mutex& mu) ACQUIRE(mu) : mu_(mu) { mu_.lock(); }
  ~MutexLock() RELEASE() {
    if (held_) mu_.unlock();
  }
  MutexLock(const MutexLock&) = delete;
  MutexLock& operator=(const MutexLock&) = delete;

  void unlock() RELEASE() {
    mu_.unlock();
    held_ = false;
  }
  void lock() ACQUIRE() {
    mu_.lock();
    held_ = true;
  }

 private:
  Mutex& mu_;
  bool held_ = true;
};

}  // namespace rebalancer
