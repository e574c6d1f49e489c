// Fiber: a mapped stack and Boost.Context's switch, told to the address
// and thread sanitizers so that they follow a stack that moves between
// threads.
#include "internal/fiber/fiber.h"

#include <sys/mman.h>
#include <unistd.h>

#include <boost/context/detail/fcontext.hpp>

#if defined(__SANITIZE_ADDRESS__)
#define TOLVANE_FIBER_ASAN 1
#elif defined(__has_feature)
#if __has_feature(address_sanitizer)
#define TOLVANE_FIBER_ASAN 1
#endif
#endif
#if defined(__SANITIZE_THREAD__)
#define TOLVANE_FIBER_TSAN 1
#elif defined(__has_feature)
#if __has_feature(thread_sanitizer)
#define TOLVANE_FIBER_TSAN 1
#endif
#endif

#if defined(TOLVANE_FIBER_ASAN)
#include <sanitizer/common_interface_defs.h>
#endif
#if defined(TOLVANE_FIBER_TSAN)
#include <sanitizer/tsan_interface.h>
#endif

namespace tolvane::fiber {

namespace ctx = boost::context::detail;

namespace {

// The fiber this thread runs now; null on the thread's own stack. Read
// only in functions that do not switch, so that no compiler keeps the
// address of one thread's copy across a switch to another thread.
thread_local Fiber* current = nullptr;

size_t pageSize() { return static_cast<size_t>(::sysconf(_SC_PAGESIZE)); }

}  // namespace

std::unique_ptr<Fiber> Fiber::New(size_t stackBytes) {
  const size_t page = pageSize();
  const size_t usable = (stackBytes + page - 1) / page * page;
  void* p = ::mmap(nullptr, usable + page, PROT_READ | PROT_WRITE,
                   MAP_PRIVATE | MAP_ANONYMOUS | MAP_NORESERVE | MAP_STACK, -1, 0);
  if (p == MAP_FAILED) return nullptr;
  if (::mprotect(p, page, PROT_NONE) != 0) {
    ::munmap(p, usable + page);
    return nullptr;
  }
  std::unique_ptr<Fiber> f(new Fiber());
  f->stack = p;
  f->mapped = usable + page;
#if defined(TOLVANE_FIBER_TSAN)
  f->raceFiber = __tsan_create_fiber(0);
#endif
  return f;
}

Fiber::~Fiber() {
#if defined(TOLVANE_FIBER_TSAN)
  if (raceFiber) __tsan_destroy_fiber(raceFiber);
#endif
  if (stack) ::munmap(stack, mapped);
}

// The first frame on a fiber's stack and its way back for good.
struct switching {
  static void entry(ctx::transfer_t t) {
    Fiber* f = static_cast<Fiber*>(t.data);
    f->resumer = t.fctx;
#if defined(TOLVANE_FIBER_ASAN)
    __sanitizer_finish_switch_fiber(nullptr, &f->resumerStack, &f->resumerStackSize);
#endif
    f->fn(f->arg);
    f->finished = true;
    // This run's frames end here: the next Run starts afresh at the top.
#if defined(TOLVANE_FIBER_ASAN)
    __sanitizer_start_switch_fiber(nullptr, f->resumerStack, f->resumerStackSize);
#endif
#if defined(TOLVANE_FIBER_TSAN)
    __tsan_switch_to_fiber(f->raceResumer, 0);
#endif
    ctx::jump_fcontext(f->resumer, nullptr);
    __builtin_unreachable();
  }
};

bool Fiber::Run(void (*f)(void*), void* a) {
  fn = f;
  arg = a;
  finished = false;
  reason = 0;
  context = ctx::make_fcontext(static_cast<char*>(stack) + mapped, mapped - pageSize(), &switching::entry);
  return switchIn();
}

bool Fiber::Resume() { return switchIn(); }

// Runs on the resuming thread's own stack, which it never leaves: current
// and the locals here belong to that thread before and after the switch.
[[gnu::noinline]] bool Fiber::switchIn() {
  Fiber* outer = current;
  current = this;
#if defined(TOLVANE_FIBER_ASAN)
  void* fake = nullptr;
  __sanitizer_start_switch_fiber(&fake, static_cast<char*>(stack) + pageSize(), mapped - pageSize());
#endif
#if defined(TOLVANE_FIBER_TSAN)
  raceResumer = __tsan_get_current_fiber();
  __tsan_switch_to_fiber(raceFiber, 0);
#endif
  ctx::transfer_t t = ctx::jump_fcontext(context, this);
#if defined(TOLVANE_FIBER_ASAN)
  __sanitizer_finish_switch_fiber(fake, nullptr, nullptr);
#endif
  context = t.fctx;
  current = outer;
  return finished;
}

// Reads current once, before the switch: after it this code may run on
// another thread, whose current is not this one's.
[[gnu::noinline]] void Park(uint32_t reason) {
  Fiber* f = current;
  f->reason = reason;
#if defined(TOLVANE_FIBER_ASAN)
  __sanitizer_start_switch_fiber(&f->fakeStack, f->resumerStack, f->resumerStackSize);
#endif
#if defined(TOLVANE_FIBER_TSAN)
  __tsan_switch_to_fiber(f->raceResumer, 0);
#endif
  ctx::transfer_t t = ctx::jump_fcontext(f->resumer, nullptr);
  f = static_cast<Fiber*>(t.data);
  f->resumer = t.fctx;
#if defined(TOLVANE_FIBER_ASAN)
  __sanitizer_finish_switch_fiber(f->fakeStack, &f->resumerStack, &f->resumerStackSize);
#endif
}

[[gnu::noinline]] bool OnFiber() { return current != nullptr; }

[[gnu::noinline]] uintptr_t StackLow() {
  Fiber* f = current;
  return f ? reinterpret_cast<uintptr_t>(f->stack) + pageSize() : 0;
}

}  // namespace tolvane::fiber
