// The expiring file store: uploads stream into a temporary file that is
// renamed over the artifact's file, and the in-memory table of content types
// and expiry timers is updated under mu. Safe for concurrent use.
#include "store.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <mutex>
#include <random>
#include <unordered_map>
#include <utility>
#include <vector>

#include "internal/sync/mutex.h"
#include "internal/timer/timer.h"

namespace tolvane {
namespace {

constexpr size_t copyBufferSize = 32 * 1024;
constexpr int createAttempts = 10000;

class systemFileSystem : public StoreFileSystem {
 public:
  int CreateExclusive(const std::string& path, io::File& file) override {
    int fd;
    do {
      fd = ::open(path.c_str(), O_RDWR | O_CREAT | O_EXCL | O_CLOEXEC, 0600);
    } while (fd < 0 && errno == EINTR);
    if (fd < 0) return errno;
    file = io::File(fd);
    return 0;
  }

  int Write(io::File& file, const char* data, size_t len) override {
    while (len > 0) {
      ssize_t n = ::write(file.fd(), data, len);
      if (n < 0) {
        if (errno == EINTR) continue;
        return errno;
      }
      if (n == 0) return EIO;  // no progress on a regular file: give up rather than spin
      data += n;
      len -= static_cast<size_t>(n);
    }
    return 0;
  }

  int Close(io::File& file) override { return ErrnoOf(file.Close()); }

  int Rename(const std::string& from, const std::string& to) override {
    if (::rename(from.c_str(), to.c_str()) == 0) return 0;
    // A file never replaces a directory; Linux says EISDIR, and the store
    // reports it as the name being taken, which is what it means here.
    return errno == EISDIR ? EEXIST : errno;
  }

  int Remove(const std::string& path) override {
    if (::unlink(path.c_str()) == 0) return 0;
    int unlinkErr = errno;
    if (::rmdir(path.c_str()) == 0) return 0;
    return unlinkErr;
  }
};

uint32_t randomUint32() {
  // One engine per thread: no lock, and each is seeded unpredictably.
  thread_local std::mt19937 engine = [] {
    std::random_device device;
    std::seed_seq seed{device(), device(), device(), device(), device(), device(), device(), device()};
    return std::mt19937(seed);
  }();
  return static_cast<uint32_t>(engine());
}

// A mutex per id, alive while someone holds or waits for it. Only operations
// on one id wait for each other; the map's own mutex is held just to find or
// drop a slot.
class idLocks {
  struct slot {
    // Guards no member, so a plain mutex: it orders one id's file steps,
    // from a Guard's construction to its destruction.
    std::mutex mu;
    // Guarded by idLocks::mu_, which an annotation here cannot name.
    int users = 0;
  };

 public:
  class Guard {
   public:
    Guard(idLocks& owner, std::string id) : owner_(owner), id_(std::move(id)) {
      slot_ = owner_.join(id_);
      slot_->mu.lock();
    }
    ~Guard() {
      slot_->mu.unlock();
      owner_.leave(id_, slot_);
    }
    Guard(const Guard&) = delete;
    Guard& operator=(const Guard&) = delete;

   private:
    idLocks& owner_;
    std::string id_;
    slot* slot_;
  };

 private:
  slot* join(const std::string& id) EXCLUDES(mu_) {
    sync::MutexLock lock(mu_);
    slot* s = &slots_[id];
    ++s->users;
    return s;
  }
  void leave(const std::string& id, slot* s) EXCLUDES(mu_) {
    sync::MutexLock lock(mu_);
    if (--s->users == 0) slots_.erase(id);
  }

  sync::Mutex mu_;
  std::unordered_map<std::string, slot> slots_ GUARDED_BY(mu_);  // nodes never move
};

struct entry {
  std::string contentType;
  timer::Timer timer;
  uint64_t generation;  // which Put made this entry; its timer carries the same number
};

class fileStore : public Store {
 public:
  fileStore(std::string dir, std::chrono::nanoseconds ttl, StoreSeams seams)
      : dir(std::move(dir)),
        ttl(ttl),
        fs(seams.fs ? std::move(seams.fs) : SystemStoreFileSystem()),
        random(seams.random ? std::move(seams.random) : randomUint32),
        timers(std::make_unique<timer::Queue>()) {}

  ~fileStore() override {
    // Joins the timer thread first, so no expire runs on a half-destroyed store.
    timers.reset();
  }

  PutResult Put(const std::string& id, io::Reader& body, const std::string& contentType) override;
  GetResult Get(const std::string& id) override;

 private:
  struct tempFile {
    io::File file;
    std::string path;
    Error err;
  };
  tempFile createTemp(const std::string& id);
  void expire(const std::string& id, uint64_t generation);
  std::string path(const std::string& id) const { return dir + "/" + id; }

