// What the object store's requests count: tolvane_object_store_requests_total
// by operation and answer, and tolvane_object_store_request_duration_seconds
// by operation. Safe for concurrent use; lives as long as the process.
#pragma once

#include <array>
#include <chrono>
#include <map>
#include <memory>
#include <string>
#include <string_view>

#include "internal/metrics/counter.h"
#include "internal/metrics/histogram.h"
#include "internal/s3/client.h"
#include "internal/sync/mutex.h"

namespace tolvane {

class ObjectStoreMetrics : public s3::Observer {
 public:
  ObjectStoreMetrics();
  ~ObjectStoreMetrics() override;

  void RequestDone(std::string_view op, int status, std::chrono::nanoseconds took) noexcept override;
  // The requests counted for op with this answer ("200", "error" when none came).
  uint64_t Requests(std::string_view op, std::string_view code) const;
  // Appends both families in the text format.
  void Write(std::string& out) const;

 private:
  struct opCounts;
  opCounts* countsOf(std::string_view op) const;
  std::array<std::unique_ptr<opCounts>, 12> ops;
};

}  // namespace tolvane
