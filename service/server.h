// The service's artifact endpoints (not the HTTP server, which is
// internal/http/server.h): upload and download over the store, with the id
// check, the answers and the one log record of every request. The endpoints
// keep no state of their own and are safe for concurrent use; the id matcher
// is built before main and read-only afterwards.
#pragma once

#include <memory>
#include <string_view>

#include "service/accounting.h"
#include "internal/access/authorizer.h"
#include "internal/api/api.gen.h"
#include "internal/artifactid/artifact_id.h"
#include "service/service_metrics.h"
#include "service/store.h"

namespace tolvane {

// The service's implementation of the two operations, over store, which
// must outlive it.
std::unique_ptr<api::ServerInterface> NewArtifactServer(Store& store);

// What the endpoints enforce and count beyond that; the pointed-to
// objects outlive the server.
struct ArtifactServerOptions {
  UploadLimits limits;               // no limits and no byte count by default
  ServiceMetrics* metrics = nullptr;  // null: nothing counted
  // Who may read and write which ids; null: everyone may do everything,
  // and records name no principal.
  const access::Authorizer* authorizer = nullptr;
};
std::unique_ptr<api::ServerInterface> NewArtifactServer(Store& store, ArtifactServerOptions options);

}  // namespace tolvane
