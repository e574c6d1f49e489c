// Fibers: a function that parks goes on where it stopped, with its own
// stack, on whichever thread resumes it.
#include "internal/fiber/fiber.h"

#include <cstdint>
#include <memory>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

namespace tolvane::fiber {
namespace {

// The calling thread, found afresh: pthread_self is declared free of side
// effects, so a compiler may reuse a result from before a park.
[[gnu::noinline]] std::thread::id threadNow() {
  asm volatile("" ::: "memory");
  return std::this_thread::get_id();
}

TEST(FiberTest, RunsToItsEndOrParksWithItsReason) {
  struct step {
    bool parks;
    uint32_t reason;
  };
  const std::vector<std::vector<step>> cases = {
      {},
      {{true, 1}},
      {{true, 7}, {true, 9}, {true, 7}},
  };
  for (const auto& steps : cases) {
    struct job {
      const std::vector<step>* steps;
      int reached = 0;
    } j{&steps};
    std::unique_ptr<Fiber> f = Fiber::New(64 * 1024);
    ASSERT_NE(f, nullptr);
    bool done = f->Run(
        [](void* p) {
          auto* j = static_cast<job*>(p);
          for (const step& s : *j->steps) {
            ++j->reached;
            if (s.parks) Park(s.reason);
          }
          ++j->reached;
        },
        &j);
    for (size_t i = 0; i < steps.size(); ++i) {
      ASSERT_FALSE(done) << "step " << i;
      EXPECT_EQ(f->parkedFor(), steps[i].reason);
      EXPECT_EQ(j.reached, static_cast<int>(i) + 1);
      done = f->Resume();
    }
    EXPECT_TRUE(done);
    EXPECT_EQ(j.reached, static_cast<int>(steps.size()) + 1);
  }
}

// Each parked fiber keeps its locals on its own stack while others run,
// and goes on on another thread than the one it parked on.
TEST(FiberTest, ParkedFibersKeepTheirStacksAcrossThreads) {
  constexpr int count = 40;
  struct job {
    int index;
    uint64_t result = 0;
    bool onFiber = false;
    bool stackInside = false;
    std::thread::id before, after;
  };
  std::vector<job> jobs(count);
  std::vector<std::unique_ptr<Fiber>> fibers;
  auto body = [](void* p) {
    auto* j = static_cast<job*>(p);
    volatile uint64_t locals[64];
    for (int i = 0; i < 64; ++i) locals[i] = static_cast<uint64_t>(j->index) * 1000 + i;
    j->onFiber = OnFiber();
    const uintptr_t here = reinterpret_cast<uintptr_t>(&locals[0]);
    j->stackInside = StackLow() != 0 && here > StackLow() && here < StackLow() + 64 * 1024;
    j->before = threadNow();
    Park(1);
    j->after = threadNow();
    uint64_t sum = 0;
    for (int i = 0; i < 64; ++i) sum += locals[i];
    j->result = sum;
  };
  for (int i = 0; i < count; ++i) {
    jobs[i].index = i;
    fibers.push_back(Fiber::New(64 * 1024));
    ASSERT_NE(fibers.back(), nullptr);
    ASSERT_FALSE(fibers.back()->Run(body, &jobs[i]));
  }
  EXPECT_FALSE(OnFiber());
  EXPECT_EQ(StackLow(), 0u);
  // Resumed in reverse order, on two threads of their own.
  auto resume = [&](int parity) {
    for (int i = count - 1; i >= 0; --i) {
      if (i % 2 == parity) {
        EXPECT_TRUE(fibers[i]->Resume());
      }
    }
  };
  std::thread a(resume, 0), b(resume, 1);
  a.join();
  b.join();
  for (int i = 0; i < count; ++i) {
    uint64_t want = 0;
    for (int k = 0; k < 64; ++k) want += static_cast<uint64_t>(i) * 1000 + k;
    EXPECT_EQ(jobs[i].result, want) << "fiber " << i;
    EXPECT_TRUE(jobs[i].onFiber);
    EXPECT_TRUE(jobs[i].stackInside);
    EXPECT_NE(jobs[i].before, jobs[i].after);
  }
}

// A fiber that has finished runs the next function from the top of its
// stack, however deep the last one parked.
TEST(FiberTest, RunsAgainOnceDone) {
  std::unique_ptr<Fiber> f = Fiber::New(64 * 1024);
  ASSERT_NE(f, nullptr);
  int runs = 0;
  for (int round = 0; round < 3; ++round) {
    ASSERT_FALSE(f->Run(
        [](void* p) {
          ++*static_cast<int*>(p);
          Park(2);
          ++*static_cast<int*>(p);
        },
        &runs));
    ASSERT_TRUE(f->Resume());
  }
  EXPECT_EQ(runs, 6);
}

}  // namespace
}  // namespace tolvane::fiber
