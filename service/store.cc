// The expiring file store: uploads stream into a temporary file that is
// renamed over the artifact's file, and the in-memory table of content types
// and expiry timers is updated under mu. Safe for concurrent use.
#include "service/store.h"

#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cstring>
#include <limits>
#include <memory>
#include <mutex>
#include <new>
#include <optional>
#include <random>
#include <system_error>
#include <thread>
#include <unordered_map>
#include <utility>
#include <vector>

#include "internal/digest/hash_thread.h"
#include "internal/sync/mutex.h"
#include "internal/timer/timer.h"
#include "service/kept_attributes.h"
#include "service/kept_scan.h"
#include "service/store_seams.h"

namespace tolvane {

const Error ErrDigestMismatch = NewError("digest mismatch");
const Error ErrInsufficientStorage = NewError("insufficient storage");

namespace {

// A body is read into a buffer of firstReadSize until it has passed that
// many bytes, then into one of copyBufferSize: a small body allocates
// little, and a large one moves in few reads and writes.
constexpr size_t firstReadSize = 32 * 1024;
constexpr size_t copyBufferSize = 1024 * 1024;
// Bodies of known length from this size on get their blocks before the
// copy; below it the gain was not measurable for a new id and the system
// call is spared. An overwrite's body gets them whatever its size.
constexpr uint64_t allocateMin = 1024 * 1024;
// Bodies past this size are hashed on a thread of their own from here on:
// the thread's start is then a small part of the hashing it takes over.
constexpr uint64_t hashThreadMin = 4 * 1024 * 1024;
// A replaced file of this size or more is closed on a thread of its own.
constexpr uint64_t closeAsideMin = 64 * 1024 * 1024;
constexpr int createAttempts = 10000;
constexpr size_t initialBuckets = 16;

class systemFileSystem : public StoreFileSystem {
 public:
  Error CreateExclusive(const std::string& path, io::File& file) override {
    int fd;
    do {
      fd = ::open(path.c_str(), O_RDWR | O_CREAT | O_EXCL | O_CLOEXEC, 0600);
    } while (fd < 0 && errno == EINTR);
    if (fd < 0) return MakePathError("open", path, errno);
    file = io::File(fd);
    return Error();
  }

  Error Write(io::File& file, const std::string& path, const char* data, size_t len) override {
    while (len > 0) {
      ssize_t n = ::write(file.fd(), data, len);
      if (n < 0) {
        if (errno == EINTR) continue;
        return MakePathError("write", path, errno);
      }
      // No progress on a regular file: give up rather than spin.
      if (n == 0) return MakePathError("write", path, EIO);
      data += n;
      len -= static_cast<size_t>(n);
    }
    return Error();
  }

  Error Allocate(io::File& file, const std::string& path, int64_t size) override {
    int r;
    do {
      r = ::fallocate(file.fd(), FALLOC_FL_KEEP_SIZE, 0, static_cast<off_t>(size));
    } while (r < 0 && errno == EINTR);
    if (r < 0) return MakePathError("fallocate", path, errno);
    return Error();
  }

  Error Close(io::File& file, const std::string& path) override {
    if (int err = ErrnoOf(file.Close()); err != 0) return MakePathError("close", path, err);
    return Error();
  }

  Error Open(const std::string& path, io::File& file) override {
    int fd;
    do {
      fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
    } while (fd < 0 && errno == EINTR);
    if (fd < 0) return MakePathError("open", path, errno);
    file = io::File(fd);
    return Error();
  }

  Error Rename(const std::string& from, const std::string& to) override {
    if (::rename(from.c_str(), to.c_str()) == 0) return Error();
    // A file never replaces a directory; Linux says EISDIR, and the store
    // reports it as the name being taken, which is what it means here.
    return MakePathError("rename", from + " " + to, errno == EISDIR ? EEXIST : errno);
  }

  Error Remove(const std::string& path) override {
    if (::unlink(path.c_str()) == 0) return Error();
    int unlinkErr = errno;
    if (::rmdir(path.c_str()) == 0) return Error();
    return MakePathError("remove", path, unlinkErr);
  }

  Error SetAttributes(io::File& file, const std::string& path, const KeptAttributes& attrs) override {
    return WriteKeptAttributes(file.fd(), path, attrs);
  }

