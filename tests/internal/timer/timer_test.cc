// The timer queue: callbacks run once, on the queue's thread, in deadline
// order; Stop prevents a pending callback and never waits for a running one;
// a prepared timer runs only once armed.
#include "internal/timer/timer.h"

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <mutex>
#include <random>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

namespace tolvane::timer {
namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

// Generous bound that only catches a hang.
constexpr auto hang = 10s;

// A one-shot signal between threads.
class Event {
 public:
  void Set() {
    std::lock_guard lock(mu);
    set = true;
    cv.notify_all();
  }
  bool WaitFor(std::chrono::nanoseconds d) {
    std::unique_lock lock(mu);
    return cv.wait_for(lock, d, [&] { return set; });
  }
  bool IsSet() {
    std::lock_guard lock(mu);
    return set;
  }

 private:
  std::mutex mu;
  std::condition_variable cv;
  bool set = false;
};

TEST(TimerQueue, RunsCallbackOnceOffTheArmingThreadNoEarlierThanItsDelay) {
  std::atomic<int> runs{0};
  std::thread::id ranOn;
  Event fired, sentinel;
  Clock::time_point ranAt;
  Queue q;  // after what its callbacks use, so it is destroyed first
  auto armed = Clock::now();
  q.AfterFunc(20ms, [&] {
    ranAt = Clock::now();
    ranOn = std::this_thread::get_id();
    ++runs;
    fired.Set();
  });
  ASSERT_TRUE(fired.WaitFor(hang));
  // A later timer runs after every earlier one, so by now a second run of
  // the first would have happened.
  q.AfterFunc(30ms, [&] { sentinel.Set(); });
  ASSERT_TRUE(sentinel.WaitFor(hang));
  EXPECT_EQ(runs.load(), 1);
  EXPECT_NE(ranOn, std::this_thread::get_id());
  EXPECT_GE(ranAt - armed, 20ms);
}

TEST(TimerQueue, StopBeforeTheDeadlinePreventsTheCallback) {
  std::atomic<int> runs{0};
  Event sentinel;
  Queue q;
  Timer t = q.AfterFunc(20ms, [&] { ++runs; });
  EXPECT_TRUE(t.Stop());
  EXPECT_FALSE(t.Stop()) << "a second stop prevents nothing";
  q.AfterFunc(60ms, [&] { sentinel.Set(); });
  ASSERT_TRUE(sentinel.WaitFor(hang));
  EXPECT_EQ(runs.load(), 0);
}

TEST(TimerQueue, StoppingTheTimerTheQueueWaitsForLetsOthersRun) {
  std::atomic<int> stoppedRuns{0};
  Event later;
  Queue q;
  Timer waitedFor = q.AfterFunc(100ms, [&] { ++stoppedRuns; });
  std::this_thread::sleep_for(10ms);  // let the queue start waiting for it
  ASSERT_TRUE(waitedFor.Stop());
  q.AfterFunc(0ms, [] {});  // wakes the queue while it waits for the stopped deadline
  q.AfterFunc(150ms, [&] { later.Set(); });
  ASSERT_TRUE(later.WaitFor(hang));
  EXPECT_EQ(stoppedRuns.load(), 0);
}

TEST(TimerQueue, StopAfterTheCallbackRanReportsFalse) {
  Event fired;
  Queue q;
  Timer t = q.AfterFunc(0ms, [&] { fired.Set(); });
  ASSERT_TRUE(fired.WaitFor(hang));
  EXPECT_FALSE(t.Stop());
  EXPECT_FALSE(Timer().Stop()) << "an empty handle refers to no timer";
}

TEST(TimerQueue, StopDoesNotWaitForARunningCallback) {
  Event started, release, finished, other;
  Queue q;
  Timer t = q.AfterFunc(0ms, [&] {
    started.Set();
    // Bounded, so a Stop that waits shows up as a failure below, not a hang.
    release.WaitFor(hang);
    finished.Set();
  });
  ASSERT_TRUE(started.WaitFor(hang));
  EXPECT_FALSE(t.Stop());
  EXPECT_FALSE(finished.IsSet()) << "Stop returned only after the callback ended";
  // Arming from another thread must not wait either.
  q.AfterFunc(0ms, [&] { other.Set(); });
  EXPECT_FALSE(finished.IsSet()) << "AfterFunc waited for the running callback";
  release.Set();
  EXPECT_TRUE(other.WaitFor(hang));
}

TEST(TimerQueue, ManyTimersRunInDeadlineOrderAndStoppedOnesNever) {
  struct Armed {
    Clock::time_point before, after;  // the deadline lies in [before, after] + delay
    std::chrono::milliseconds delay;
    Timer timer;
    bool stopped = false;
  };
  constexpr int n = 200;
  std::vector<int> order(n);
  for (int i = 0; i < n; ++i) order[i] = i;
  std::mt19937 rng(12345);
  std::shuffle(order.begin(), order.end(), rng);

  std::mutex mu;
  std::vector<int> ran;                 // guarded by mu
  std::vector<Clock::time_point> ranAt(n);  // guarded by mu
  std::condition_variable cv;
  std::vector<Armed> armed(n);
  Queue q;
  for (int i : order) {
    armed[i].delay = std::chrono::milliseconds(i % 50);
    armed[i].before = Clock::now();
    armed[i].timer = q.AfterFunc(armed[i].delay, [&, i] {
      std::lock_guard lock(mu);
      ran.push_back(i);
      ranAt[i] = Clock::now();
      cv.notify_all();
    });
    armed[i].after = Clock::now();
  }
  int stopped = 0;
  for (int i = 0; i < n; i += 7) {
    if (armed[i].timer.Stop()) {
      armed[i].stopped = true;
      ++stopped;
    }
  }
  {
    std::unique_lock lock(mu);
    ASSERT_TRUE(cv.wait_for(lock, hang, [&] { return static_cast<int>(ran.size()) == n - stopped; }));
  }
  std::lock_guard lock(mu);
  std::vector<int> seen(n, 0);
  for (size_t k = 0; k < ran.size(); ++k) {
    int i = ran[k];
    ++seen[i];
    EXPECT_FALSE(armed[i].stopped) << "stopped timer " << i << " ran";
    EXPECT_GE(ranAt[i], armed[i].before + armed[i].delay) << "timer " << i << " ran early";
    if (k > 0) {
      int prev = ran[k - 1];
      EXPECT_LE(armed[prev].before + armed[prev].delay, armed[i].after + armed[i].delay)
          << "timer " << prev << " ran before " << i << " despite a later deadline";
    }
  }
  for (int i = 0; i < n; ++i) EXPECT_LE(seen[i], 1) << "timer " << i << " ran twice";
}

TEST(TimerQueue, PreparedTimerRunsOnlyOnceArmedAndArmsOnce) {
  std::atomic<int> runs{0};
  Clock::time_point ranAt;
  Event fired, before, after;
  Queue q;
  PreparedTimer prepared = q.Prepare([&] {
    ranAt = Clock::now();
    ++runs;
    fired.Set();
  });
  // Timers run in deadline order, so by the time a later one ran, an armed
  // prepared timer would have too.
  q.AfterFunc(0ms, [&] { before.Set(); });
  ASSERT_TRUE(before.WaitFor(hang));
  EXPECT_EQ(runs.load(), 0) << "a prepared timer ran before it was armed";

  auto armedAt = Clock::now();
  Timer t = prepared.Arm(20ms);
  ASSERT_TRUE(fired.WaitFor(hang));
  EXPECT_GE(ranAt - armedAt, 20ms) << "the delay counts from Arm";
  EXPECT_FALSE(t.Stop());
  EXPECT_FALSE(prepared.Arm(0ms).Stop()) << "a second Arm armed the callback again";
  q.AfterFunc(10ms, [&] { after.Set(); });
  ASSERT_TRUE(after.WaitFor(hang));
  EXPECT_EQ(runs.load(), 1);
  EXPECT_FALSE(PreparedTimer().Arm(0ms).Stop()) << "an empty prepared timer armed something";
}

TEST(TimerQueue, PreparedTimerArmedAfterItsQueueIsGoneNeverRuns) {
  std::atomic<bool> ran{false};
  PreparedTimer prepared;
  {
    Queue q;
    prepared = q.Prepare([&] { ran = true; });
  }
  Timer t = prepared.Arm(0ms);
  EXPECT_FALSE(t.Stop());
  EXPECT_FALSE(ran.load());
}

TEST(TimerQueue, DestructionDropsPendingCallbacksAndWaitsForARunningOne) {
  std::atomic<bool> farRan{false};
  std::atomic<bool> runningDone{false};
  Event started;
  Timer far;
  {
    Queue q;
    far = q.AfterFunc(1h, [&] { farRan = true; });
    q.AfterFunc(0ms, [&] {
      started.Set();
      std::this_thread::sleep_for(50ms);
      runningDone = true;
    });
    ASSERT_TRUE(started.WaitFor(hang));
  }
  EXPECT_TRUE(runningDone.load()) << "the queue went away under a running callback";
  EXPECT_FALSE(farRan.load());
  EXPECT_FALSE(far.Stop()) << "a dropped timer cannot be prevented any more";
}

}  // namespace
}  // namespace tolvane::timer
