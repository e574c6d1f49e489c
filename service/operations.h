// The operator's side of the running service, built once by serve: the
// byte ledger behind the limits, the metrics, and the admin listener when
// one is configured. With no setting set it only counts: every answer and
// record stays as it is without it. Lives until the process ends.
#pragma once

#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "service/accounting.h"
#include "service/admin.h"
#include "internal/access/authorizer.h"
#include "internal/access/token_file.h"
#include "internal/http/router.h"
#include "internal/http/server.h"
#include "internal/log/logger.h"
#include "internal/quota/ledger.h"
#include "internal/tls/acceptor.h"
#include "internal/s3/client.h"
#include "service/object_store_metrics.h"
#include "service/server.h"
#include "service/service_metrics.h"
#include "service/settings.h"

namespace tolvane {

class Operations {
 public:
  Operations(const Settings& settings, std::string contentDir);
  Operations(const Operations&) = delete;
  Operations& operator=(const Operations&) = delete;

  // Turns access control on with the entries of the token file, which
  // serve read at start-up. Called before ArtifactOptions.
  void UseTokens(access::TokenTable table);
  // Reads the token file again, by its path. A good file answers the
  // requests that begin after it; a bad one leaves the entries in use as
  // they were. One record either way. Does nothing without access control.
  void ReloadTokens();

  // What the store tells of its artifacts.
  StoreListener& StoreAccounts() { return accounts; }
  // The limits and counters of the artifact endpoints.
  ArtifactServerOptions ArtifactOptions();
  // What the API listener reports its connections and requests to.
  http::Observer* RequestObserver() { return &metrics; }

  // Opens the admin listener, when one is configured or passed (a socket
  // handed over, served instead of binding the address), on a thread of
  // its own; it serves until the process ends. failed receives the error
  // its serving loop ends with (a listening address that cannot be used).
  void StartAdmin(const http::Server& api, std::function<void(Error)> failed, io::File passed = io::File());
  // The graceful shutdown has begun: readiness turns to 503.
  void ShutdownBegan() { admin.shuttingDown = true; }

  // The API listener speaks TLS through acceptor, which outlives this:
  // its handshake failures join the metrics.
  void UseTls(const tls::Acceptor& acceptor);

  // The start-up record's attributes for the settings that are set, in
  // order: "admin_addr", "max_artifact_bytes", "max_store_bytes", "tls",
  // "tls_client_auth", "tls_kernel_offload", then with the object store
  // "s3_endpoint", "s3_bucket" and "s3_prefix" (when set), then "token_file"
  // and "tokens".
  void AppendStartupAttrs(std::vector<log::Attr>& attrs) const;

  ServiceMetrics& Metrics() { return metrics; }

  // What the object store's client reports its requests to.
  s3::Observer* ObjectStoreObserver() { return &objectStoreMetrics; }
  // Readiness asks client, which outlives the operations, whether the
  // bucket answers; the metrics show the object store's requests.
  void WatchObjectStore(s3::Client& client);

 private:
  const Settings settings;
  quota::Ledger stored;
  ServiceMetrics metrics;
  ObjectStoreMetrics objectStoreMetrics;
  StoreAccounting accounts;
  AdminState admin;
  http::Router adminRouter;
  std::unique_ptr<http::Server> adminServer;
  const tls::Acceptor* tlsAcceptor = nullptr;
  std::unique_ptr<access::Authorizer> authorizer;  // null: no access control
};

}  // namespace tolvane