  Error Sync(io::File& file, const std::string& path) override {
    if (::fsync(file.fd()) != 0) return MakePathError("fsync", path, errno);
    return Error();
  }

  Error SyncDir(const std::string& dir) override {
    int fd;
    do {
      fd = ::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    } while (fd < 0 && errno == EINTR);
    if (fd < 0) return MakePathError("open", dir, errno);
    io::File d(fd);
    if (::fsync(d.fd()) != 0) return MakePathError("fsync", dir, errno);
    return Error();
  }
};

// One allocation per timer: the queue's links and the expiry live in it.
class systemTimer : public StoreTimer {
 public:
  systemTimer(timer::Queue& queue, StoreExpiry expiry) : embedded(queue, std::move(expiry)) {}
  void Start(std::chrono::nanoseconds delay) noexcept override { embedded.Arm(delay); }
  bool Stop() noexcept override { return embedded.Stop(); }

 private:
  timer::EmbeddedTimer<StoreExpiry> embedded;
};
// One per live artifact: a 96-byte allocation.
static_assert(sizeof(StoreExpiry) == 40);
static_assert(sizeof(systemTimer) <= 88);

class systemTimers : public StoreTimers {
 public:
  std::unique_ptr<StoreTimer> NewTimer(StoreExpiry expiry) override {
    return std::make_unique<systemTimer>(queue, std::move(expiry));
  }
  // The queue's own clock.
  std::chrono::nanoseconds Now() noexcept override { return std::chrono::steady_clock::now().time_since_epoch(); }

 private:
  timer::Queue queue;
};

uint32_t randomUint32() {
  // One small generator per thread (splitmix64): no lock, each seeded
  // unpredictably, and eight bytes of thread-local state, which every
  // connection thread carries whether it uploads or not.
  thread_local uint64_t state = [] {
    std::random_device device;
    return (uint64_t{device()} << 32) | device();
  }();
  uint64_t z = (state += 0x9e3779b97f4a7c15);
  z = (z ^ (z >> 30)) * 0xbf58476d1ce4e5b9;
  z = (z ^ (z >> 27)) * 0x94d049bb133111eb;
  return static_cast<uint32_t>((z ^ (z >> 31)) >> 32);
}

// A mutex per id, alive while someone holds or waits for it. Only operations
// on one id wait for each other; the map's own mutex is held just to find or
// drop a slot.
class idLocks {
  struct slot {
    // Guards no member, so a plain mutex: it orders one id's file steps,
    // from a Guard's construction to its destruction.
    std::mutex mu;
    // Guarded by idLocks::mu, which an annotation here cannot name.
    int users = 0;
  };

 public:
  class Guard {
   public:
    Guard(idLocks& locks, std::string key) : owner(locks), id(std::move(key)) {
      held = owner.join(id);
      held->mu.lock();
    }
    ~Guard() {
      held->mu.unlock();
      owner.leave(id, held);
    }
    Guard(const Guard&) = delete;
    Guard& operator=(const Guard&) = delete;

   private:
    idLocks& owner;
    std::string id;
    slot* held;
  };

 private:
  slot* join(const std::string& id) EXCLUDES(mu) {
    sync::MutexLock lock(mu);
    slot* s = &slots[id];
    ++s->users;
    return s;
  }
  void leave(const std::string& id, slot* s) EXCLUDES(mu) {
    sync::MutexLock lock(mu);
    if (--s->users == 0) slots.erase(id);
  }

  sync::Mutex mu;
  std::unordered_map<std::string, slot> slots GUARDED_BY(mu);  // nodes never move
};

// An entry's content type: immutable text shared by reference, so that Get
// takes it under the store's mutex and copies it out after. The type most
// uploads have is one static text that every entry with it points to.
class sharedType {
  struct text {
    std::atomic<uint32_t> refs;
    const std::string value;
  };

 public:
  explicit sharedType(const std::string& type)
      : shared(type == common.value ? &common : new text{{1}, type}) {}
  sharedType(const sharedType& other) noexcept : shared(other.shared) {
    if (shared != &common) shared->refs.fetch_add(1, std::memory_order_relaxed);
  }
  sharedType(sharedType&& other) noexcept : shared(std::exchange(other.shared, &common)) {}
  sharedType& operator=(sharedType other) noexcept {
    std::swap(shared, other.shared);
    return *this;
  }
  ~sharedType() {
    if (shared != &common && shared->refs.fetch_sub(1, std::memory_order_acq_rel) == 1) delete shared;
  }

