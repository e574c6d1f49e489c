// The service's metrics: what the API listener, the endpoints and the
// store count as they work, and their exposition for the admin listener.
// Counting takes no lock (see internal/metrics); the whole object is safe
// for concurrent use and lives as long as the process.
#pragma once

#include <array>
#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <string_view>

#include "internal/http/observer.h"
#include "internal/metrics/counter.h"
#include "internal/metrics/histogram.h"
#include "internal/quota/ledger.h"
#include "internal/tls/handshake_failures.h"

namespace tolvane {

// The route label of a request: the artifact routes, the API description
// and the API browser as the router chose them, Other for the router's own
// answers.
enum class Route { Upload, Download, OpenAPI, Swagger, Other };
inline constexpr size_t RouteCount = 5;

// The route of a router pattern ("POST /artifact"); Other for an empty or
// unknown one.
Route RouteOf(std::string_view pattern);
std::string_view RouteName(Route route);

class ServiceMetrics : public http::Observer {
 public:
  ServiceMetrics();
  ~ServiceMetrics() override;

  metrics::Gauge artifacts;          // live artifacts
  metrics::Gauge uploadsInProgress;  // uploads receiving their body
  metrics::Gauge connections;        // open connections of the API listener
  metrics::Counter receivedBytes;    // artifact body bytes read from clients
  metrics::Counter sentBytes;        // artifact body bytes sent to clients
  metrics::Counter artifactsExpired;
  metrics::Counter refusedTooLarge;
  metrics::Counter refusedStoreFull;
  metrics::Counter refusedDigest;  // a digest header that did not parse or did not match
  // Artifact requests that access control refused, by reason.
  metrics::Counter authMissing;       // no credentials, and anonymous may not
  metrics::Counter authMalformed;     // an Authorization field that is not one Bearer credential
  metrics::Counter authInvalidToken;  // a token no entry holds
  metrics::Counter authForbidden;     // a known principal without the scope

  // The API listener's connections and requests.
  void ConnOpened() noexcept override { connections.Add(); }
  void ConnClosed() noexcept override { connections.Sub(); }
  void RequestDone(const http::Request& r, int status, std::chrono::nanoseconds elapsed) noexcept override;
  void CountRequest(Route route, int status, std::chrono::nanoseconds elapsed) noexcept;

  // The requests counted for route and status so far.
  uint64_t Requests(Route route, int status) const;

  // What the exposition shows beside the counts.
  struct Context {
    std::string_view version;
    const quota::Ledger* stored = nullptr;  // tolvane_stored_bytes, and the store limit when it has one
    int64_t artifactLimit = 0;              // 0: none
    // tolvane_tls_handshake_failures_total, when the API listener speaks TLS.
    const tls::HandshakeFailures* tlsFailures = nullptr;
    // The token file's entries in use; set only with access control on,
    // which alone shows tolvane_tokens and tolvane_auth_refused_total.
    std::function<int64_t()> tokenEntries;
  };
  // Appends every family in the text format, process metrics included.
  void Write(std::string& out, const Context& context) const;

 private:
  // Status codes 100 to 999, each route's counters made on first use.
  static constexpr int firstStatus = 100, statusCount = 900;
  struct routeCounts {
    std::array<std::atomic<metrics::Counter*>, statusCount> byStatus{};
    metrics::Histogram durations;
    routeCounts();
  };
  std::array<std::unique_ptr<routeCounts>, RouteCount> routes;
};

}  // namespace tolvane
