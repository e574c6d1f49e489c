// One-shot timers on the monotonic clock. A Queue runs the callbacks of its
// timers one after another on a thread of its own, never inside AfterFunc or
// Stop. Safe for concurrent use: arm and stop from any thread, O(log n) each.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <thread>
#include <utility>

namespace tolvane::timer {

namespace detail {
struct Core;
struct Slot;
using Key = std::pair<std::chrono::steady_clock::time_point, uint64_t>;
}  // namespace detail

// Handle of one armed timer; copies refer to the same timer. It stays usable
// after its Queue is gone (Stop then reports false).
class Timer {
 public:
  Timer() = default;  // refers to no timer; Stop reports false

  // Keeps the callback from ever running when it has not started yet and
  // returns true; returns false when it has already started (or run, or was
  // stopped before). Never waits for a callback that is running.
  bool Stop() const;

 private:
  friend class PreparedTimer;
  Timer(std::shared_ptr<detail::Core> core, detail::Key key) : core(std::move(core)), key(key) {}

  std::shared_ptr<detail::Core> core;
  detail::Key key{};
};

// A callback with the queue's storage for it already made, so that arming
// it cannot fail: a caller does everything that may throw first and arms
// at the moment that must not fail. Move-only; external synchronisation
// required.
class PreparedTimer {
 public:
  PreparedTimer();  // holds nothing; Arm returns a Timer that refers to no timer
  ~PreparedTimer();
  PreparedTimer(PreparedTimer&&) noexcept;
  PreparedTimer& operator=(PreparedTimer&&) noexcept;

  // Arms the callback to run no earlier than delay from now, as AfterFunc
  // does. Once only: later calls arm nothing.
  Timer Arm(std::chrono::nanoseconds delay) noexcept;

 private:
  friend class Queue;
  std::shared_ptr<detail::Core> core;
  std::unique_ptr<detail::Slot> slot;
};

class Queue {
 public:
  Queue();
  // Pending callbacks never run; a running one is waited for.
  ~Queue();
  Queue(const Queue&) = delete;
  Queue& operator=(const Queue&) = delete;

  // Runs fn once on the queue's thread, no earlier than delay from now.
  // Timers due at the same moment run in the order they were armed.
  Timer AfterFunc(std::chrono::nanoseconds delay, std::function<void()> fn);
  // The allocating half of AfterFunc; the timer is armed by Arm.
  PreparedTimer Prepare(std::function<void()> fn);

 private:
  void run();

  std::shared_ptr<detail::Core> core;
  std::thread thread;
};

}  // namespace tolvane::timer
