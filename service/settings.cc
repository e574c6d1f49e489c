// Settings: plain parsing, no side effects; serve reports a refusal.
#include "service/settings.h"

#include <cstdlib>

#include "internal/text/text.h"

namespace tolvane {

// Zero and negative numbers are refused after parsing. out is written only on success, so a
// refused value leaves the caller's 0 (no limit) in place.
bool ParseByteLimit(std::string_view value, int64_t& out) {
  int64_t n = 0;
  if (!text::ParseDecimal(value, n) || n < 1) return false;
  out = n;
  return true;
}

SettingsResult ReadSettings(const Lookup& lookup) {
  auto get = [&](const char* name) -> std::string_view {
    // With no lookup given, the process environment is read. An unset variable becomes an empty
    // view, so unset and empty are treated alike.
    const char* v = lookup ? lookup(name) : std::getenv(name);
    return v == nullptr ? std::string_view() : std::string_view(v);
  };
  SettingsResult r;
  r.value.adminAddr = std::string(get("TOLVANE_ADMIN_ADDR"));
  auto limit = [&](const char* name, int64_t& out) {
    std::string_view v = get(name);
    // Skips a variable that is empty, and does nothing once a failure is recorded, so the first
    // refusal stands. With both limits bad, the failure names TOLVANE_MAX_ARTIFACT_BYTES.
    if (v.empty() || r.failure.err) return;
    if (!ParseByteLimit(v, out)) {
      r.failure = {name, NewError("\"" + std::string(v) +
                                  "\" is not a whole number of bytes from 1 to 9223372036854775807")};
    }
  };
  limit("TOLVANE_MAX_ARTIFACT_BYTES", r.value.maxArtifactBytes);
  limit("TOLVANE_MAX_STORE_BYTES", r.value.maxStoreBytes);
  if (std::string_view keep = get("TOLVANE_KEEP_ARTIFACTS"); !keep.empty() && !r.failure.err) {
    // Only the exact text "1" is accepted; "true" or "0" is refused.
    if (keep == "1") {
      r.value.keepArtifacts = true;
    } else {
      r.failure = {"TOLVANE_KEEP_ARTIFACTS", NewError("\"" + std::string(keep) + "\" is neither 1 nor empty")};
    }
  }
  r.value.tokenFile = std::string(get("TOLVANE_TOKEN_FILE"));
  // tokenFile is filled before this return, but after a failure the TLS and object-store fields
  // stay empty.
  if (r.failure.err) return r;
  r.value.tlsCertFile = std::string(get("TOLVANE_TLS_CERT_FILE"));
  r.value.tlsKeyFile = std::string(get("TOLVANE_TLS_KEY_FILE"));
  r.value.tlsClientCAFile = std::string(get("TOLVANE_TLS_CLIENT_CA_FILE"));
  // A client CA file given with a key but no certificate is caught by this first branch and
  // reported as the missing certificate.
  if (r.value.tlsCertFile.empty() && !r.value.tlsKeyFile.empty()) {
    r.failure = {"TOLVANE_TLS_CERT_FILE", NewError("required with TOLVANE_TLS_KEY_FILE")};
  } else if (!r.value.tlsCertFile.empty() && r.value.tlsKeyFile.empty()) {
    r.failure = {"TOLVANE_TLS_KEY_FILE", NewError("required with TOLVANE_TLS_CERT_FILE")};
  } else if (r.value.tlsCertFile.empty() && !r.value.tlsClientCAFile.empty()) {
    r.failure = {"TOLVANE_TLS_CLIENT_CA_FILE",
                 NewError("needs TOLVANE_TLS_CERT_FILE and TOLVANE_TLS_KEY_FILE")};
  }
  // Needs maxStoreBytes and keepArtifacts already read, because it refuses them beside the object
  // store. It does nothing when a failure is already recorded.
  ReadObjectStoreSettings(get, r);
  return r;
}

}  // namespace tolvane
