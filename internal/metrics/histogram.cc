// Histogram: cells by CPU as for Counter; a bucket is found by a linear
// search over the few bounds.
#include "internal/metrics/histogram.h"

#include <new>

#include "internal/metrics/counter.h"

namespace tolvane::metrics {

namespace {

constexpr size_t cacheLine = 64;
constexpr size_t perLine = cacheLine / sizeof(std::atomic<uint64_t>);

size_t strideFor(size_t buckets) {
  size_t slotsNeeded = buckets + 1;  // the buckets and the sum
  return (slotsNeeded + perLine - 1) / perLine * perLine;
}

}  // namespace

void Histogram::freeAligned::operator()(std::atomic<uint64_t>* p) const noexcept {
  ::operator delete[](static_cast<void*>(p), std::align_val_t(cacheLine));
}

Histogram::Histogram(std::vector<std::chrono::nanoseconds> bounds)
    : bounds_(std::move(bounds)), stride(strideFor(bounds_.size() + 1)) {
  size_t n = stride * CounterCells;
  void* raw = ::operator new[](n * sizeof(std::atomic<uint64_t>), std::align_val_t(cacheLine));
  auto* first = static_cast<std::atomic<uint64_t>*>(raw);
  for (size_t i = 0; i < n; ++i) new (first + i) std::atomic<uint64_t>(0);
  slots.reset(first);
}

void Histogram::Observe(std::chrono::nanoseconds d) noexcept {
  size_t bucket = 0;
  while (bucket < bounds_.size() && d > bounds_[bucket]) ++bucket;
  std::atomic<uint64_t>* cell = cellOf(CellIndex());
  cell[bucket].fetch_add(1, std::memory_order_relaxed);
  uint64_t ns = d.count() > 0 ? static_cast<uint64_t>(d.count()) : 0;
  cell[bounds_.size() + 1].fetch_add(ns, std::memory_order_relaxed);
}

Histogram::Snapshot Histogram::Read() const {
  Snapshot s;
  const size_t buckets = bounds_.size() + 1;
  std::vector<uint64_t> counts(buckets, 0);
  uint64_t sum = 0;
  for (size_t c = 0; c < CounterCells; ++c) {
    const std::atomic<uint64_t>* cell = cellOf(c);
    for (size_t b = 0; b < buckets; ++b) counts[b] += cell[b].load(std::memory_order_relaxed);
    sum += cell[buckets].load(std::memory_order_relaxed);
  }
  s.cumulative.resize(buckets);
  uint64_t running = 0;
  for (size_t b = 0; b < buckets; ++b) s.cumulative[b] = running += counts[b];
  s.count = running;
  s.sum = std::chrono::nanoseconds(static_cast<int64_t>(sum));
  return s;
}

}  // namespace tolvane::metrics