  const std::string& value() const { return shared->value; }

 private:
  static inline text common{{0}, "application/octet-stream"};
  text* shared;
};

struct entry {
  sharedType contentType;
  std::unique_ptr<StoreTimer> timer;
  uint64_t generation;  // which Put made this entry; its timer carries the same number
  int64_t size;         // the bytes of its file
  digest::Sha256Sum digest;  // of its file's bytes
  // Set by a Put of the id from just before it renames its file over this
  // entry's until the entry is replaced (or the rename failed): meanwhile
  // the file at the id's path may be the newer one.
  bool renaming = false;
  // On the timers' clock. From then on Get treats the entry as absent,
  // whether or not its timer has run yet: under load the timers run late.
  std::chrono::nanoseconds deadline{};
};

// Opens path to hold its file while a rename or removal drops its last
// name; an invalid File when it cannot. When the last name of a file no one
// holds goes, the kernel frees its blocks right there, inside the content
// directory's lock, which every create, rename and removal in the
// directory waits for. Held, the file is freed by the close, after that
// lock. Not a step of the store's seam: nothing depends on it succeeding.
io::File holdOpen(const std::string& path) {
  int fd;
  do {
    fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW | O_NONBLOCK);
  } while (fd < 0 && errno == EINTR);
  return io::File(fd);
}

// Closes a held file on a thread of its own, so that freeing a large file's
// blocks does not delay the answer to the upload that replaced it; closes
// it here when no thread can be started.
void closeAside(io::File file) {
  try {
    std::thread([f = std::move(file)]() mutable { f = io::File(); }).detach();
  } catch (const std::system_error&) {
    // file closes as it goes out of scope
  }
}

// Ids hashed as std::hash hashes them, by a hasher of the store's own: the
// standard library takes a hasher other than its own string hash to be fast
// and then keeps no copy of each key's hash in its node, 8 bytes fewer per
// artifact (a 128-byte allocation instead of 144). A lookup that walks a
// bucket's chain hashes its keys again instead, which for ids is short work.
struct idHash {
  size_t operator()(const std::string& id) const noexcept { return std::hash<std::string>{}(id); }
};
#if defined(__GLIBCXX__)
static_assert(!std::__cache_default<std::string, idHash>::value, "the table's nodes keep no hash");
#endif

// The entry lives in the table's node: one allocation per artifact, with the
// timer's as the only other.
using entryTable = std::unordered_map<std::string, entry, idHash>;

// The upload's temporary file, removed on every way out of Put (an error
// returned or an exception) unless it was renamed into place.
class tempFile {
 public:
  explicit tempFile(StoreFileSystem& fs) : fs(fs) {}
  ~tempFile() {
    if (!owned) return;
    // Failures are ignored, also one that cannot even be reported.
    try {
      if (file.valid()) fs.Close(file, path);
      fs.Remove(path);
    } catch (...) {
    }
  }
  tempFile(const tempFile&) = delete;
  tempFile& operator=(const tempFile&) = delete;

  // Called once the file exists; from then on it is removed on the way out.
  void Own() { owned = true; }
  // Called once the file is renamed into place: it is the artifact now.
  void Release() noexcept { owned = false; }

  io::File file;
  std::string path;

 private:
  StoreFileSystem& fs;
  bool owned = false;
};

class fileStore : public Store {
 public:
  // keep: each Put records its artifact's attributes with the file and
  // flushes file and directory before it returns.
  fileStore(std::string dir, std::chrono::nanoseconds ttl, StoreSeams seams, StoreListener* listener,
            bool keep = false)
      : dir(std::move(dir)),
        ttl(ttl),
        listener(listener),
        keep(keep),
        fs(seams.fs ? std::move(seams.fs) : SystemStoreFileSystem()),
        random(seams.random ? std::move(seams.random) : randomUint32),
        wallClock(seams.wallClock ? std::move(seams.wallClock) : std::chrono::system_clock::now),
        timers(seams.timers ? std::move(seams.timers) : std::shared_ptr<StoreTimers>(NewSystemStoreTimers())) {}

