// Many threads uploading, overwriting and downloading a few ids while their
// artifacts expire within milliseconds. Every upload describes itself (id,
// tag, length, a payload derived from the tag), so a download can tell a
// whole file from a partial or mixed one.
#include <dirent.h>
#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdlib>
#include <map>
#include <mutex>
#include <random>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "service/store.h"
#include "service/store_seams.h"
#include "tests/support/temp_dir.h"

namespace tolvane {
namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

constexpr auto runFor = 2s;
constexpr auto ttl = 5ms;
constexpr auto hang = 10s;
const std::vector<std::string> ids = {"a", "b", "A"};

char payloadByte(uint64_t tag, size_t i) { return static_cast<char>('a' + (tag * 7 + i) % 26); }

std::string header(const std::string& id, uint64_t tag, size_t payload) {
  return id + ":" + std::to_string(tag) + ":" + std::to_string(payload) + "\n";
}

std::string contentTypeOf(uint64_t tag) { return "application/x-tag-" + std::to_string(tag); }

struct parsed {
  bool whole = false;
  std::string id;
  uint64_t tag = 0;
};

// Checks that content is exactly what the upload named in its header sent.
parsed parse(const std::string& content) {
  parsed p;
  size_t c1 = content.find(':'), c2 = content.find(':', c1 + 1), nl = content.find('\n');
  if (c1 == std::string::npos || c2 == std::string::npos || nl == std::string::npos || !(c1 < c2 && c2 < nl)) return p;
  p.id = content.substr(0, c1);
  p.tag = std::stoull(content.substr(c1 + 1, c2 - c1 - 1));
  size_t payload = std::stoull(content.substr(c2 + 1, nl - c2 - 1));
  if (content.size() != nl + 1 + payload) return p;
  for (size_t i = 0; i < payload; ++i) {
    if (content[nl + 1 + i] != payloadByte(p.tag, i)) return p;
  }
  p.whole = true;
  return p;
}

// Streams one upload in pieces of varying size; optionally fails part way.
class uploadBody : public io::Reader {
 public:
  uploadBody(const std::string& id, uint64_t tag, size_t payload, bool fail, uint32_t seed)
      : head(header(id, tag, payload)), tag(tag), total(head.size() + payload), rng(seed) {
    if (fail) failAfter = static_cast<long>(rng() % total);
  }
  io::ReadResult Read(char* buf, size_t len) override {
    if (failAfter >= 0 && pos >= static_cast<size_t>(failAfter)) return {0, NewError("client went away")};
    size_t limit = total;
    if (failAfter >= 0) limit = std::min(limit, static_cast<size_t>(failAfter));
    size_t n = std::min({len, limit - pos, static_cast<size_t>(1 + rng() % 20000)});
    for (size_t k = 0; k < n; ++k, ++pos) {
      buf[k] = pos < head.size() ? head[pos] : payloadByte(tag, pos - head.size());
    }
    return {n, Error()};
  }
  size_t size() const { return total; }

 private:
  std::string head;
  uint64_t tag;
  size_t total, pos = 0;
  std::mt19937 rng;
  long failAfter = -1;
};

std::string readAll(io::File& f) {
  std::string out;
  char buf[16384];
  for (;;) {
    io::ReadResult r = f.Read(buf, sizeof buf);
    out.append(buf, r.value);
    if (r.err || r.value == 0) return out;
  }
}

// Records, per final path, the order in which uploads were renamed into
// place, and every removal that failed.
class recordingFileSystem : public StoreFileSystemWrapper {
 public:
  Error Rename(const std::string& from, const std::string& to) override {
    // Noted before the rename, so anyone who can open the file finds it here.
    uint64_t tag = tagOf(from);
    {
      std::lock_guard lock(mu);
      renameSeq[tag] = ++renames[to];
      lastRenamed[to] = tag;
    }
    Error err = target().Rename(from, to);
    if (err) failedRenames++;
    return err;
  }
  Error Remove(const std::string& path) override {
    Error err = target().Remove(path);
    if (err) {
      std::lock_guard lock(mu);
      failedRemoves.push_back(err.Text());
    }
    return err;
  }

  std::mutex mu;
  std::map<uint64_t, uint64_t> renameSeq;          // tag -> its place among renames onto its path
  std::map<std::string, uint64_t> renames;         // final path -> renames so far
  std::map<std::string, uint64_t> lastRenamed;     // final path -> tag
  std::vector<std::string> failedRemoves;
  std::atomic<int> failedRenames{0};

 private:
  static uint64_t tagOf(const std::string& path) {
    char buf[256] = {};
    int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) return 0;
    ssize_t n = ::read(fd, buf, sizeof buf - 1);
    ::close(fd);
    if (n <= 0) return 0;
    std::string head(buf, static_cast<size_t>(n));
    size_t c1 = head.find(':'), c2 = head.find(':', c1 + 1);
    if (c1 == std::string::npos || c2 == std::string::npos) return 0;
    return std::stoull(head.substr(c1 + 1, c2 - c1 - 1));
  }
};

