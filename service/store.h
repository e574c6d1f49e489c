// The expiring file store: one file per artifact in the content directory,
// the artifact's content type in memory, and an expiry timer per artifact.
// Safe for concurrent use: Put and Get may run on any number of threads, for
// the same or different ids.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <span>
#include <string>
#include <string_view>

#include "internal/digest/sha256.h"
#include "internal/errors/result.h"
#include "internal/io/file.h"
#include "internal/io/reader.h"

namespace tolvane {

// What Put fails with when the body's digest is not one it was given to
// expect; nothing is stored then.
extern const Error ErrDigestMismatch;
// What Put fails with when the store refused the bytes for want of room (a
// bucket's quota); the store's own words are in the error's text.
extern const Error ErrInsufficientStorage;

// An artifact's bytes that a store keeps elsewhere than in a local file:
// the version Get found, sent piece by piece. One thread at a time.
class StoredBody {
 public:
  virtual ~StoredBody() = default;
  // Hands length bytes from offset (both inside the artifact) to sink in
  // order; stops at sink's first error or the store's and returns it.
  // value: the bytes handed over.
  virtual Result<int64_t> Send(int64_t offset, int64_t length,
                               const std::function<Error(std::string_view)>& sink) = 0;
};

class Store {
 public:
  struct PutResult {
    int64_t value = 0;  // the bytes stored; 0 on failure
    Error err;
    digest::Sha256Sum digest{};  // SHA-256 of the bytes stored, when err is empty
  };
  struct GetResult {
    io::File file;  // open at its start when found; the caller owns it
    // Set instead of file when the store keeps the bytes elsewhere.
    std::unique_ptr<StoredBody> body;
    std::string contentType;
    digest::Sha256Sum digest{};  // SHA-256 of the file's bytes, when found
    int64_t size = 0;            // the file's bytes, when found
    bool found = false;
    // Not found, yet not missing either: the artifact is there but its file
    // could not be opened (no descriptors left, ...). Empty when found, and
    // when there is no entry or no file.
    Error err;
  };

  virtual ~Store() = default;
  // Stores body (read to its end, never closed) as the artifact id. When
  // expected is not empty, the body's digest must equal every digest in it;
  // otherwise Put fails with ErrDigestMismatch and stores nothing.
  virtual PutResult Put(const std::string& id, io::Reader& body, const std::string& contentType,
                        std::span<const digest::Sha256Sum> expected) = 0;
  PutResult Put(const std::string& id, io::Reader& body, const std::string& contentType) {
    return Put(id, body, contentType, {});
  }
  virtual GetResult Get(const std::string& id) = 0;
  // Whether the artifact is there: found, or there but not to be opened
  // just now. Through Get by default; a store may ask more cheaply.
  virtual bool Exists(const std::string& id) {
    GetResult got = Get(id);
    if (got.found && got.file.valid()) (void)got.file.Close();
    return got.found || !got.err.ok();
  }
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
  // An artifact of size bytes that an earlier run kept is about to be
  // adopted at start: false when it does not fit, and it is discarded.
  virtual bool Kept(int64_t /*size*/) noexcept { return true; }
};

// NewStore that tells listener, which must outlive it, of every change.
std::unique_ptr<Store> NewStore(std::string dir, std::chrono::nanoseconds ttl, StoreListener& listener);

}  // namespace tolvane