  ~fileStore() override {
    {
      // Timers given by a test may outlive the store; none of them may call
      // back into it once it is gone.
      sync::MutexLock lock(mu);
      for (auto& [id, e] : entries) e.timer->Stop();
    }
    // The store's own timers go first (joining their thread), so no expire
    // runs on a half-destroyed store.
    timers.reset();
  }

  PutResult Put(const std::string& id, io::Reader& body, const std::string& contentType,
                std::span<const digest::Sha256Sum> expected) override;
  using Store::Put;
  GetResult Get(const std::string& id) override;

  // Removes id's entry and file if the entry is still the one generation
  // made; its timer's StoreExpiry runs it.
  void expire(const std::string& id, uint64_t generation);

  // The start of a kept store: adopts what the scan kept, before any Put
  // or Get. The count adopted.
  int64_t Adopt(std::vector<KeptFile>& kept, const DiscardedFn& discarded);
  std::chrono::system_clock::time_point WallNow() const { return wallClock(); }

 private:
  // The new entry of a Put with everything its table update needs already
  // allocated: the entry with its timer, the table node, and room in the
  // table's buckets, reserved under mu. Gives the room back unless committed.
  class pendingEntry {
   public:
    pendingEntry(fileStore& store, const std::string& id, const std::string& contentType, int64_t size,
                 const digest::Sha256Sum& sum);
    ~pendingEntry();
    pendingEntry(const pendingEntry&) = delete;
    pendingEntry& operator=(const pendingEntry&) = delete;

    // The table update: cannot fail, so that it cannot fail after the rename.
    void Commit() noexcept;

   private:
    fileStore& store;
    entryTable::node_type node;
    bool reserved = false;
  };

  Error createTemp(const std::string& id, tempFile& temp);
  Error copy(io::Reader& body, tempFile& temp, bool overwrite, int64_t& count, digest::Sha256& hash);
  bool hasEntry(const std::string& id) EXCLUDES(mu);
  GetResult getUnderIdLock(const std::string& id);
  bool isUnmarkedGeneration(const std::string& id, uint64_t generation) EXCLUDES(mu);
  int64_t markRenaming(const std::string& id, bool renaming) EXCLUDES(mu);
  void shrinkAfterExpiry() REQUIRES(mu);
  std::string path(const std::string& id) const { return dir + "/" + id; }

  const std::string dir;
  const std::chrono::nanoseconds ttl;
  StoreListener* const listener;  // null: no one is told
  const bool keep;
  const std::shared_ptr<StoreFileSystem> fs;
  const std::function<uint32_t()> random;
  const std::function<std::chrono::system_clock::time_point()> wallClock;

  // Ties each rename or removal of an id's file to its table change; see Put.
  idLocks fileLocks;

  // Numbers entries and their timers; only equality is ever compared.
  std::atomic<uint64_t> lastGeneration{0};

  sync::Mutex mu;
  // Made with buckets of its own, so that growing is the only time an
  // insertion allocates them.
  entryTable entries GUARDED_BY(mu){initialBuckets};
  size_t reservedInserts GUARDED_BY(mu) = 0;  // pendingEntry objects holding room in entries

