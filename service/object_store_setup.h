// The object store as serve opens it from the settings: the client, one
// check of the bucket, the lifecycle rule, the store. Runs once, on the
// main thread, before the listeners.
#pragma once

#include <memory>
#include <string>

#include "internal/s3/client.h"
#include "service/settings.h"
#include "service/store.h"

namespace tolvane {

struct OpenedObjectStore {
  std::unique_ptr<s3::Client> client;
  std::unique_ptr<Store> store;
};

// A store that does not answer within 10 seconds, a bucket that is not
// there or credentials it refuses: one ERROR record "object store
// unusable" with "error", and exit 1. A lifecycle rule that cannot be set:
// one WARN record, and the service goes on. observer outlives the store.
OpenedObjectStore OpenObjectStore(const Settings& settings, const std::string& spoolDir, s3::Observer* observer);

}  // namespace tolvane
