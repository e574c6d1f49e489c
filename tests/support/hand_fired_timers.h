// Store expiry timers that fire only when a test says so, on a clock that
// moves only when the test moves it: a timer thread that has fallen behind,
// or one that never runs by itself. Safe for concurrent use.
#pragma once

#include <chrono>
#include <memory>
#include <mutex>
#include <vector>

#include "service/store_seams.h"

namespace tolvane::testing {

class HandFiredTimers : public StoreTimers {
 public:
  std::unique_ptr<StoreTimer> NewTimer(StoreExpiry expiry) override;
  // Starts at zero and moves only by Advance.
  std::chrono::nanoseconds Now() noexcept override;

  // Moves the clock on by d; no timer fires by it.
  void Advance(std::chrono::nanoseconds d);
  // Every pending callback counts as started from here on: Stop can no
  // longer keep it from running. Run them with RunStarted.
  void StartPending();
  // Runs, on the caller's thread, the callbacks StartPending started.
  void RunStarted();
  // StartPending, then RunStarted: every pending callback runs.
  void RunPending();

 private:
  struct state;
  class timer;

  std::mutex mu;
  std::chrono::nanoseconds now{};                 // guarded by mu
  std::vector<std::shared_ptr<state>> all, started;  // guarded by mu
};

}  // namespace tolvane::testing
