// A histogram of durations with fixed bucket bounds, observed by many
// threads at once without a lock: like Counter, each CPU's cell of buckets
// and sum lies on cache lines of its own.
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <memory>
#include <vector>

namespace tolvane::metrics {

class Histogram {
 public:
  // bounds: the buckets' upper bounds (inclusive), ascending; a last
  // bucket without a bound takes the rest.
  explicit Histogram(std::vector<std::chrono::nanoseconds> bounds);

  void Observe(std::chrono::nanoseconds d) noexcept;

  struct Snapshot {
    std::vector<uint64_t> cumulative;  // per bound, then the total (the +Inf bucket)
    uint64_t count = 0;                // the total again
    std::chrono::nanoseconds sum{0};
  };
  // Sums the cells. Observations that run meanwhile may be missed by a
  // bucket and seen by a later one; count always equals the last bucket.
  Snapshot Read() const;

  const std::vector<std::chrono::nanoseconds>& bounds() const { return bounds_; }

 private:
  std::atomic<uint64_t>* cellOf(size_t index) const noexcept { return slots.get() + index * stride; }

  const std::vector<std::chrono::nanoseconds> bounds_;  // named apart from its accessor bounds()
  // Per cell: one count per bucket, then the sum in nanoseconds, padded to
  // whole cache lines.
  const size_t stride;
  struct freeAligned {
    void operator()(std::atomic<uint64_t>* p) const noexcept;
  };
  std::unique_ptr<std::atomic<uint64_t>[], freeAligned> slots;
};

}  // namespace tolvane::metrics
