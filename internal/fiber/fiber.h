// A fiber: a function that runs on a stack of its own and can stop part
// way (Park) to let the thread that runs it do other work, then go on later
// on whichever thread resumes it. One thread runs a fiber at a time; the
// code that resumes it decides when (for the HTTP server: once the socket
// it waits for is ready). Code on a fiber must not hold a lock, or keep a
// pointer to a thread-local object, across a call that may park.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>

namespace tolvane::fiber {

class Fiber {
 public:
  // A fiber whose stack reserves stackBytes (only the pages it touches
  // take memory), below which an unmapped page stops an overflow; null
  // when the stack cannot be mapped.
  static std::unique_ptr<Fiber> New(size_t stackBytes);
  // The fiber must not be parked: a parked fiber's frames would never end.
  ~Fiber();
  Fiber(const Fiber&) = delete;
  Fiber& operator=(const Fiber&) = delete;

  // Runs fn(arg) on the fiber's stack until it returns (true) or parks
  // (false). The fiber must not be parked; once Run or Resume has returned
  // true it can run another function.
  bool Run(void (*fn)(void*), void* arg);
  // Goes on with a parked fiber until it returns (true) or parks again.
  bool Resume();
  // What the fiber said it waits for when it last parked.
  uint32_t parkedFor() const { return reason; }

 private:
  Fiber() = default;
  bool switchIn();
  friend struct switching;  // fiber.cc's switches into and out of the fiber
  friend void Park(uint32_t reason);
  friend uintptr_t StackLow();

  void* stack = nullptr;  // the mapping, guard page first
  size_t mapped = 0;
  void* context = nullptr;  // where the fiber goes on
  void* resumer = nullptr;  // where it returns to
  void (*fn)(void*) = nullptr;
  void* arg = nullptr;
  bool finished = true;
  uint32_t reason = 0;
  // What the sanitizers need to follow the switches.
  void* raceFiber = nullptr;
  void* raceResumer = nullptr;
  void* fakeStack = nullptr;
  const void* resumerStack = nullptr;
  size_t resumerStackSize = 0;
};

// True when the caller runs on a fiber, which Park may stop.
bool OnFiber();
// Stops the calling fiber and returns to the code that ran or resumed it,
// which sees reason in parkedFor(); returns once the fiber is resumed. On
// a fiber only.
void Park(uint32_t reason);
// The lowest address of the calling fiber's usable stack; 0 off a fiber.
uintptr_t StackLow();

}  // namespace tolvane::fiber
