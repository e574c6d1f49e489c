// Ledger: one atomic count; the limit is checked and the bytes added in a
// single compare-and-swap, so no two holders can both see the same room.
#include "internal/quota/ledger.h"

namespace tolvane::quota {

bool Ledger::Reserve(int64_t n) noexcept {
  if (n <= 0) return true;
  if (limit == 0) {
    held.fetch_add(n, std::memory_order_relaxed);
    return true;
  }
  int64_t current = held.load(std::memory_order_relaxed);
  do {
    // Written as a subtraction so that a huge n cannot overflow the sum.
    if (n > limit - current) return false;
  } while (!held.compare_exchange_weak(current, current + n, std::memory_order_relaxed));
  return true;
}

void Ledger::Release(int64_t n) noexcept {
  if (n > 0) held.fetch_sub(n, std::memory_order_relaxed);
}

}  // namespace tolvane::quota
