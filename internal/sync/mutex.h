// A mutex, a scoped lock and a condition variable that Clang's thread-safety
// analysis understands (std::mutex and std::lock_guard carry no annotations
// in libstdc++). Mark the members a Mutex guards with GUARDED_BY. The Mutex
// and CondVar are safe for concurrent use; a MutexLock belongs to the thread
// that made it.
#pragma once

#include <chrono>
#include <condition_variable>
#include <mutex>

#include "internal/sync/thread_annotations.h"

namespace tolvane::sync {

class CAPABILITY("mutex") Mutex {
 public:
  Mutex() = default;
  Mutex(const Mutex&) = delete;
  Mutex& operator=(const Mutex&) = delete;

  void Lock() ACQUIRE() { mu.lock(); }
  void Unlock() RELEASE() { mu.unlock(); }

 private:
  friend class CondVar;
  std::mutex mu;
};

// Holds mu from construction to destruction, except between an Unlock and
// the next Lock.
class SCOPED_CAPABILITY MutexLock {
 public:
  explicit MutexLock(Mutex& mu) ACQUIRE(mu) : mu(mu) { mu.Lock(); }
  ~MutexLock() RELEASE() {
    if (locked) mu.Unlock();
  }
  MutexLock(const MutexLock&) = delete;
  MutexLock& operator=(const MutexLock&) = delete;

  // For work that must run without the lock, such as a callback.
  void Unlock() RELEASE() {
    mu.Unlock();
    locked = false;
  }
  void Lock() ACQUIRE() {
    mu.Lock();
    locked = true;
  }

 private:
  Mutex& mu;
  bool locked = true;
};

// Waits release mu while they sleep and hold it again when they return; like
// any condition variable they may return early, so callers re-check their
// condition in a loop.
class CondVar {
 public:
  using Clock = std::chrono::steady_clock;

  void Wait(Mutex& mu) REQUIRES(mu) {
    std::unique_lock<std::mutex> lock(mu.mu, std::adopt_lock);
    cv.wait(lock);
    lock.release();
  }
  // False when deadline passed before a notification came.
  bool WaitUntil(Mutex& mu, Clock::time_point deadline) REQUIRES(mu) {
    std::unique_lock<std::mutex> lock(mu.mu, std::adopt_lock);
    bool notified = cv.wait_until(lock, deadline) == std::cv_status::no_timeout;
    lock.release();
    return notified;
  }

  void NotifyOne() { cv.notify_one(); }
  void NotifyAll() { cv.notify_all(); }

 private:
  std::condition_variable cv;
};

}  // namespace tolvane::sync
