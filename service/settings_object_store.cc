// The object store's settings: plain parsing, no side effects.
#include <string>

#include "internal/s3/endpoint.h"
#include "service/settings.h"

namespace tolvane {

namespace {

constexpr size_t maxPrefixBytes = 512;  // with a 128-byte id, well inside a key's 1024

// A byte outside ASCII matches none of the ranges and is refused.
bool bucketChar(char c) {
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '.' || c == '-' ||
         c == '_';
}

// The bucket's set without ".".
bool regionChar(char c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-' || c == '_'; }

}  // namespace

void ReadObjectStoreSettings(const std::function<std::string_view(const char*)>& get, SettingsResult& r) {
  // The first failure wins: r is left untouched.
  if (r.failure.err) return;
  // Records the refusal; callers write return fail(...) so that checking stops at the first one.
  auto fail = [&](const char* name, std::string why) { r.failure = {name, NewError(std::move(why))}; };
  const std::string_view endpoint = get("TOLVANE_S3_ENDPOINT"), bucket = get("TOLVANE_S3_BUCKET");
  const std::string_view region = get("TOLVANE_S3_REGION"), prefix = get("TOLVANE_S3_PREFIX");
  // With neither set, the object store is off, and a region or prefix alone is refused, the region
  // first when both are given.
  if (endpoint.empty() && bucket.empty()) {
    if (!region.empty()) fail("TOLVANE_S3_REGION", "needs TOLVANE_S3_ENDPOINT and TOLVANE_S3_BUCKET");
    else if (!prefix.empty()) fail("TOLVANE_S3_PREFIX", "needs TOLVANE_S3_ENDPOINT and TOLVANE_S3_BUCKET");
    return;
  }
  if (endpoint.empty()) return fail("TOLVANE_S3_ENDPOINT", "required with TOLVANE_S3_BUCKET");
  // The parsed endpoint is used only as a check; the raw text is what gets stored. A bad endpoint
  // is reported even when the bucket is missing.
  if (Result<s3::Endpoint> parsed = s3::ParseEndpoint(endpoint); parsed.err) {
    return fail("TOLVANE_S3_ENDPOINT", parsed.err.Text());
  }
  if (bucket.empty()) return fail("TOLVANE_S3_BUCKET", "required with TOLVANE_S3_ENDPOINT");
  if (bucket.size() > 255) return fail("TOLVANE_S3_BUCKET", "longer than 255 characters");
  for (char c : bucket) {
    if (!bucketChar(c)) return fail("TOLVANE_S3_BUCKET", "only letters, digits, \".\", \"-\" and \"_\" are allowed");
  }
  // An empty region passes here and becomes us-east-1 below.
  for (char c : region) {
    if (!regionChar(c)) return fail("TOLVANE_S3_REGION", "only letters, digits, \"-\" and \"_\" are allowed");
  }
  if (prefix.size() > maxPrefixBytes) return fail("TOLVANE_S3_PREFIX", "longer than 512 bytes");
  // Read as unsigned, so bytes from 0x80 up, such as UTF-8, pass; only C0 controls and DEL are
  // refused.
  for (unsigned char c : prefix) {
    if (c < 0x20 || c == 0x7f) return fail("TOLVANE_S3_PREFIX", "holds a control character");
  }
  if (r.value.maxStoreBytes > 0) {
    return fail("TOLVANE_MAX_STORE_BYTES", "not with the object store: the bucket's quota is its limit");
  }
  if (r.value.keepArtifacts) {
    return fail("TOLVANE_KEEP_ARTIFACTS", "not with the object store: the bucket keeps the artifacts");
  }
  // Credentials are checked last. The error texts name the variable and never hold its value.
  const std::string_view key = get("AWS_ACCESS_KEY_ID"), secret = get("AWS_SECRET_ACCESS_KEY");
  if (key.empty()) return fail("AWS_ACCESS_KEY_ID", "required with TOLVANE_S3_ENDPOINT");
  if (secret.empty()) return fail("AWS_SECRET_ACCESS_KEY", "required with TOLVANE_S3_ENDPOINT");
  // The fields are written only once every check has passed, so after a failure objectStore()
  // stays false.
  r.value.s3Endpoint = std::string(endpoint);
  r.value.s3Bucket = std::string(bucket);
  r.value.s3Region = region.empty() ? "us-east-1" : std::string(region);
  r.value.s3Prefix = std::string(prefix);
  r.value.s3AccessKeyId = std::string(key);
  r.value.s3SecretAccessKey = std::string(secret);
  // Optional: empty when unset.
  r.value.s3SessionToken = std::string(get("AWS_SESSION_TOKEN"));
}

}  // namespace tolvane
