// The object store: artifacts kept in one bucket of an S3-compatible store
// under the key prefix + id, shared by every instance that uses the bucket.
// An upload streams into a temporary file in the content directory (its
// digest taken on the way) and goes to the bucket from there, in parts
// while it is still arriving when it is large; a download streams the
// object. Expiry is judged by the store's own clock: an object is served
// while less than ttl lies between its Last-Modified and the Date of the
// store's answer, so no instance's clock or timer decides it. Safe for
// concurrent use.
#pragma once

#include <chrono>
#include <cstdint>
#include <memory>
#include <string>

#include "internal/errors/error.h"
#include "internal/s3/client.h"
#include "service/store.h"

namespace tolvane {

struct ObjectStoreOptions {
  std::string prefix;     // put before every id to make its key
  std::string spoolDir;   // where uploads wait for the bucket; exists
  std::chrono::seconds ttl{900};
  // A body up to this size goes in one PUT, a larger one in parts of
  // partSize, up to partsInFlight at once.
  int64_t singlePutMax = 16 << 20;
  int64_t partSize = 16 << 20;
  int partsInFlight = 4;
};

// A store over client's bucket; client outlives it.
std::unique_ptr<Store> NewObjectStore(s3::Client& client, ObjectStoreOptions options);

// The lifecycle rule the bucket needs so that expired objects, and parts
// of uploads that never completed, leave it by themselves: both after one
// day, for keys under prefix.
std::string LifecycleRuleXml(const std::string& prefix);

// Finds the rule in the bucket's lifecycle configuration or adds it, keeping
// any other rule there. An error when the store refused (credentials that
// may not set it) or did not answer.
Error EnsureLifecycleRule(s3::Client& client, const std::string& prefix);

}  // namespace tolvane
