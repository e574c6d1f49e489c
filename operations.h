// The operator's side of the running service, built once by serve: the
// byte ledger behind the limits, the metrics, and the admin listener when
// one is configured. With no setting set it only counts: every answer and
// record stays as it is without it. Lives until the process ends.
#pragma once

#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "accounting.h"
#include "admin.h"
#include "internal/http/router.h"
#include "internal/http/server.h"
#include "internal/log/logger.h"
#include "internal/quota/ledger.h"
#include "internal/tls/acceptor.h"
#include "server.h"
#include "service_metrics.h"
#include "settings.h"

namespace tolvane {

class Operations {
 public:
  Operations(const Settings& settings, std::string contentDir);
  Operations(const Operations&) = delete;
  Operations& operator=(const Operations&) = delete;

  // What the store tells of its artifacts.
  StoreListener& StoreAccounts() { return accounts; }
  // The limits and counters of the artifact endpoints.
  ArtifactServerOptions ArtifactOptions();
  // What the API listener reports its connections and requests to.
  http::Observer* RequestObserver() { return &metrics; }

  // Opens the admin listener, when one is configured, on a thread of its
  // own; it serves until the process ends. failed receives the error its
  // serving loop ends with (a listening address that cannot be used).
  void StartAdmin(const http::Server& api, std::function<void(Error)> failed);
  // The graceful shutdown has begun: readiness turns to 503.
  void ShutdownBegan() { admin.shuttingDown = true; }

  // The API listener speaks TLS through acceptor, which outlives this:
  // its handshake failures join the metrics.
  void UseTls(const tls::Acceptor& acceptor);

  // The start-up record's attributes for the settings that are set, in
  // order: "admin_addr", "max_artifact_bytes", "max_store_bytes", "tls",
  // "tls_client_auth", "tls_kernel_offload".
  void AppendStartupAttrs(std::vector<log::Attr>& attrs) const;

  ServiceMetrics& Metrics() { return metrics; }

 private:
  const Settings settings;
  quota::Ledger stored;
  ServiceMetrics metrics;
  StoreAccounting accounts;
  AdminState admin;
  http::Router adminRouter;
  std::unique_ptr<http::Server> adminServer;
  const tls::Acceptor* tlsAcceptor = nullptr;
};

}  // namespace tolvane
