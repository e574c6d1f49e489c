// One-shot timers on the monotonic clock. A Queue runs the callbacks of its
// timers one after another on a thread of its own, never inside AfterFunc,
// Arm or Stop. Safe for concurrent use: arm and stop from any thread. Pending
// timers are a list in deadline order: arming is O(1) when deadlines come in
// order, as they do for timers armed with one delay, and walks back over the
// later deadlines otherwise; stopping is O(1).
#pragma once

#include <chrono>
#include <cstddef>
#include <functional>
#include <memory>
#include <new>
#include <thread>
#include <type_traits>
#include <utility>

namespace tolvane::timer {

class Queue;

namespace detail {

struct Core;

// Where the queue's thread moves a callback before running it without the
// queue's mutex, so that the timer holding it may go meanwhile.
struct Taken {
  static constexpr size_t Capacity = 64;
  alignas(std::max_align_t) std::byte storage[Capacity];
  // Runs the moved callback when run is true, then destroys it.
  void (*finish)(void* storage, bool run) noexcept = nullptr;
};

// A timer's place in its queue's list, and how to take its callback out.
// prev, next and deadline belong to the queue (guarded by its mutex); next is
// null unless the timer is pending.
struct Link {
  Link* prev = nullptr;
  Link* next = nullptr;
  std::chrono::steady_clock::time_point deadline = std::chrono::steady_clock::time_point::min();  // min: never armed
  void (*take)(Link& link, Taken& into) noexcept = nullptr;
};
struct CallbackTimer;

// Arm: links link with a deadline of now + delay, unless it was armed
// before or the queue is closed. Stop: unlinks it if pending.
void Arm(Core& core, Link& link, std::chrono::nanoseconds delay) noexcept;
bool Stop(Core& core, Link& link) noexcept;

template <class Fn>
void takeInto(Link& link, Taken& into) noexcept;

}  // namespace detail

// A timer kept inside an object of its owner, for owners of very many
// timers: it needs no allocation of its own, and arming and stopping it
// allocate nothing. Its callback is moved out of it just before it runs, so
// the owner may destroy it while the callback runs. The owner destroys it only
// when it is not pending (never armed, stopped, or started) and calls Arm and
// Stop only while its queue exists. Arm and destruction need external
// synchronisation; Stop may run on any thread.
template <class Fn>
class EmbeddedTimer : private detail::Link {
  static_assert(sizeof(Fn) <= detail::Taken::Capacity && alignof(Fn) <= alignof(std::max_align_t),
                "the callback must fit the queue's room for a running one");
  static_assert(std::is_nothrow_move_constructible_v<Fn>, "moving the callback out must not fail");

 public:
  EmbeddedTimer(Queue& queue, Fn fn);
  EmbeddedTimer(const EmbeddedTimer&) = delete;
  EmbeddedTimer& operator=(const EmbeddedTimer&) = delete;

  // Arms the callback to run no earlier than delay from now. Once only:
  // later calls arm nothing.
  void Arm(std::chrono::nanoseconds delay) noexcept { detail::Arm(*core, *this, delay); }
  // Keeps a callback that has not started from ever running and returns
  // true; false when it has started, was stopped, or was never armed. Never
  // waits for a running callback.
  bool Stop() noexcept { return detail::Stop(*core, *this); }

 private:
  friend void detail::takeInto<Fn>(detail::Link&, detail::Taken&) noexcept;

  detail::Core* core;
  Fn fn;
};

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
  explicit Timer(std::shared_ptr<detail::CallbackTimer> timer) : timer(std::move(timer)) {}

  std::shared_ptr<detail::CallbackTimer> timer;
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
  std::shared_ptr<detail::CallbackTimer> timer;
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
  template <class Fn>
  friend class EmbeddedTimer;
  void run();

  std::shared_ptr<detail::Core> core;
  std::thread thread;
};

template <class Fn>
void detail::takeInto(Link& link, Taken& into) noexcept {
  auto& self = static_cast<EmbeddedTimer<Fn>&>(link);
  ::new (static_cast<void*>(into.storage)) Fn(std::move(self.fn));
  into.finish = [](void* storage, bool run) noexcept {
    Fn* fn = std::launder(static_cast<Fn*>(storage));
    if (run) (*fn)();
    fn->~Fn();
  };
}

template <class Fn>
EmbeddedTimer<Fn>::EmbeddedTimer(Queue& queue, Fn fn) : core(queue.core.get()), fn(std::move(fn)) {
  take = &detail::takeInto<Fn>;
}

}  // namespace tolvane::timer