TEST(StoreStress, ConcurrentUploadsDownloadsAndExpiriesStayConsistent) {
  testing::TempDir temp;
  const std::string root = temp.path(), dir = root + "/content";
  ASSERT_EQ(::mkdir(dir.c_str(), 0755), 0);
  auto fs = std::make_shared<recordingFileSystem>();
  std::unique_ptr<Store> store = NewStoreWithSeams(dir, ttl, StoreSeams{fs, nullptr, nullptr});

  std::atomic<uint64_t> nextTag{0};
  std::atomic<bool> stop{false};
  std::atomic<long> uploads{0}, downloadsFound{0};
  std::mutex mu;
  std::map<uint64_t, std::string> owner;  // tag -> id, guarded by mu; set before the Put starts
  std::set<uint64_t> failed;              // guarded by mu

  auto uploader = [&](uint32_t seed) {
    std::mt19937 rng(seed);
    while (!stop) {
      const std::string& id = ids[rng() % ids.size()];
      uint64_t tag = ++nextTag;
      size_t payload = rng() % 4 == 0 ? 0 : rng() % 80000;
      bool fail = rng() % 6 == 0;
      {
        std::lock_guard lock(mu);
        owner[tag] = id;
        if (fail) failed.insert(tag);
      }
      uploadBody body(id, tag, payload, fail, rng());
      auto start = Clock::now();
      Store::PutResult r = store->Put(id, body, contentTypeOf(tag));
      if (fail) {
        EXPECT_FALSE(r.err.ok());
        EXPECT_EQ(r.value, 0);
      } else {
        EXPECT_TRUE(r.err.ok()) << r.err.Text();
        EXPECT_EQ(r.value, static_cast<int64_t>(body.size()));
        ++uploads;
        // No timer armed for this upload or a later one can fire before
        // start + ttl; an older one must not remove what this Put stored.
        bool found = store->Get(id).found;
        if (!found && Clock::now() - start < ttl) ADD_FAILURE() << "an older expiry removed upload " << tag;
      }
    }
  };
  auto downloader = [&](uint32_t seed) {
    std::mt19937 rng(seed);
    while (!stop) {
      const std::string& id = ids[rng() % ids.size()];
      Store::GetResult g = store->Get(id);
      if (!g.found) continue;
      ++downloadsFound;
      std::string content = readAll(g.file);
      parsed p = parse(content);
      ASSERT_TRUE(p.whole) << "partial or mixed file for " << id << ": " << content.substr(0, 40);
      ASSERT_EQ(p.id, id);
      ASSERT_EQ(g.contentType.rfind("application/x-tag-", 0), 0u) << g.contentType;
      uint64_t typeTag = std::stoull(g.contentType.substr(18));
      std::lock_guard lock(mu);
      EXPECT_EQ(failed.count(p.tag), 0u) << "a failed upload was served";
      EXPECT_EQ(owner[typeTag], id) << "content type of another id";
      // The file is the entry's own or one renamed into place after it.
      std::lock_guard fsLock(fs->mu);
      EXPECT_GE(fs->renameSeq[p.tag], fs->renameSeq[typeTag]);
    }
  };

  std::vector<std::thread> threads;
  for (uint32_t i = 0; i < 4; ++i) threads.emplace_back(uploader, 100 + i);
  for (uint32_t i = 0; i < 2; ++i) threads.emplace_back(downloader, 200 + i);
  std::this_thread::sleep_for(runFor);
  stop = true;
  for (std::thread& t : threads) t.join();

  EXPECT_GT(uploads.load(), 0);
  EXPECT_GT(downloadsFound.load(), 0) << "no download overlapped a live artifact";
  EXPECT_EQ(fs->failedRenames.load(), 0);
  for (const std::string& name : tolvane::testing::ListDir(dir)) {
    EXPECT_EQ(name.find(".tmp-"), std::string::npos) << "temporary file left: " << name;
  }

  // Quiet now: an entry still present is the last one put in the table, and
  // its file must be the last one renamed into place, whole.
  for (const std::string& id : ids) {
    Store::GetResult g = store->Get(id);
    if (!g.found) continue;  // expired meanwhile
    parsed p = parse(readAll(g.file));
    ASSERT_TRUE(p.whole) << id;
    std::lock_guard lock(fs->mu);
    EXPECT_EQ(contentTypeOf(p.tag), g.contentType) << "the entry of " << id << " describes another file";
    EXPECT_EQ(p.tag, fs->lastRenamed[dir + "/" + id]);
  }

  // Every file that was put in place has a timer of its own to remove it.
  auto until = Clock::now() + hang;
  while (!tolvane::testing::ListDir(dir).empty() && Clock::now() < until) std::this_thread::sleep_for(5ms);
  EXPECT_EQ(tolvane::testing::ListDir(dir), std::vector<std::string>{}) << "files outlived every timer";
  std::lock_guard lock(fs->mu);
  // Only expiry removes stored files here, so a failed removal means some
  // expiry found its file already deleted by another.
  EXPECT_EQ(fs->failedRemoves, std::vector<std::string>{});
  store.reset();
}

}  // namespace
}  // namespace tolvane
