// The admin listener's routes: liveness and readiness probes and the
// metrics. They write no log record, and the admin listener's requests are
// not counted in the metrics.
#pragma once

#include <atomic>
#include <functional>
#include <string>

#include "internal/http/router.h"
#include "service/service_metrics.h"

namespace tolvane {

struct AdminState {
  // True while the API listener accepts connections.
  std::function<bool()> apiAccepting;
  // Must stay writable for the instance to be ready.
  std::string contentDir;
  const ServiceMetrics* metrics = nullptr;
  ServiceMetrics::Context context;
  // With the object store: whether it answers now, which readiness needs.
  // Empty without it.
  std::function<bool()> storeReachable;
  // Appends the object store's families to the metrics; empty without it.
  std::function<void(std::string&)> storeMetrics;
  // Set when the graceful shutdown begins; from then on the instance is
  // not ready.
  std::atomic<bool> shuttingDown{false};
};

// Registers GET /livez, /readyz and /metrics on router over state, which
// outlives the router.
void RegisterAdminRoutes(http::Router& router, AdminState& state);

// Why the instance is not ready ("shutting down", ...); empty when it is.
std::string NotReadyReason(const AdminState& state);

}  // namespace tolvane