  std::shared_ptr<StoreTimers> timers;
};

fileStore::pendingEntry::pendingEntry(fileStore& store, const std::string& id, const std::string& contentType,
                                      int64_t size, const digest::Sha256Sum& sum)
    : store(store) {
  uint64_t generation = ++store.lastGeneration;
  entry fresh{sharedType(contentType),
              store.timers->NewTimer(StoreExpiry(store, id, generation)), generation,
              size, sum};
  entryTable staging;
  node = staging.extract(staging.emplace(id, std::move(fresh)).first);
  // Room for every insertion still to come, so that none of them has to
  // grow the bucket array.
  sync::MutexLock lock(store.mu);
  entryTable& table = store.entries;
  size_t needed = table.size() + store.reservedInserts + 1;
  if (static_cast<double>(needed) > table.max_load_factor() * static_cast<double>(table.bucket_count())) {
    table.reserve(needed);
  }
  ++store.reservedInserts;
  reserved = true;
}

fileStore::pendingEntry::~pendingEntry() {
  if (!reserved) return;
  sync::MutexLock lock(store.mu);
  --store.reservedInserts;
}

void fileStore::pendingEntry::Commit() noexcept {
  entryTable::node_type old;  // dies after the lock is released
  int64_t size = 0, replaced = -1;
  {
    sync::MutexLock lock(store.mu);
    entryTable::insert_return_type placed = store.entries.insert(std::move(node));
    if (!placed.inserted) {
      // A callback that has started finds a newer generation and does nothing.
      placed.position->second.timer->Stop();
      std::swap(placed.position->second, placed.node.mapped());
      old = std::move(placed.node);
      replaced = old.mapped().size;
    }
    // Dated before the timer is armed, so that its callback never runs
    // before the entry is past its deadline.
    placed.position->second.deadline = store.timers->Now() + store.ttl;
    placed.position->second.timer->Start(store.ttl);
    size = placed.position->second.size;
    --store.reservedInserts;
    reserved = false;
  }
  if (store.listener) store.listener->Stored(size, replaced);
}

Error fileStore::createTemp(const std::string& id, tempFile& temp) {
  std::string prefix = dir;
  if (prefix.empty() || prefix.back() != '/') prefix += '/';
  prefix += id;
  prefix += ".tmp-";
  for (int attempt = 0; attempt < createAttempts; ++attempt) {
    temp.path = prefix + std::to_string(random());
    Error err = fs->CreateExclusive(temp.path, temp.file);
    if (!err) {
      temp.Own();
      return Error();
    }
    if (ErrnoOf(err) != EEXIST) return err;
  }
  return NewError("createtemp " + dir + "/" + id + ".tmp-*: file already exists");
}

// The digest is taken from the bytes on their way to the file: the file is
// never read back.
Error fileStore::copy(io::Reader& body, tempFile& temp, bool overwrite, int64_t& count, digest::Sha256& hash) {
  // The blocks of a large body of known length are taken at once: the
  // writes then allocate none, and a rename over an older file need not
  // flush this one first (ext4 does that for a file with blocks still to
  // allocate, which for a 4 KiB overwrite was a sixth of its processor
  // time). Without them, the writes allocate as they go.
  constexpr auto largest = static_cast<uint64_t>(std::numeric_limits<int64_t>::max());
  if (std::optional<uint64_t> left = body.Remaining();
      left && *left > 0 && (overwrite || *left >= allocateMin) && *left <= largest) {
    (void)fs->Allocate(temp.file, temp.path, static_cast<int64_t>(*left));
  }
  size_t size = firstReadSize;
  std::unique_ptr<char[]> buf = std::make_unique_for_overwrite<char[]>(size);
  // Past hashThreadMin the digest is taken on a thread of its own while
  // this one writes the piece and reads the next into the other buffer.
  std::unique_ptr<char[]> other;
  std::unique_ptr<digest::HashThread> hasher;  // goes before the buffers it reads
  for (;;) {
    io::ReadResult r = body.Read(buf.get(), size);
    if (r.value > 0) {
      if (hasher) {
        hasher->Submit(buf.get(), r.value);
      } else if (Error err = hash.Update(buf.get(), r.value)) {
        return err;
      }
      if (Error err = fs->Write(temp.file, temp.path, buf.get(), r.value)) return err;
      count += static_cast<int64_t>(r.value);
    }
    if (r.err) return r.err;
    if (r.value == 0) return hasher ? hasher->Drain() : Error();
    if (hasher) {
      std::swap(buf, other);
    } else if (size == copyBufferSize && count >= static_cast<int64_t>(hashThreadMin)) {
      hasher = digest::HashThread::Start(hash);
      if (hasher) {
        other = std::move(buf);
        buf = std::make_unique_for_overwrite<char[]>(size);
      }
    }
    if (size < copyBufferSize && count >= static_cast<int64_t>(firstReadSize)) {
      size = copyBufferSize;
      buf = std::make_unique_for_overwrite<char[]>(size);
    }
  }
}

Store::PutResult fileStore::Put(const std::string& id, io::Reader& body, const std::string& contentType,
                                std::span<const digest::Sha256Sum> expected) {
  tempFile temp(*fs);
  if (Error err = createTemp(id, temp)) return {0, err};
  int64_t count = 0;
  digest::Sha256 hash;
  if (Error err = copy(body, temp, hasEntry(id), count, hash)) return {0, err};
  Result<digest::Sha256Sum> sum = hash.Final();
  if (sum.err) return {0, sum.err};
  // Refused before the rename: the temporary file goes, and whatever the id
  // held stays as it was.
  for (const digest::Sha256Sum& want : expected) {
    if (want != sum.value) return {0, ErrDigestMismatch};
  }
  // Set before the rename, so that a kept file is never seen without them;
  // the upload time is the wall clock's, which the next start compares.
  if (keep) {
    if (Error err = fs->SetAttributes(temp.file, temp.path, {contentType, sum.value, wallClock()})) return {0, err};
    if (Error err = fs->Sync(temp.file, temp.path)) return {0, err};
  }
  if (Error err = fs->Close(temp.file, temp.path)) return {0, err};

  // Everything the table update needs is made before the rename, so that
  // nothing after it can fail: a stored file always has its entry and timer.
  const std::string final = path(id);
  pendingEntry fresh(*this, id, contentType, count, sum.value);

  // The rename and the table update happen under this id's lock, which
  // expire also holds from its table removal through its file removal. So
  // for one id, the order of renames is the order of table updates (the
  // entry that remains describes the file that remains), and an expiry
  // never deletes a file whose entry has not been put in the table yet.
  // Only operations on this id wait; mu itself never covers the rename.
  // The file replaced is held open across the rename and closed once the
  // id's lock is released (declared first, it is destroyed last).
  {
    io::File replaced;
    idLocks::Guard fileLock(fileLocks, id);
    const int64_t replacedSize = markRenaming(id, true);
    if (replacedSize >= 0) replaced = holdOpen(final);
    if (Error err = fs->Rename(temp.path, final)) {
      markRenaming(id, false);
      return {0, err};
    }
    temp.Release();
    fresh.Commit();
    if (replacedSize >= static_cast<int64_t>(closeAsideMin)) closeAside(std::move(replaced));
  }
  // The rename reaches the disk before the answer. The artifact is in
  // place by now whatever this says: a failure is reported all the same,
  // since what was asked for, surviving a power loss, is not assured.
  if (keep) {
    if (Error err = fs->SyncDir(dir)) return {0, err};
  }
  return {count, Error(), sum.value};
}

Store::GetResult fileStore::Get(const std::string& id) {
  std::optional<sharedType> type;
  digest::Sha256Sum sum;
  uint64_t generation;
  int64_t size;
  {
    sync::MutexLock lock(mu);
    auto it = entries.find(id);
    // An entry past its deadline is gone, though its timer may not have
    // removed it yet.
    if (it == entries.end() || timers->Now() >= it->second.deadline) return {};
    if (it->second.renaming) {
      lock.Unlock();
      return getUnderIdLock(id);
    }
    type.emplace(it->second.contentType);
    sum = it->second.digest;
    generation = it->second.generation;
    size = it->second.size;
  }
  // Built in the thread's buffer: a download allocates no path.
  thread_local std::string file;
  file.assign(dir).append(1, '/').append(id);
  GetResult got;
  if (Error err = fs->Open(file, got.file)) {
    // A file that is gone (removed by its expiry or from outside) is a
    // missing artifact; any other failure is not, and says so.
    if (ErrnoOf(err) != ENOENT) got.err = err;
    return got;
  }
  // A Put of this id may have renamed its file between the lookup and the
  // open, and the digest must be the opened file's. Every Put marks the
  // entry before its rename, and the mark stays until its new entry
  // replaces this one: so when the entry is still the one looked up and
  // unmarked, no rename of the id has begun since the lookup, and the file
  // opened is the entry's.
  if (!isUnmarkedGeneration(id, generation)) return getUnderIdLock(id);
  got.contentType = type->value();
  got.digest = sum;
  got.size = size;
  got.found = true;
  return got;
}

// Whether id has an entry now.
bool fileStore::hasEntry(const std::string& id) {
  sync::MutexLock lock(mu);
  return entries.find(id) != entries.end();
}

// Whether id's entry is still the one of generation, with no rename of the
// id begun.
bool fileStore::isUnmarkedGeneration(const std::string& id, uint64_t generation) {
  sync::MutexLock lock(mu);
  auto it = entries.find(id);
  return it != entries.end() && it->second.generation == generation && !it->second.renaming;
}

// Marks (or unmarks) id's entry as having a rename of its file under way;
// the size of the entry's file, or -1 when the id had no entry. Called
// under the id's lock.
int64_t fileStore::markRenaming(const std::string& id, bool renaming) {
  sync::MutexLock lock(mu);
  auto it = entries.find(id);
  if (it == entries.end()) return -1;
  it->second.renaming = renaming;
  return it->second.size;
}

// Get when the entry and the file it found may not agree: every rename of
// the id's file happens with its table update under the id's lock, so
// under it they do.
Store::GetResult fileStore::getUnderIdLock(const std::string& id) {
  idLocks::Guard fileLock(fileLocks, id);
  std::optional<sharedType> type;
  digest::Sha256Sum sum;
  int64_t size;
  {
    sync::MutexLock lock(mu);
    auto it = entries.find(id);
    if (it == entries.end() || timers->Now() >= it->second.deadline) return {};
    type.emplace(it->second.contentType);
    sum = it->second.digest;
    size = it->second.size;
  }
  GetResult got;
  if (Error err = fs->Open(path(id), got.file)) {
    if (ErrnoOf(err) != ENOENT) got.err = err;
    return got;
  }
  got.contentType = type->value();
  got.digest = sum;
  got.size = size;
  got.found = true;
  return got;
}

void fileStore::expire(const std::string& id, uint64_t generation) {
  idLocks::Guard fileLock(fileLocks, id);
  entryTable::node_type removed;  // dies after the lock is released
  {
    sync::MutexLock lock(mu);
    auto it = entries.find(id);
    // A later Put replaced the entry this timer belonged to: its file and
    // entry are not ours to remove.
    if (it == entries.end() || it->second.generation != generation) return;
    removed = entries.extract(it);
    shrinkAfterExpiry();
  }
  {
    // Freed at the end of this block, outside the directory's lock, and
    // before the bytes are counted as gone.
    const std::string file = path(id);
    io::File held = holdOpen(file);
    fs->Remove(file);
  }
  if (listener) listener->Expired(removed.mapped().size);
}

int64_t fileStore::Adopt(std::vector<KeptFile>& kept, const DiscardedFn& discarded) {
  // Those with the most time left have the first claim on the store limit.
  std::vector<bool> fits(kept.size(), true);
  for (size_t i = 0; i < kept.size(); ++i) {
    if (listener && !listener->Kept(kept[i].size)) {
      fits[i] = false;
      (void)fs->Remove(path(kept[i].id));
      if (discarded) discarded(kept[i].id, "over the store limit");
    }
  }
  // Armed soonest first: a timer queue finds a later deadline's place at
  // once, where the reverse order would walk every pending timer each time.
  int64_t adopted = 0;
  for (size_t i = kept.size(); i-- > 0;) {
    if (!fits[i]) continue;
    KeptFile& k = kept[i];
    uint64_t generation = ++lastGeneration;
    entry fresh{sharedType(k.contentType), timers->NewTimer(StoreExpiry(*this, k.id, generation)), generation,
                k.size, k.digest};
    {
      sync::MutexLock lock(mu);
      auto [it, inserted] = entries.emplace(k.id, std::move(fresh));
      it->second.deadline = timers->Now() + k.left;
      it->second.timer->Start(k.left);
    }
    if (listener) listener->Stored(k.size, -1);
    ++adopted;
  }
  return adopted;
}

// The bucket array never shrinks by itself: after a burst has expired it
// would keep a slot for every artifact of the burst. Once it is eight times
// larger than needed, it is made twice the size needed, keeping the room
// that pending Puts hold.
void fileStore::shrinkAfterExpiry() {
  size_t needed = std::max(entries.size() + reservedInserts, initialBuckets);
  if (entries.bucket_count() / 8 <= needed) return;
  try {
    entries.rehash(2 * needed);
  } catch (const std::bad_alloc&) {
    // Keeps the larger array; the next expiry tries again.
  }
}

// Marks an id kept on the heap in StoreExpiry::idBytes: no inline count is
// this large.
constexpr unsigned char heapMark = 0xff;
static_assert(heapMark > 23);

}  // namespace

