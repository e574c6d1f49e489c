/*
 * Builds the S3 client from the settings, checks the bucket once, makes sure the lifecycle rule is
 * there, then wraps the client in a store. The client is returned beside the store because the
 * store only holds a reference to it.
 */
#include "service/object_store_setup.h"

#include <cstdlib>

#include "internal/log/logger.h"
#include "service/object_store.h"

namespace tolvane {

namespace {

constexpr std::chrono::seconds startupCheckTimeout{10};
constexpr std::chrono::minutes artifactLifetime{15};

}  // namespace

OpenedObjectStore OpenObjectStore(const Settings& settings, const std::string& spoolDir, s3::Observer* observer) {
  s3::Config config;
  config.endpoint = s3::ParseEndpoint(settings.s3Endpoint).value;  // checked with the settings
  config.bucket = settings.s3Bucket;
  config.region = settings.s3Region;
  config.credentials = {settings.s3AccessKeyId, settings.s3SecretAccessKey, settings.s3SessionToken};
  config.observer = observer;
  OpenedObjectStore opened;
  opened.client = std::make_unique<s3::Client>(std::move(config));
  if (Error err = opened.client->CheckBucket(startupCheckTimeout)) {
    log::Error("object store unusable", {log::Err("error", err)});
    // std::exit does not unwind the stack, so nothing made here is destroyed.
    std::exit(1);
  }
  if (Error err = EnsureLifecycleRule(*opened.client, settings.s3Prefix)) {
    log::Warn("object store lifecycle rule not set: expired artifacts stay in the bucket until removed",
              {log::Err("error", err)});
  }
  // Only prefix, spool directory and ttl are set; part sizes and parts in flight keep their
  // defaults of 16 MiB and 4.
  ObjectStoreOptions options;
  options.prefix = settings.s3Prefix;
  options.spoolDir = spoolDir;
  options.ttl = artifactLifetime;
  opened.store = NewObjectStore(*opened.client, options);
  return opened;
}

}  // namespace tolvane
