// The store's seams: its file-system steps, its expiry timers and the source
// of its temporary names, each replaceable so that a test can make one step
// fail, pause or come due without waiting. Production code uses NewStore.
// Every seam given must be safe for concurrent use.
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <utility>

#include "internal/errors/error.h"
#include "internal/io/file.h"
#include "service/kept_attributes.h"
#include "service/kept_store.h"
#include "service/store.h"

namespace tolvane {

// The file-system steps of the store, so that a test can make one of them
// fail or pause. Each returns no error or the failure as the store reports
// it: "op path: reason", unwrapping to the errno value. Must be safe for
// concurrent use.
class StoreFileSystem {
 public:
  virtual ~StoreFileSystem() = default;
  // Creates path exclusively, open for reading and writing, close-on-exec,
  // with permission bits 0600. A taken name fails with EEXIST.
  virtual Error CreateExclusive(const std::string& path, io::File& file) = 0;
  // Writes all len bytes to file, which was created as path.
  virtual Error Write(io::File& file, const std::string& path, const char* data, size_t len) = 0;
  // Reserves disk space for size bytes of file from its start, leaving its
  // size as it is. The store goes on without the reservation when this fails.
  virtual Error Allocate(io::File& file, const std::string& path, int64_t size) = 0;
  virtual Error Close(io::File& file, const std::string& path) = 0;
  // Opens path read-only, close-on-exec. A missing file fails with ENOENT.
  virtual Error Open(const std::string& path, io::File& file) = 0;
  // Replaces whatever file is at to in one step. A directory at to fails
  // with EEXIST: the name is taken.
  virtual Error Rename(const std::string& from, const std::string& to) = 0;
  // Deletes path as a file or, when that fails, as an empty directory.
  virtual Error Remove(const std::string& path) = 0;
  // Records attrs with file, created as path (a kept store only).
  virtual Error SetAttributes(io::File& file, const std::string& path, const KeptAttributes& attrs) = 0;
  // Flushes file's bytes and attributes to the disk (a kept store only).
  virtual Error Sync(io::File& file, const std::string& path) = 0;
  // Flushes dir's entries to the disk, a rename in it with them (a kept
  // store only).
  virtual Error SyncDir(const std::string& dir) = 0;
};

// The operating system's file system, which NewStore uses.
std::shared_ptr<StoreFileSystem> SystemStoreFileSystem();

// Forwards every step to target, so that a test overrides only the steps it
// breaks or watches.
class StoreFileSystemWrapper : public StoreFileSystem {
 public:
  explicit StoreFileSystemWrapper(std::shared_ptr<StoreFileSystem> target = SystemStoreFileSystem())
      : target_(std::move(target)) {}

  Error CreateExclusive(const std::string& path, io::File& file) override {
    return target_->CreateExclusive(path, file);
  }
  Error Write(io::File& file, const std::string& path, const char* data, size_t len) override {
    return target_->Write(file, path, data, len);
  }
  Error Allocate(io::File& file, const std::string& path, int64_t size) override {
    return target_->Allocate(file, path, size);
  }
  Error Close(io::File& file, const std::string& path) override { return target_->Close(file, path); }
  Error Open(const std::string& path, io::File& file) override { return target_->Open(path, file); }
  Error Rename(const std::string& from, const std::string& to) override { return target_->Rename(from, to); }
  Error Remove(const std::string& path) override { return target_->Remove(path); }
  Error SetAttributes(io::File& file, const std::string& path, const KeptAttributes& attrs) override {
    return target_->SetAttributes(file, path, attrs);
  }
  Error Sync(io::File& file, const std::string& path) override { return target_->Sync(file, path); }
  Error SyncDir(const std::string& dir) override { return target_->SyncDir(dir); }

  StoreFileSystem& target() const { return *target_; }

