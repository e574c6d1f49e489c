// ServiceMetrics: the families and their exposition. A request's counter
// for its route and status is made the first time that pair is seen and
// published with one compare-and-swap, so counting never takes a lock.
#include "service/service_metrics.h"

#include <new>
#include <string>
#include <vector>

#include "internal/metrics/exposition.h"
#include "internal/metrics/process.h"

namespace tolvane {

namespace {

using std::chrono::milliseconds;
using std::chrono::nanoseconds;
using std::chrono::seconds;

// From 1 ms, a fast download, to 300 s, a large upload over a slow link.
std::vector<nanoseconds> durationBounds() {
  // Seventeen bounds in ascending order; each route's histogram is built from its own fresh copy
  // of this list.
  return {milliseconds(1),   milliseconds(2),   milliseconds(5),  milliseconds(10), milliseconds(25),
          milliseconds(50),  milliseconds(100), milliseconds(250), milliseconds(500), seconds(1),
          milliseconds(2500), seconds(5),       seconds(10),      seconds(30),      seconds(60),
          seconds(120),      seconds(300)};
}

struct routePattern {
  std::string_view pattern;
  Route route;
};
// Matched against the router's pattern by exact text equality, so a pattern that differs in any
// character falls to Route::Other.
constexpr routePattern routePatterns[] = {
    {"POST /artifact", Route::Upload},
    {"GET /artifact", Route::Download},
    {"GET /openapi.yaml", Route::OpenAPI},
    {"GET /swagger/", Route::Swagger},
};

// Indexed by the numeric value of Route, so the order must follow the enum: Upload is 0, Download
// 1, OpenAPI 2, Swagger 3, Other 4.
constexpr std::string_view routeNames[RouteCount] = {"upload", "download", "openapi", "swagger", "other"};

}  // namespace

// A linear scan over the four known patterns; an empty or unlisted pattern matches none and gets
// Other.
Route RouteOf(std::string_view pattern) {
  for (const routePattern& p : routePatterns) {
    if (p.pattern == pattern) return p.route;
  }
  return Route::Other;
}

// No bounds check: route must be one of the five enumerators, or the read leaves the array.
std::string_view RouteName(Route route) { return routeNames[static_cast<size_t>(route)]; }

// The byStatus slots start as null pointers, since the array is value-initialised; counters appear
// only as statuses are seen.
ServiceMetrics::routeCounts::routeCounts() : durations(durationBounds()) {}

// Every route's counts are allocated here, so routes[r] is never null in CountRequest, Requests or
// Write.
ServiceMetrics::ServiceMetrics() {
  for (auto& r : routes) r = std::make_unique<routeCounts>();
}

// Frees the counters published through the slots; a slot never used holds null, which delete
// ignores. The routeCounts themselves go with their unique_ptr.
ServiceMetrics::~ServiceMetrics() {
  for (auto& r : routes) {
    for (auto& c : r->byStatus) delete c.load();
  }
}

void ServiceMetrics::RequestDone(const http::Request& r, int status, nanoseconds elapsed) noexcept {
  CountRequest(RouteOf(r.pattern), status, elapsed);
}

void ServiceMetrics::CountRequest(Route route, int status, nanoseconds elapsed) noexcept {
  // Statuses outside 100 to 999 are neither counted nor timed. A 404 uses slot 404 - 100 = 304.
  if (status < firstStatus || status >= firstStatus + statusCount) return;
  routeCounts& rc = *routes[static_cast<size_t>(route)];
  std::atomic<metrics::Counter*>& slot = rc.byStatus[static_cast<size_t>(status - firstStatus)];
  // Acquire pairs with the acq_rel exchange below, so a counter published by another thread is
  // seen fully constructed.
  metrics::Counter* c = slot.load(std::memory_order_acquire);
  if (c == nullptr) {
    // Once per route and status for the life of the process. Out of
    // memory, the request goes uncounted rather than failing.
    auto* fresh = new (std::nothrow) metrics::Counter();
    // The duration goes unobserved too, since the return comes before Observe.
    if (fresh == nullptr) return;
    // On failure compare_exchange_strong writes the slot's current value into c, which is why c
    // holds the winning thread's counter in the else branch.
    if (slot.compare_exchange_strong(c, fresh, std::memory_order_acq_rel)) {
      c = fresh;
    } else {
      delete fresh;  // another thread was first; c is its counter
    }
  }
  c->Add();
  rc.durations.Observe(elapsed);
}

// A route and status never seen reads 0 without a counter being made.
uint64_t ServiceMetrics::Requests(Route route, int status) const {
  if (status < firstStatus || status >= firstStatus + statusCount) return 0;
  const metrics::Counter* c =
      routes[static_cast<size_t>(route)]->byStatus[static_cast<size_t>(status - firstStatus)].load(
          std::memory_order_acquire);
  return c ? c->Value() : 0;
}

void ServiceMetrics::Write(std::string& out, const Context& context) const {
  metrics::Exposition e(out);
  // Writes a family header with a single unlabelled sample; counter below does the same for
  // counters.
  auto gauge = [&](std::string_view name, std::string_view help, int64_t value) {
    e.Family(name, "gauge", help);
    e.Sample(name, {}, value);
  };
  auto counter = [&](std::string_view name, std::string_view help, uint64_t value) {
    e.Family(name, "counter", help);
    e.Sample(name, {}, value);
  };

  e.Family("tolvane_build_info", "gauge", "Always 1, with the version of the running build.");
  e.Sample("tolvane_build_info", {{"version", context.version}}, int64_t{1});
  gauge("tolvane_artifacts", "Live artifacts.", artifacts.Value());
  gauge("tolvane_stored_bytes",
        "Bytes counted against the store limit: stored artifacts and the bytes uploads in progress hold.",
        context.stored ? context.stored->Held() : 0);
  // The limit family appears only with a ledger whose limit is positive; a limit of 0 means none.
  if (context.stored && context.stored->Limit() > 0) {
    gauge("tolvane_store_limit_bytes", "The most bytes the content directory holds at once.",
          context.stored->Limit());
  }
  if (context.artifactLimit > 0) {
    gauge("tolvane_artifact_limit_bytes", "The largest upload accepted, in bytes.", context.artifactLimit);
  }
  gauge("tolvane_uploads_in_progress", "Uploads receiving their body.", uploadsInProgress.Value());
  gauge("tolvane_http_connections", "Open connections of the API listener.", connections.Value());

  e.Family("tolvane_http_requests_total", "counter", "API requests answered, by route and status code.");
  // Only route and status pairs that have been counted at least once get a sample; a status never
  // answered leaves no line.
  for (size_t r = 0; r < RouteCount; ++r) {
    const std::string_view route = routeNames[r];
    for (int i = 0; i < statusCount; ++i) {
      const metrics::Counter* c = routes[r]->byStatus[static_cast<size_t>(i)].load(std::memory_order_acquire);
      if (c == nullptr) continue;
      const std::string code = std::to_string(firstStatus + i);
      e.Sample("tolvane_http_requests_total", {{"route", route}, {"code", code}}, c->Value());
    }
  }
  e.Family("tolvane_http_request_duration_seconds", "histogram",
           "Time from the end of the request head to the last byte of the answer, by route.");
  // All five routes get a histogram, even one that has served no request.
  for (size_t r = 0; r < RouteCount; ++r) {
    e.Histogram("tolvane_http_request_duration_seconds", {{"route", routeNames[r]}}, routes[r]->durations);
  }

  counter("tolvane_received_bytes_total", "Artifact body bytes read from clients, stored or not.",
          receivedBytes.Value());
  counter("tolvane_sent_bytes_total", "Artifact body bytes sent to clients.", sentBytes.Value());
  counter("tolvane_artifacts_expired_total", "Artifacts removed by expiry.", artifactsExpired.Value());
  // All three reasons are written on every call, zero counts included.
  e.Family("tolvane_uploads_refused_total", "counter", "Uploads refused by a limit or a digest, by reason.");
  e.Sample("tolvane_uploads_refused_total", {{"reason", "too_large"}}, refusedTooLarge.Value());
  e.Sample("tolvane_uploads_refused_total", {{"reason", "store_full"}}, refusedStoreFull.Value());
  e.Sample("tolvane_uploads_refused_total", {{"reason", "digest"}}, refusedDigest.Value());
  // One sample per failure reason, from 0 up to HandshakeFailureCount, present only when the API
  // listener has a TLS acceptor in the context.
  if (context.tlsFailures) {
    e.Family("tolvane_tls_handshake_failures_total", "counter",
             "Connections of the API listener closed before their TLS handshake finished, by reason.");
    for (size_t i = 0; i < tls::HandshakeFailureCount; ++i) {
      const auto reason = static_cast<tls::HandshakeFailure>(i);
      e.Sample("tolvane_tls_handshake_failures_total", {{"reason", tls::HandshakeFailureName(reason)}},
               context.tlsFailures->Value(reason));
    }
  }
  // An empty std::function tests false, so without access control neither the refusal counters nor
  // the token gauge appear.
  if (context.tokenEntries) {
    e.Family("tolvane_auth_refused_total", "counter", "Artifact requests refused by access control, by reason.");
    e.Sample("tolvane_auth_refused_total", {{"reason", "missing"}}, authMissing.Value());
    e.Sample("tolvane_auth_refused_total", {{"reason", "malformed"}}, authMalformed.Value());
    e.Sample("tolvane_auth_refused_total", {{"reason", "invalid_token"}}, authInvalidToken.Value());
    e.Sample("tolvane_auth_refused_total", {{"reason", "forbidden"}}, authForbidden.Value());
    gauge("tolvane_tokens", "Entries of the token file in use, anonymous included.", context.tokenEntries());
  }

  // Process metrics come last, after the service's own families.
  metrics::WriteProcessMetrics(e);
}

}  // namespace tolvane
