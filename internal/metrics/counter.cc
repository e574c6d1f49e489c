// Counter cells by CPU. sched_getcpu reads the CPU number that the kernel
// keeps in the thread's restartable-sequence area: no system call.
#include "internal/metrics/counter.h"

#include <sched.h>

namespace tolvane::metrics {

size_t CellIndex() noexcept {
  int cpu = sched_getcpu();
  return cpu < 0 ? 0 : static_cast<size_t>(cpu) % CounterCells;
}

uint64_t Counter::Value() const noexcept {
  uint64_t sum = 0;
  for (const cell& c : cells) sum += c.value.load(std::memory_order_relaxed);
  return sum;
}

}  // namespace tolvane::metrics
