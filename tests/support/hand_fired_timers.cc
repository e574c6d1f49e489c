#include "tests/support/hand_fired_timers.h"

#include <utility>

namespace tolvane::testing {

struct HandFiredTimers::state {
  StoreExpiry expiry;
  bool pending = false;  // guarded by the owner's mu
};

class HandFiredTimers::timer : public StoreTimer {
 public:
  timer(HandFiredTimers& owner, std::shared_ptr<state> s) : owner(owner), s(std::move(s)) {}
  void Start(std::chrono::nanoseconds) noexcept override {
    std::lock_guard lock(owner.mu);
    s->pending = true;
  }
  bool Stop() noexcept override {
    std::lock_guard lock(owner.mu);
    return std::exchange(s->pending, false);
  }

 private:
  HandFiredTimers& owner;
  std::shared_ptr<state> s;
};

std::unique_ptr<StoreTimer> HandFiredTimers::NewTimer(StoreExpiry expiry) {
  auto s = std::make_shared<state>(state{std::move(expiry)});
  std::lock_guard lock(mu);
  all.push_back(s);
  return std::make_unique<timer>(*this, s);
}

std::chrono::nanoseconds HandFiredTimers::Now() noexcept {
  std::lock_guard lock(mu);
  return now;
}

void HandFiredTimers::Advance(std::chrono::nanoseconds d) {
  std::lock_guard lock(mu);
  now += d;
}

void HandFiredTimers::StartPending() {
  std::lock_guard lock(mu);
  for (auto& s : all) {
    if (std::exchange(s->pending, false)) started.push_back(s);
  }
}

void HandFiredTimers::RunStarted() {
  std::vector<std::shared_ptr<state>> run;
  {
    std::lock_guard lock(mu);
    run.swap(started);
  }
  for (auto& s : run) s->expiry();
}

void HandFiredTimers::RunPending() {
  StartPending();
  RunStarted();
}

}  // namespace tolvane::testing
