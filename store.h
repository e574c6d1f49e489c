// The expiring file store: one file per artifact in the content directory,
// the artifact's content type in memory, and an expiry timer per artifact.
// Safe for concurrent use: Put and Get may run on any number of threads, for
// the same or different ids.
#pragma once

#include <chrono>
#include <cstdint>
#include <memory>
#include <string>

#include "internal/errors/result.h"
#include "internal/io/file.h"
#include "internal/io/reader.h"

namespace tolvane {

class Store {
 public:
  // value: the bytes stored; 0 on failure.
  using PutResult = Result<int64_t>;
  struct GetResult {
    io::File file;  // open at its start when found; the caller owns it
    std::string contentType;
    bool found = false;
    // Not found, yet not missing either: the artifact is there but its file
    // could not be opened (no descriptors left, ...). Empty when found, and
    // when there is no entry or no file.
    Error err;
  };

  virtual ~Store() = default;
  // Stores body (read to its end, never closed) as the artifact id.
  virtual PutResult Put(const std::string& id, io::Reader& body, const std::string& contentType) = 0;
  virtual GetResult Get(const std::string& id) = 0;
};

// A store over dir, which exists and is empty; artifacts live ttl after
// their most recent successful Put.
std::unique_ptr<Store> NewStore(std::string dir, std::chrono::nanoseconds ttl);

// Hears of every change to what a store holds, so that its bytes and
// artifacts can be counted outside it. Called on the thread that made the
// change, without the store's lock, after the file is in place or gone.
// Safe for concurrent use.
class StoreListener {
 public:
  virtual ~StoreListener() = default;
  // A Put stored size bytes under an id that was new (replaced < 0) or
  // over an artifact of replaced bytes, whose file the new one replaced.
  virtual void Stored(int64_t size, int64_t replaced) noexcept = 0;
  // An artifact of size bytes expired; its file has been removed.
  virtual void Expired(int64_t size) noexcept = 0;
};

// NewStore that tells listener, which must outlive it, of every change.
std::unique_ptr<Store> NewStore(std::string dir, std::chrono::nanoseconds ttl, StoreListener& listener);

}  // namespace tolvane
