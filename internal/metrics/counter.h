// Counters and gauges that many threads change at once without a lock.
// A Counter spreads its count over cells, one cache line each, picked by
// the CPU the thread runs on, so that threads on different CPUs rarely
// write the same line; reading sums the cells. A Gauge is one relaxed
// atomic: it changes at most once per connection or upload.
#pragma once

#include <atomic>
#include <cstddef>
#include <cstdint>

namespace tolvane::metrics {

// How many cells a Counter has; CPUs beyond it share cells.
inline constexpr size_t CounterCells = 16;

// The cell of the calling thread's CPU, below CounterCells.
size_t CellIndex() noexcept;

class Counter {
 public:
  void Add(uint64_t n = 1) noexcept { cells[CellIndex()].value.fetch_add(n, std::memory_order_relaxed); }
  // The sum of all cells: every Add that returned before the call, and
  // maybe some that run during it.
  uint64_t Value() const noexcept;

 private:
  struct alignas(64) cell {
    std::atomic<uint64_t> value{0};
  };
  cell cells[CounterCells];
};

class Gauge {
 public:
  void Add(int64_t n = 1) noexcept { value.fetch_add(n, std::memory_order_relaxed); }
  void Sub(int64_t n = 1) noexcept { value.fetch_sub(n, std::memory_order_relaxed); }
  int64_t Value() const noexcept { return value.load(std::memory_order_relaxed); }

 private:
  std::atomic<int64_t> value{0};
};

}  // namespace tolvane::metrics
