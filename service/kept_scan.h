// The start of a store over a content directory kept from an earlier run:
// sorts what lies in it into artifacts to adopt and files to discard, and
// removes the latter. Runs once, before the store serves; not for
// concurrent use on one directory.
#pragma once

#include <chrono>
#include <cstdint>
#include <string>
#include <vector>

#include "internal/digest/sha256.h"
#include "internal/errors/error.h"
#include "service/kept_store.h"

namespace tolvane {

struct KeptFile {
  std::string id;
  std::string contentType;
  digest::Sha256Sum digest{};
  int64_t size = 0;
  std::chrono::nanoseconds left{};  // of its life, more than zero and at most the ttl
};

struct KeptScan {
  std::vector<KeptFile> kept;  // most time left first
  Error err;                   // the directory could not be read
};

// Removes from dir every upload's temporary file (silently), and every
// other entry that is not a regular file named as an artifact with valid
// attributes and time left at now (each told to discarded). What remains
// is returned with its time left: upload time + ttl - now, at most ttl.
KeptScan ScanKeptDir(const std::string& dir, std::chrono::nanoseconds ttl, std::chrono::system_clock::time_point now,
                     const DiscardedFn& discarded);

// Whether name is an upload's temporary file: an artifact id, ".tmp-",
// then 1 to 10 decimal digits.
bool IsTemporaryName(const std::string& name);
// Whether name can be an artifact id: 1 to 128 ASCII letters, digits, "_",
// "@" or "-" (the endpoints' pattern, which the store does not otherwise
// need to know).
bool IsArtifactName(const std::string& name);

}  // namespace tolvane