  const std::string dir;
  const std::chrono::nanoseconds ttl;
  const std::shared_ptr<StoreFileSystem> fs;
  const std::function<uint32_t()> random;

  // Ties each rename or removal of an id's file to its table change; see Put.
  idLocks fileLocks;

  sync::Mutex mu;
  std::unordered_map<std::string, std::shared_ptr<const entry>> entries GUARDED_BY(mu);
  uint64_t lastGeneration GUARDED_BY(mu) = 0;

  std::unique_ptr<timer::Queue> timers;
};

fileStore::tempFile fileStore::createTemp(const std::string& id) {
  std::string prefix = dir;
  if (prefix.empty() || prefix.back() != '/') prefix += '/';
  prefix += id;
  prefix += ".tmp-";
  tempFile t;
  for (int attempt = 0; attempt < createAttempts; ++attempt) {
    t.path = prefix + std::to_string(random());
    int err = fs->CreateExclusive(t.path, t.file);
    if (err == 0) return t;
    if (err != EEXIST) {
      t.err = MakePathError("open", t.path, err);
      return t;
    }
  }
  t.err = NewError("createtemp " + dir + "/" + id + ".tmp-*: file already exists");
  return t;
}

Store::PutResult fileStore::Put(const std::string& id, io::Reader& body, const std::string& contentType) {
  tempFile temp = createTemp(id);
  if (temp.err) return {0, temp.err};

  int64_t count = 0;
  Error copyErr;
  std::vector<char> buf(copyBufferSize);
  for (;;) {
    io::ReadResult r = body.Read(buf.data(), buf.size());
    if (r.n > 0) {
      if (int err = fs->Write(temp.file, buf.data(), r.n); err != 0) {
        copyErr = MakePathError("write", temp.path, err);
        break;
      }
      count += static_cast<int64_t>(r.n);
    }
    if (r.err) {
      copyErr = r.err;
      break;
    }
    if (r.n == 0) break;
  }
  if (copyErr) {
    fs->Close(temp.file);
    fs->Remove(temp.path);
    return {0, copyErr};
  }
  if (int err = fs->Close(temp.file); err != 0) {
    fs->Remove(temp.path);
    return {0, MakePathError("close", temp.path, err)};
  }

  // The rename and the table update happen under this id's lock, which
  // expire also holds from its table removal through its file removal. So
  // for one id, the order of renames is the order of table updates (the
  // entry that remains describes the file that remains), and an expiry
  // never deletes a file whose entry has not been put in the table yet.
  // Only operations on this id wait; mu itself never covers the rename.
  idLocks::Guard fileLock(fileLocks, id);
  std::string final = path(id);
  if (int err = fs->Rename(temp.path, final); err != 0) {
    fs->Remove(temp.path);
    return {0, MakePathError("rename", temp.path + " " + final, err)};
  }
  sync::MutexLock lock(mu);
  auto& current = entries[id];
  if (current) current->timer.Stop();  // a callback that has started finds a newer generation and does nothing
  uint64_t generation = ++lastGeneration;
  auto fresh = std::make_shared<entry>();
  fresh->contentType = contentType;
  fresh->generation = generation;
  fresh->timer = timers->AfterFunc(ttl, [this, id, generation] { expire(id, generation); });
  current = std::move(fresh);
  return {count, Error()};
}

Store::GetResult fileStore::Get(const std::string& id) {
  std::shared_ptr<const entry> found;
  {
    sync::MutexLock lock(mu);
    auto it = entries.find(id);
    if (it == entries.end()) return {};
    found = it->second;
  }
  int fd = ::open(path(id).c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return {};
  return {io::File(fd), found->contentType, true};
}

void fileStore::expire(const std::string& id, uint64_t generation) {
  idLocks::Guard fileLock(fileLocks, id);
  {
    sync::MutexLock lock(mu);
    auto it = entries.find(id);
    // A later Put replaced the entry this timer belonged to: its file and
    // entry are not ours to remove.
    if (it == entries.end() || it->second->generation != generation) return;
    entries.erase(it);
  }
  fs->Remove(path(id));
}

}  // namespace

std::shared_ptr<StoreFileSystem> SystemStoreFileSystem() {
  static const std::shared_ptr<StoreFileSystem> system = std::make_shared<systemFileSystem>();
  return system;
}

std::unique_ptr<Store> NewStore(std::string dir, std::chrono::nanoseconds ttl) {
  return NewStoreWithSeams(std::move(dir), ttl, StoreSeams{});
}

std::unique_ptr<Store> NewStoreWithSeams(std::string dir, std::chrono::nanoseconds ttl, StoreSeams seams) {
  return std::make_unique<fileStore>(std::move(dir), ttl, std::move(seams));
}

}  // namespace tolvane
