// The operator's optional settings, read from the environment once at
// start beside TOLVANE_ADDR and TOLVANE_DIR. Unset or empty means off, and
// with all of them off the service behaves as it does without them.
#pragma once

#include <cstdint>
#include <functional>
#include <string>
#include <string_view>

#include "internal/errors/error.h"

namespace tolvane {

struct Settings {
  std::string adminAddr;         // TOLVANE_ADMIN_ADDR, host:port; empty: no admin listener
  int64_t maxArtifactBytes = 0;  // TOLVANE_MAX_ARTIFACT_BYTES; 0: no limit
  int64_t maxStoreBytes = 0;     // TOLVANE_MAX_STORE_BYTES; 0: no limit
  bool keepArtifacts = false;    // TOLVANE_KEEP_ARTIFACTS=1: artifacts outlive a restart
  std::string tokenFile;         // TOLVANE_TOKEN_FILE, a path; empty: no access control
  // TOLVANE_TLS_CERT_FILE and TOLVANE_TLS_KEY_FILE, both or neither: with
  // them the API listener speaks HTTPS only. TOLVANE_TLS_CLIENT_CA_FILE
  // (with them only): clients must present a certificate that chains to it.
  std::string tlsCertFile;
  std::string tlsKeyFile;
  std::string tlsClientCAFile;

  bool Tls() const { return !tlsCertFile.empty(); }

  // The object store, when both TOLVANE_S3_ENDPOINT and TOLVANE_S3_BUCKET
  // are set; otherwise all empty and the local store is used.
  std::string s3Endpoint;  // TOLVANE_S3_ENDPOINT, http:// or https:// with host and port
  std::string s3Bucket;    // TOLVANE_S3_BUCKET
  std::string s3Region;    // TOLVANE_S3_REGION; us-east-1 when unset
  std::string s3Prefix;    // TOLVANE_S3_PREFIX, before every id in a key
  // AWS_ACCESS_KEY_ID, AWS_SECRET_ACCESS_KEY, AWS_SESSION_TOKEN: never
  // logged, never reported.
  std::string s3AccessKeyId, s3SecretAccessKey, s3SessionToken;
  bool objectStore() const { return !s3Endpoint.empty(); }
};

// The first setting whose value is refused, and why.
struct SettingError {
  std::string name;
  Error err;
};

struct SettingsResult {
  Settings value;
  SettingError failure;  // failure.err empty: every value was accepted
};

// How a variable is looked up; nullptr when unset.
using Lookup = std::function<const char*(const char* name)>;

// Reads the settings through lookup (getenv by default), in the order
// TOLVANE_ADMIN_ADDR, TOLVANE_MAX_ARTIFACT_BYTES, TOLVANE_MAX_STORE_BYTES,
// TOLVANE_KEEP_ARTIFACTS, TOLVANE_TOKEN_FILE, then the TLS files (whose
// contents serve checks when it loads them), then the object store's
// (ReadObjectStoreSettings). The token file is only named here; serve reads
// it.
SettingsResult ReadSettings(const Lookup& lookup = nullptr);

// The object store's settings into r, unless r already holds a failure:
// TOLVANE_S3_ENDPOINT and TOLVANE_S3_BUCKET (both or neither), then
// TOLVANE_S3_REGION, TOLVANE_S3_PREFIX and the credentials, which the object
// store needs; TOLVANE_MAX_STORE_BYTES is refused beside it. No error text
// holds a credential.
void ReadObjectStoreSettings(const std::function<std::string_view(const char*)>& get, SettingsResult& r);

// A byte limit: a decimal integer from 1 to 2^63-1, digits only, leading
// zeros allowed. False when value is anything else.
bool ParseByteLimit(std::string_view value, int64_t& out);

}  // namespace tolvane
