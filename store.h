// The expiring file store: one file per artifact in the content directory,
// the artifact's content type in memory, and an expiry timer per artifact.
// Safe for concurrent use: Put and Get may run on any number of threads, for
// the same or different ids.
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>

#include "internal/errors/error.h"
#include "internal/io/file.h"
#include "internal/io/reader.h"

namespace tolvane {

class Store {
 public:
  struct PutResult {
    int64_t count = 0;  // bytes stored; 0 on failure
    Error err;
  };
  struct GetResult {
    io::File file;  // open at its start when found; the caller owns it
    std::string contentType;
    bool found = false;
  };

  virtual ~Store() = default;
  // Stores body (read to its end, never closed) as the artifact id.
  virtual PutResult Put(const std::string& id, io::Reader& body, const std::string& contentType) = 0;
  virtual GetResult Get(const std::string& id) = 0;
};

// A store over dir, which exists and is empty; artifacts live ttl after
// their most recent successful Put.
std::unique_ptr<Store> NewStore(std::string dir, std::chrono::nanoseconds ttl);

// The file-system steps of the store, so that a test can make one of them
// fail or pause. Each returns 0 or the errno value of its failure. Must be
// safe for concurrent use.
class StoreFileSystem {
 public:
  virtual ~StoreFileSystem() = default;
  // Creates path exclusively, open for reading and writing, close-on-exec,
  // with permission bits 0600.
  virtual int CreateExclusive(const std::string& path, io::File& file) = 0;
  // Writes all len bytes.
  virtual int Write(io::File& file, const char* data, size_t len) = 0;
  virtual int Close(io::File& file) = 0;
  // Replaces whatever file is at to in one step.
  virtual int Rename(const std::string& from, const std::string& to) = 0;
  // Deletes path as a file or, when that fails, as an empty directory.
  virtual int Remove(const std::string& path) = 0;
};

// The operating system's file system, which NewStore uses.
std::shared_ptr<StoreFileSystem> SystemStoreFileSystem();

struct StoreSeams {
  std::shared_ptr<StoreFileSystem> fs;  // null: SystemStoreFileSystem()
  // Source of the numbers in temporary names; called from any thread at
  // once. Empty: uniform random numbers from an unpredictably seeded engine.
  std::function<uint32_t()> random;
};

// NewStore with parts replaced, for tests.
std::unique_ptr<Store> NewStoreWithSeams(std::string dir, std::chrono::nanoseconds ttl, StoreSeams seams);

}  // namespace tolvane
