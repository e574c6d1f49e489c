// The timer queue: pending callbacks ordered by (deadline, arming number),
// run by one thread that never holds the queue's mutex while a callback runs,
// so a callback may arm or stop timers and Stop never waits for it.
#include "internal/timer/timer.h"

#include <malloc.h>

#include <map>

#include "internal/sync/mutex.h"

namespace tolvane::timer {

namespace detail {

using PendingMap = std::map<Key, std::function<void()>>;

struct Core {
  sync::Mutex mu;
  sync::CondVar changed;
  PendingMap pending GUARDED_BY(mu);
  uint64_t nextId GUARDED_BY(mu) = 0;
  bool closed GUARDED_BY(mu) = false;
};

// A node made outside any queue; inserting it into pending allocates nothing.
struct Slot {
  PendingMap::node_type node;
};

}  // namespace detail

bool Timer::Stop() const {
  if (!core) return false;
  sync::MutexLock lock(core->mu);
  // The queue's thread takes a callback out before running it, so a callback
  // still found here has not started.
  return core->pending.erase(key) == 1;
}

Queue::Queue() : core(std::make_shared<detail::Core>()), thread([this] { run(); }) {}

Queue::~Queue() {
  std::map<detail::Key, std::function<void()>> dropped;
  {
    sync::MutexLock lock(core->mu);
    core->closed = true;
    dropped.swap(core->pending);
  }
  core->changed.NotifyAll();
  thread.join();
  // dropped goes out of scope here, outside the lock: a callback's captures
  // may have destructors of their own.
}

PreparedTimer::PreparedTimer() = default;
PreparedTimer::~PreparedTimer() = default;
PreparedTimer::PreparedTimer(PreparedTimer&&) noexcept = default;
PreparedTimer& PreparedTimer::operator=(PreparedTimer&&) noexcept = default;

PreparedTimer Queue::Prepare(std::function<void()> fn) {
  detail::PendingMap staging;
  staging.emplace(detail::Key{}, std::move(fn));
  PreparedTimer prepared;
  prepared.slot = std::make_unique<detail::Slot>(detail::Slot{staging.extract(staging.begin())});
  prepared.core = core;
  return prepared;
}

Timer PreparedTimer::Arm(std::chrono::nanoseconds delay) noexcept {
  if (!slot || slot->node.empty()) return Timer();
  auto deadline = std::chrono::steady_clock::now() + delay;
  detail::Key key;
  bool first;
  {
    sync::MutexLock lock(core->mu);
    key = detail::Key{deadline, core->nextId++};
    // A closed queue never runs it; the node goes with this object, outside the lock.
    if (core->closed) return Timer(core, key);
    slot->node.key() = key;
    auto placed = core->pending.insert(std::move(slot->node)).position;
    first = placed == core->pending.begin();
  }
  // Only a new earliest deadline shortens the thread's wait.
  if (first) core->changed.NotifyOne();
  return Timer(core, key);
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
  sync::MutexLock lock(core->mu);
  uint64_t ranSinceTrim = 0;
  while (!core->closed) {
    const auto now = std::chrono::steady_clock::now();
    const bool quiet = core->pending.empty() || core->pending.begin()->first.first > now + waveGap;
    if (quiet && ranSinceTrim >= trimAfterCallbacks) {
      ranSinceTrim = 0;
      lock.Unlock();
      malloc_trim(0);
      lock.Lock();
      continue;
    }
    if (core->pending.empty()) {
      core->changed.Wait(core->mu);
      continue;
    }
    auto it = core->pending.begin();
    // A copy: the wait releases mu, and a Stop may erase the node meanwhile.
    const auto deadline = it->first.first;
    if (deadline > now) {
      core->changed.WaitUntil(core->mu, deadline);
      continue;
    }
    std::function<void()> fn = std::move(it->second);
    core->pending.erase(it);
    lock.Unlock();
    fn();
    fn = nullptr;  // captures die before the lock is taken again
    ++ranSinceTrim;
    lock.Lock();
  }
}

}  // namespace tolvane::timer
