// The timer queue: pending timers in a list ordered by deadline (ties in
// arming order), run by one thread that never holds the queue's mutex while
// a callback runs, so a callback may arm or stop timers and Stop never waits
// for it.
#include "internal/timer/timer.h"

#include <malloc.h>

#include <cstdint>

#include "internal/sync/mutex.h"

namespace tolvane::timer {

namespace detail {

struct Core {
  Core() { head.prev = head.next = &head; }

  sync::Mutex mu;
  sync::CondVar changed;
  // The list's ends: head.next is the earliest deadline, head.prev the
  // latest. Guarded by mu, as are the links of every pending timer.
  Link head GUARDED_BY(mu);
  bool closed GUARDED_BY(mu) = false;
};

// A timer of the allocating interface (AfterFunc, Prepare), shared by its
// handles and, while pending, by the queue through self.
struct CallbackTimer : Link {
  std::shared_ptr<Core> core;  // kept so that Stop works after the queue is gone
  std::function<void()> fn;
  std::shared_ptr<CallbackTimer> self;  // set while pending
};

namespace {

using Clock = std::chrono::steady_clock;

bool empty(Core& core) REQUIRES(core.mu) { return core.head.next == &core.head; }

// Places link among the pending timers, after every one due no later, and
// reports whether it is the earliest now.
bool insert(Core& core, Link& link, Clock::time_point deadline) REQUIRES(core.mu) {
  link.deadline = deadline;
  Link* before = core.head.prev;
  while (before != &core.head && before->deadline > deadline) before = before->prev;
  link.prev = before;
  link.next = before->next;
  before->next->prev = &link;
  before->next = &link;
  return before == &core.head;
}

void unlink(Link& link) {
  link.prev->next = link.next;
  link.next->prev = link.prev;
  link.prev = link.next = nullptr;
}

bool armable(Core& core, Link& link) REQUIRES(core.mu) {
  return link.deadline == Clock::time_point::min() && !core.closed;
}

// What a CallbackTimer hands the queue's thread: the callback, and the
// queue's reference, dropped once it has run.
struct takenCallback {
  std::function<void()> fn;
  std::shared_ptr<CallbackTimer> self;
};

void takeCallback(Link& link, Taken& into) noexcept {
  auto& timer = static_cast<CallbackTimer&>(link);
  static_assert(sizeof(takenCallback) <= Taken::Capacity);
  ::new (static_cast<void*>(into.storage)) takenCallback{std::move(timer.fn), std::move(timer.self)};
  into.finish = [](void* storage, bool run) noexcept {
    auto* taken = std::launder(static_cast<takenCallback*>(storage));
    if (run) taken->fn();
    taken->~takenCallback();
  };
}

}  // namespace

void Arm(Core& core, Link& link, std::chrono::nanoseconds delay) noexcept {
  const auto deadline = Clock::now() + delay;
  bool first;
  {
    sync::MutexLock lock(core.mu);
    if (!armable(core, link)) return;
    first = insert(core, link, deadline);
  }
  // Only a new earliest deadline shortens the thread's wait.
  if (first) core.changed.NotifyOne();
}

bool Stop(Core& core, Link& link) noexcept {
  sync::MutexLock lock(core.mu);
  // The queue's thread unlinks a timer before running it, so one still
  // linked has not started.
  if (link.next == nullptr) return false;
  unlink(link);
  return true;
}

}  // namespace detail

bool Timer::Stop() const {
  if (!timer) return false;
  // Declared before the lock: the callback's captures die outside it.
  std::function<void()> fn;
  std::shared_ptr<detail::CallbackTimer> queueReference;
  sync::MutexLock lock(timer->core->mu);
  if (timer->next == nullptr) return false;
  detail::unlink(*timer);
  fn = std::move(timer->fn);
  queueReference = std::move(timer->self);
  return true;
}

Queue::Queue() : core(std::make_shared<detail::Core>()), thread([this] { run(); }) {}

Queue::~Queue() {
  {
    sync::MutexLock lock(core->mu);
    core->closed = true;
  }
  core->changed.NotifyAll();
  thread.join();
  // Dropped one at a time outside the lock: a callback's captures may have
  // destructors of their own.
  for (;;) {
    detail::Taken taken;
    {
      sync::MutexLock lock(core->mu);
      if (detail::empty(*core)) break;
      detail::Link& first = *core->head.next;
      detail::unlink(first);
      first.take(first, taken);
    }
    taken.finish(taken.storage, false);
  }
}

PreparedTimer::PreparedTimer() = default;
PreparedTimer::~PreparedTimer() = default;
PreparedTimer::PreparedTimer(PreparedTimer&&) noexcept = default;
PreparedTimer& PreparedTimer::operator=(PreparedTimer&&) noexcept = default;

PreparedTimer Queue::Prepare(std::function<void()> fn) {
  auto made = std::make_shared<detail::CallbackTimer>();
  made->take = &detail::takeCallback;
  made->core = core;
  made->fn = std::move(fn);
  PreparedTimer prepared;
  prepared.timer = std::move(made);
  return prepared;
}

Timer PreparedTimer::Arm(std::chrono::nanoseconds delay) noexcept {
  if (!timer) return Timer();
  detail::Core& core = *timer->core;
  const auto deadline = detail::Clock::now() + delay;
  bool first;
  {
    sync::MutexLock lock(core.mu);
    // A closed queue never runs it; neither does a second Arm.
    if (!detail::armable(core, *timer)) return Timer(timer);
    timer->self = timer;
    first = detail::insert(core, *timer, deadline);
  }
  if (first) core.changed.NotifyOne();
  return Timer(timer);
}

Timer Queue::AfterFunc(std::chrono::nanoseconds delay, std::function<void()> fn) {
  return Prepare(std::move(fn)).Arm(delay);
}

namespace {

// Callbacks free what their timers kept alive, and the allocator keeps freed
// memory for reuse; after a wave of them it is handed back to the system.
constexpr uint64_t trimAfterCallbacks = 1024;
// A wave has ended when nothing is due for this long.
constexpr auto waveGap = std::chrono::seconds(1);

}  // namespace

void Queue::run() {
  detail::Core& c = *core;
  sync::MutexLock lock(c.mu);
  uint64_t ranSinceTrim = 0;
  while (!c.closed) {
    const auto now = detail::Clock::now();
    const bool quiet = detail::empty(c) || c.head.next->deadline > now + waveGap;
    if (quiet && ranSinceTrim >= trimAfterCallbacks) {
      ranSinceTrim = 0;
      lock.Unlock();
      malloc_trim(0);
      lock.Lock();
      continue;
    }
    if (detail::empty(c)) {
      c.changed.Wait(c.mu);
      continue;
    }
    detail::Link& first = *c.head.next;
    // A copy: the wait releases mu, and a Stop may unlink the timer meanwhile.
    const auto deadline = first.deadline;
    if (deadline > now) {
      c.changed.WaitUntil(c.mu, deadline);
      continue;
    }
    detail::unlink(first);
    detail::Taken taken;
    first.take(first, taken);
    lock.Unlock();
    // The callback's captures die before the lock is taken again.
    taken.finish(taken.storage, true);
    ++ranSinceTrim;
    lock.Lock();
  }
}

}  // namespace tolvane::timer