StoreExpiry::StoreExpiry(Store& store, std::string_view id, uint64_t generation)
    : store(&store), generation(generation) {
  setId(id);
}

StoreExpiry::StoreExpiry(const StoreExpiry& other) : store(other.store), generation(other.generation) {
  setId(other.id());
}

StoreExpiry::StoreExpiry(StoreExpiry&& other) noexcept : store(other.store), generation(other.generation) {
  std::memcpy(idBytes, other.idBytes, sizeof idBytes);
  other.idBytes[inlineCapacity] = 0;  // other keeps an empty inline id and no heap copy
}

StoreExpiry::~StoreExpiry() {
  if (static_cast<unsigned char>(idBytes[inlineCapacity]) != heapMark) return;
  char* heap;
  std::memcpy(&heap, idBytes, sizeof heap);
  delete[] heap;
}

void StoreExpiry::setId(std::string_view id) {
  if (id.size() <= inlineCapacity) {
    std::memcpy(idBytes, id.data(), id.size());
    idBytes[inlineCapacity] = static_cast<char>(id.size());
    return;
  }
  char* heap = new char[id.size()];
  std::memcpy(heap, id.data(), id.size());
  size_t size = id.size();
  std::memcpy(idBytes, &heap, sizeof heap);
  std::memcpy(idBytes + sizeof heap, &size, sizeof size);
  idBytes[inlineCapacity] = static_cast<char>(heapMark);
}

