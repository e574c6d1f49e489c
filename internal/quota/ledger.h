// A count of bytes held against an optional limit. Reserve either takes
// all the bytes asked for or none, so concurrent holders together never
// pass the limit. Lock-free; safe for concurrent use.
#pragma once

#include <atomic>
#include <cstdint>

namespace tolvane::quota {

class Ledger {
 public:
  // limit 0: no limit; the bytes are still counted.
  explicit Ledger(int64_t limit = 0) : limit(limit) {}

  // Adds n (>= 0) bytes when held + n stays within the limit; false, and
  // nothing added, otherwise. Zero bytes always fit.
  bool Reserve(int64_t n) noexcept;
  // Gives back n bytes that an earlier Reserve took.
  void Release(int64_t n) noexcept;

  int64_t Held() const noexcept { return held.load(std::memory_order_relaxed); }
  // 0 when there is none.
  int64_t Limit() const noexcept { return limit; }

 private:
  const int64_t limit;
  std::atomic<int64_t> held{0};
};

}  // namespace tolvane::quota
