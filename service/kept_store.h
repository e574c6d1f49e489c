// A store whose artifacts outlive the process: each Put records the
// artifact's content type, digest and upload time with its file and flushes
// file and directory entry to the disk before it returns, and the store's
// start adopts what an earlier run left in the content directory. Safe for
// concurrent use once made, like every Store.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>

#include "internal/errors/error.h"
#include "service/store.h"

namespace tolvane {

// Told of each file the start discards, once it is removed: its name and
// why ("expired", "no attributes", ...).
using DiscardedFn = std::function<void(const std::string& name, const std::string& reason)>;

// What the start refuses a content directory on a file system without user
// extended attributes with (Is() finds it in the error's chain).
extern const Error ErrNoUserAttributes;

struct KeptStore {
  std::unique_ptr<Store> store;  // null when err is set
  int64_t kept = 0;              // artifacts adopted
  Error err;
};

// A store over dir, which exists and may hold an earlier run's files.
// Before it returns, upload temporary files are removed, every other file
// that is not an artifact with valid attributes and time left is removed
// and told to discarded, and the rest are adopted, each expiring once the
// time left from its upload passes (never later than ttl from now). An
// artifact that listener's Kept refuses is discarded as well.
KeptStore NewKeptStore(std::string dir, std::chrono::nanoseconds ttl, StoreListener& listener,
                       const DiscardedFn& discarded);

}  // namespace tolvane