 private:
  const std::shared_ptr<StoreFileSystem> target_;  // named apart from its accessor target()
};

// One expiry timer. Start and Stop never fail, so that Put can make its
// timer before it renames the upload into place and start it after, when
// nothing may fail any more. The store calls them under its lock, never at
// once for one timer.
class StoreTimer {
 public:
  virtual ~StoreTimer() = default;
  // Arms the timer once: its callback runs once, no earlier than delay from
  // now, on a thread other than the caller's.
  virtual void Start(std::chrono::nanoseconds delay) noexcept = 0;
  // Keeps a callback that has not started from ever running and returns
  // true; false when it has started or run, or the timer was not armed.
  // Never waits for a running callback.
  virtual bool Stop() noexcept = 0;
};

// What an expiry timer runs when it comes due: the store's expiry of one
// upload of an id. Made by the store only. Every live artifact has one, so
// it is kept to 40 bytes: the id inline when it has up to 23 characters (on
// the heap when longer), and no pointer to the function it runs. Moving it
// allocates nothing, so that a timer can hand it to the thread that runs
// it; copying may allocate.
class StoreExpiry {
 public:
  StoreExpiry(Store& store, std::string_view id, uint64_t generation);
  StoreExpiry(const StoreExpiry& other);
  StoreExpiry(StoreExpiry&& other) noexcept;
  StoreExpiry& operator=(const StoreExpiry&) = delete;
  ~StoreExpiry();
  void operator()() const;

 private:
  static constexpr size_t inlineCapacity = 23;
  void setId(std::string_view id);
  std::string_view id() const noexcept;

  Store* store;
  // Up to inlineCapacity bytes of the id, the last byte their count; or,
  // for a longer id, its heap copy's address and size, the last byte
  // heapMark (see store.cc).
  alignas(char*) char idBytes[inlineCapacity + 1];
  uint64_t generation;
};

// Where the store's expiry timers come from, so that a test can run them on
// a clock of its own instead of waiting. Must be safe for concurrent use.
class StoreTimers {
 public:
  virtual ~StoreTimers() = default;
  // A timer, not yet armed, that runs expiry. May throw (it allocates).
  virtual std::unique_ptr<StoreTimer> NewTimer(StoreExpiry expiry) = 0;
  // The clock the timers run on, as time since its epoch: a timer started
  // with delay d when Now() is t runs no earlier than Now() reaching t + d.
  // The store dates its entries' deadlines by it. Never goes back.
  virtual std::chrono::nanoseconds Now() noexcept = 0;
};

// Timers on the monotonic clock, run one after another by a thread of their
// own. When the object goes, pending callbacks are dropped and a running one
// is waited for. A timer is destroyed only when it is not pending (never
// started, stopped, or its callback started), and stopped only while the
// object exists, as the store does.
std::unique_ptr<StoreTimers> NewSystemStoreTimers();

struct StoreSeams {
  std::shared_ptr<StoreFileSystem> fs;  // null: SystemStoreFileSystem()
  // Source of the numbers in temporary names; called from any thread at
  // once. Empty: uniform random numbers from an unpredictably seeded engine.
  std::function<uint32_t()> random;
  // Null: NewSystemStoreTimers(), owned by the store. Timers given here may
  // outlive the store: it stops each of its pending timers when it goes, and
  // none may be running a callback by then.
  std::shared_ptr<StoreTimers> timers;
  // The wall clock a kept store dates uploads and its start by. Empty:
  // the system's.
  std::function<std::chrono::system_clock::time_point()> wallClock;
};

// NewStore with parts replaced, for tests.
std::unique_ptr<Store> NewStoreWithSeams(std::string dir, std::chrono::nanoseconds ttl, StoreSeams seams);
// The same with a listener, which must outlive the store.
std::unique_ptr<Store> NewStoreWithSeams(std::string dir, std::chrono::nanoseconds ttl, StoreSeams seams,
                                         StoreListener& listener);
// NewKeptStore with parts replaced; listener may be null.
KeptStore NewKeptStoreWithSeams(std::string dir, std::chrono::nanoseconds ttl, StoreSeams seams,
                                StoreListener* listener, const DiscardedFn& discarded);

}  // namespace tolvane
