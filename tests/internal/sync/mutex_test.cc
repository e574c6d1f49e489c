// The annotated mutex, its scoped lock and the condition variable: a lock
// keeps other threads out until it is released (also mid-scope), and a wait
// ends on a notification or at its deadline with the mutex held again.
#include "internal/sync/mutex.h"

#include <atomic>
#include <chrono>
#include <future>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

namespace tolvane::sync {
namespace {

using namespace std::chrono_literals;

// A counter its threads bump under the lock: every increment must count.
class Counter {
 public:
  void Bump() {
    MutexLock lock(mu);
    // Read, yield, write: without the lock another thread's increment in
    // between is lost.
    int seen = value;
    std::this_thread::yield();
    value = seen + 1;
  }
  int Value() {
    MutexLock lock(mu);
    return value;
  }

 private:
  Mutex mu;
  int value GUARDED_BY(mu) = 0;
};

// Takes mu on a thread of its own and notes that it got it.
std::future<void> takeAndRelease(Mutex& mu, std::atomic<bool>& got) {
  return std::async(std::launch::async, [&mu, &got] {
    MutexLock lock(mu);
    got = true;
  });
}

TEST(SyncMutex, MutexLockExcludesOtherThreads) {
  constexpr int threadCount = 4, rounds = 2000;
  Counter c;
  std::vector<std::thread> threads;
  for (int t = 0; t < threadCount; ++t) {
    threads.emplace_back([&c] {
      for (int i = 0; i < rounds; ++i) c.Bump();
    });
  }
  for (auto& t : threads) t.join();
  EXPECT_EQ(c.Value(), threadCount * rounds);
}

// Unlock lets another thread in while the scope is still open; Lock takes
// the mutex back, and the destructor releases it.
TEST(SyncMutex, MutexLockUnlocksAndRelocksMidScope) {
  Mutex mu;
  std::atomic<bool> first{false}, second{false}, third{false};
  {
    MutexLock lock(mu);
    lock.Unlock();
    EXPECT_EQ(takeAndRelease(mu, first).wait_for(30s), std::future_status::ready) << "still held after Unlock";
    EXPECT_TRUE(first);

    lock.Lock();
    std::future<void> blocked = takeAndRelease(mu, second);
    // Held again: the other thread waits for it.
    EXPECT_EQ(blocked.wait_for(20ms), std::future_status::timeout);
    EXPECT_FALSE(second);
    lock.Unlock();
    blocked.wait();
    EXPECT_TRUE(second);
    lock.Lock();
  }
  EXPECT_EQ(takeAndRelease(mu, third).wait_for(30s), std::future_status::ready) << "still held after the scope";
  EXPECT_TRUE(third);
}

// Deadlines that pass with nothing notified, one already gone and one a
// little ahead: the wait reports the time-out, not before the deadline, and
// returns with the mutex held.
TEST(SyncCondVar, WaitUntilTimesOut) {
  Mutex mu;
  CondVar cv;
  for (CondVar::Clock::duration ahead : {CondVar::Clock::duration(-1s), CondVar::Clock::duration(30ms)}) {
    SCOPED_TRACE(std::chrono::duration_cast<std::chrono::milliseconds>(ahead).count());
    std::atomic<bool> other{false};
    MutexLock lock(mu);
    CondVar::Clock::time_point deadline = CondVar::Clock::now() + ahead;
    // A wake-up nobody sent may end a wait early; a time-out is what must
    // come in the end.
    bool timedOut = false;
    for (int i = 0; i < 100 && !timedOut; ++i) timedOut = !cv.WaitUntil(mu, deadline);
    EXPECT_TRUE(timedOut);
    EXPECT_GE(CondVar::Clock::now(), deadline);
    std::future<void> blocked = takeAndRelease(mu, other);
    EXPECT_EQ(blocked.wait_for(20ms), std::future_status::timeout) << "the wait returned without the mutex";
    lock.Unlock();
    blocked.wait();
    EXPECT_TRUE(other);
  }
}

// The state a waiter and a notifier share.
struct Shared {
  Mutex mu;
  CondVar cv;
  int waiting GUARDED_BY(mu) = 0;
  bool go GUARDED_BY(mu) = false;

  // Sets go once n threads are waiting, so that the notification finds them
  // asleep rather than not yet there.
  void GoOnceWaiting(int n, bool all) {
    for (;;) {
      MutexLock lock(mu);
      if (waiting == n) {
        go = true;
        if (all) {
          cv.NotifyAll();
        } else {
          cv.NotifyOne();
        }
        return;
      }
      lock.Unlock();
      std::this_thread::yield();
    }
  }
};

TEST(SyncCondVar, WaitUntilWakesOnNotify) {
  Shared s;
  std::future<bool> waiter = std::async(std::launch::async, [&s] {
    MutexLock lock(s.mu);
    ++s.waiting;
    CondVar::Clock::time_point deadline = CondVar::Clock::now() + 30s;
    bool notified = true;
    while (!s.go && notified) notified = s.cv.WaitUntil(s.mu, deadline);
    return notified && s.go;
  });
  s.GoOnceWaiting(1, false);
  EXPECT_TRUE(waiter.get()) << "the wait ran to its deadline";
}

TEST(SyncCondVar, NotifyAllWakesEveryWaiter) {
  constexpr int waiterCount = 3;
  Shared s;
  std::vector<std::future<void>> waiters;
  for (int i = 0; i < waiterCount; ++i) {
    waiters.push_back(std::async(std::launch::async, [&s] {
      MutexLock lock(s.mu);
      ++s.waiting;
      while (!s.go) s.cv.Wait(s.mu);
    }));
  }
  s.GoOnceWaiting(waiterCount, true);
  for (auto& w : waiters) EXPECT_EQ(w.wait_for(30s), std::future_status::ready) << "a waiter slept through NotifyAll";
  // Wakes any that slept through one by one, so the test ends either way.
  for (auto& w : waiters) {
    while (w.wait_for(10ms) != std::future_status::ready) s.cv.NotifyOne();
  }
}

}  // namespace
}  // namespace tolvane::sync
