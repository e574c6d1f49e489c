/*
 * The handler stores the first SIGINT or SIGTERM in a lock-free atomic, and Interrupted reads it.
 */
#include "internal/client/interrupt.h"

#include <signal.h>

#include <atomic>

namespace tolvane::client {
namespace {

std::atomic<int> caught{0};
static_assert(std::atomic<int>::is_always_lock_free);

void onSignal(int signo) {
  int none = 0;
  // This succeeds only while caught is 0, so later signals leave the first one recorded.
  caught.compare_exchange_strong(none, signo);
}

}  // namespace

void CatchInterrupts() {
  struct sigaction sa {};
  sa.sa_handler = onSignal;
  sigemptyset(&sa.sa_mask);
  sigaction(SIGINT, &sa, nullptr);
  sigaction(SIGTERM, &sa, nullptr);
}

int Interrupted() { return caught.load(); }

}  // namespace tolvane::client