std::string_view StoreExpiry::id() const noexcept {
  auto count = static_cast<unsigned char>(idBytes[inlineCapacity]);
  if (count != heapMark) return {idBytes, count};
  const char* heap;
  size_t size;
  std::memcpy(&heap, idBytes, sizeof heap);
  std::memcpy(&size, idBytes + sizeof heap, sizeof size);
  return {heap, size};
}

// Only the store makes these, with itself as store.
void StoreExpiry::operator()() const { static_cast<fileStore*>(store)->expire(std::string(id()), generation); }

std::shared_ptr<StoreFileSystem> SystemStoreFileSystem() {
  static const std::shared_ptr<StoreFileSystem> system = std::make_shared<systemFileSystem>();
  return system;
}

std::unique_ptr<StoreTimers> NewSystemStoreTimers() { return std::make_unique<systemTimers>(); }

std::unique_ptr<Store> NewStore(std::string dir, std::chrono::nanoseconds ttl) {
  return NewStoreWithSeams(std::move(dir), ttl, StoreSeams{});
}

std::unique_ptr<Store> NewStore(std::string dir, std::chrono::nanoseconds ttl, StoreListener& listener) {
  return std::make_unique<fileStore>(std::move(dir), ttl, StoreSeams{}, &listener);
}

std::unique_ptr<Store> NewStoreWithSeams(std::string dir, std::chrono::nanoseconds ttl, StoreSeams seams) {
  return std::make_unique<fileStore>(std::move(dir), ttl, std::move(seams), nullptr);
}

std::unique_ptr<Store> NewStoreWithSeams(std::string dir, std::chrono::nanoseconds ttl, StoreSeams seams,
                                         StoreListener& listener) {
  return std::make_unique<fileStore>(std::move(dir), ttl, std::move(seams), &listener);
}

KeptStore NewKeptStoreWithSeams(std::string dir, std::chrono::nanoseconds ttl, StoreSeams seams,
                                StoreListener* listener, const DiscardedFn& discarded) {
  KeptStore r;
  if (Error err = ProbeUserAttributes(dir)) {
    r.err = err;
    return r;
  }
  auto store = std::make_unique<fileStore>(dir, ttl, std::move(seams), listener, true);
  KeptScan scan = ScanKeptDir(dir, ttl, store->WallNow(), discarded);
  if (scan.err) {
    r.err = scan.err;
    return r;
  }
  r.kept = store->Adopt(scan.kept, discarded);
  r.store = std::move(store);
  return r;
}

KeptStore NewKeptStore(std::string dir, std::chrono::nanoseconds ttl, StoreListener& listener,
                       const DiscardedFn& discarded) {
  return NewKeptStoreWithSeams(std::move(dir), ttl, StoreSeams{}, &listener, discarded);
}

}  // namespace tolvane
