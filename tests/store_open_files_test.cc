// The descriptors of downloads under way: shared by the downloads of one
// version, never handed out for a version the entry no longer has or for a
// file removed from outside, and never kept open by the store itself, so
// that a replaced or expired file keeps its blocks only while a download
// sends it (none is held when the listener counts the bytes as gone); a
// download keeps its version to its end.
#include <dirent.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "internal/digest/sha256.h"
#include "store.h"
#include "store_seams.h"
#include "tests/support/hand_fired_timers.h"
#include "tests/support/response_recorder.h"
#include "tests/support/temp_dir.h"

namespace tolvane {
namespace {

using namespace std::chrono_literals;
using testing::StringReader;

// What this process holds open under dir, as /proc shows the descriptors'
// files: "DIR/a", or "DIR/a (deleted)" for a file without a name.
std::vector<std::string> held(const std::string& dir) {
  std::vector<std::string> out;
  DIR* d = ::opendir("/proc/self/fd");
  if (d == nullptr) return {"<no /proc/self/fd>"};
  while (dirent* e = ::readdir(d)) {
    char target[4096];
    std::string link = std::string("/proc/self/fd/") + e->d_name;
    ssize_t n = ::readlink(link.c_str(), target, sizeof target - 1);
    if (n <= 0) continue;
    std::string file(target, static_cast<size_t>(n));
    if (file.rfind(dir + "/", 0) == 0) out.push_back(file);
  }
  ::closedir(d);
  std::sort(out.begin(), out.end());
  return out;
}

std::string readAt(const io::File& file, int64_t size) {
  std::string out(static_cast<size_t>(size), '\0');
  ssize_t n = ::pread(file.fd(), out.data(), out.size(), 0);
  out.resize(n < 0 ? 0 : static_cast<size_t>(n));
  return out;
}

digest::Sha256Sum sumOf(const std::string& data) {
  Result<digest::Sha256Sum> sum = digest::Sha256Of(data);
  EXPECT_TRUE(sum.err.ok());
  return sum.value;
}

// Looks at what the process holds under the content directory at the very
// moment the store reports a change.
class snapshotListener : public StoreListener {
 public:
  explicit snapshotListener(std::string dir) : dir(std::move(dir)) {}
  void Stored(int64_t, int64_t replaced) noexcept override {
    if (replaced >= 0) take(atReplace);
  }
  void Expired(int64_t) noexcept override { take(atExpiry); }

  std::vector<std::vector<std::string>> atReplace, atExpiry;  // guarded by mu

 private:
  void take(std::vector<std::vector<std::string>>& into) {
    std::vector<std::string> now = held(dir);
    std::lock_guard lock(mu);
    into.push_back(std::move(now));
  }
  std::mutex mu;
  const std::string dir;
};

class StoreOpenFilesTest : public ::testing::Test {
 protected:
  void SetUp() override {
    dir = temp.path() + "/content";
    ASSERT_EQ(::mkdir(dir.c_str(), 0755), 0);
    listener = std::make_unique<snapshotListener>(dir);
    store = NewStoreWithSeams(dir, 15min, StoreSeams{nullptr, nullptr, timers}, *listener);
  }
  void TearDown() override { store.reset(); }

  void put(const std::string& id, const std::string& body) {
    StringReader reader(body);
    ASSERT_TRUE(store->Put(id, reader, "text/plain").err.ok());
  }
  // A download that is over: the descriptor let go of at once.
  std::string download(const std::string& id) {
    Store::SharedGetResult got = store->GetShared(id);
    if (!got.found) return "<absent>";
    return readAt(*got.file, got.size);
  }

  testing::TempDir temp;
  std::string dir;
  std::shared_ptr<testing::HandFiredTimers> timers = std::make_shared<testing::HandFiredTimers>();
  std::unique_ptr<snapshotListener> listener;
  std::unique_ptr<Store> store;
};

TEST_F(StoreOpenFilesTest, DownloadsUnderWayShareOneDescriptorAndANewVersionGetsItsOwn) {
  put("a", "first");
  Store::SharedGetResult one = store->GetShared("a");
  Store::SharedGetResult two = store->GetShared("a");
  ASSERT_TRUE(one.found && two.found);
  EXPECT_EQ(one.file.get(), two.file.get()) << "a version being sent was opened again";
  EXPECT_EQ(one.size, 5);
  EXPECT_EQ(one.contentType, "text/plain");
  EXPECT_EQ(one.digest, sumOf("first"));
  EXPECT_EQ(store->Get("a").size, 5);

  put("a", "second!");
  Store::SharedGetResult three = store->GetShared("a");
  ASSERT_TRUE(three.found);
  EXPECT_NE(three.file.get(), one.file.get()) << "the replaced version was handed out";
  EXPECT_EQ(three.size, 7);
  EXPECT_EQ(three.digest, sumOf("second!"));
  EXPECT_EQ(readAt(*three.file, three.size), "second!");
  // The downloads that began before the overwrite keep their version.
  EXPECT_EQ(readAt(*one.file, one.size), "first");
  EXPECT_EQ(held(dir), (std::vector<std::string>{dir + "/a", dir + "/a (deleted)"}));
  one = {};
  two = {};
  EXPECT_EQ(held(dir), std::vector<std::string>{dir + "/a"}) << "the replaced file is still held";
  three = {};
  EXPECT_EQ(held(dir), std::vector<std::string>{}) << "the store keeps a descriptor of its own";
}

TEST_F(StoreOpenFilesTest, NoFileIsHeldWhenAnOverwriteOrExpiryIsCounted) {
  put("a", "first");
  ASSERT_EQ(download("a"), "first");
  put("a", "second");
  ASSERT_EQ(download("a"), "second");
  timers->RunPending();
  ASSERT_EQ(listener->atReplace.size(), 1u);
  EXPECT_EQ(listener->atReplace[0], std::vector<std::string>{}) << "held when the replaced bytes were counted gone";
  ASSERT_EQ(listener->atExpiry.size(), 1u);
  EXPECT_EQ(listener->atExpiry[0], std::vector<std::string>{}) << "held when the expired bytes were counted gone";
  EXPECT_EQ(download("a"), "<absent>");
}

TEST_F(StoreOpenFilesTest, ADownloadUnderWayKeepsItsVersionToItsEnd) {
  put("a", "first");
  Store::SharedGetResult underWay = store->GetShared("a");
  ASSERT_TRUE(underWay.found);
  put("a", "second");
  EXPECT_EQ(download("a"), "second");
  timers->RunPending();  // the second upload expires too
  EXPECT_EQ(download("a"), "<absent>");
  EXPECT_EQ(readAt(*underWay.file, underWay.size), "first");
  EXPECT_EQ(held(dir), std::vector<std::string>{dir + "/a (deleted)"});
  underWay = {};
  EXPECT_EQ(held(dir), std::vector<std::string>{});
}

TEST_F(StoreOpenFilesTest, AFileRemovedFromOutsideIsNotServedFromADownloadUnderWay) {
  put("a", "data");
  Store::SharedGetResult underWay = store->GetShared("a");
  ASSERT_TRUE(underWay.found);
  ASSERT_EQ(::unlink((dir + "/a").c_str()), 0);
  EXPECT_EQ(download("a"), "<absent>");
  EXPECT_EQ(readAt(*underWay.file, underWay.size), "data");
  underWay = {};
  EXPECT_EQ(held(dir), std::vector<std::string>{});
}

TEST_F(StoreOpenFilesTest, ManyIdsDownloadedAtOnceEachGetTheirOwn) {
  // More ids than the cache has slots, so that ids share slots.
  std::vector<Store::SharedGetResult> underWay;
  for (int i = 0; i < 200; ++i) {
    const std::string id = "id-" + std::to_string(i);
    put(id, id);
    underWay.push_back(store->GetShared(id));
  }
  for (int i = 0; i < 200; ++i) {
    const std::string id = "id-" + std::to_string(i);
    SCOPED_TRACE(id);
    ASSERT_TRUE(underWay[i].found);
    EXPECT_EQ(readAt(*underWay[i].file, underWay[i].size), id);
    EXPECT_EQ(download(id), id);
  }
  underWay.clear();
  EXPECT_EQ(held(dir), std::vector<std::string>{});
}

// Downloads while the id is overwritten and expires again and again: each
// gets the bytes, size and digest of one version, never one version's
// bytes with another's digest or size, and once it is all over nothing
// replaced or removed is held.
TEST_F(StoreOpenFilesTest, ConcurrentDownloadsPairEachVersionWithItsBytes) {
  const std::string versions[] = {std::string(4096, 'a'), std::string(4096, 'b'), std::string(1000, 'c')};
  const digest::Sha256Sum sums[] = {sumOf(versions[0]), sumOf(versions[1]), sumOf(versions[2])};
  put("x", versions[0]);
  std::atomic<bool> stop{false};
  std::atomic<int> reads{0}, mismatches{0};
  std::vector<std::thread> threads;
  for (int i = 0; i < 3; ++i) {
    threads.emplace_back([&] {
      while (!stop) {
        Store::SharedGetResult got = store->GetShared("x");
        if (!got.found) continue;
        std::string body = readAt(*got.file, got.size);
        int v = -1;
        for (int k = 0; k < 3; ++k) {
          if (body == versions[k]) v = k;
        }
        if (v < 0 || got.digest != sums[v] || got.size != static_cast<int64_t>(versions[v].size())) ++mismatches;
        ++reads;
      }
    });
  }
  threads.emplace_back([&] {
    while (!stop) {
      timers->RunPending();
      std::this_thread::yield();
    }
  });
  const auto until = std::chrono::steady_clock::now() + 2s;
  for (int i = 1; std::chrono::steady_clock::now() < until || reads < 1000; ++i) put("x", versions[i % 3]);
  stop = true;
  for (std::thread& t : threads) t.join();
  EXPECT_EQ(mismatches, 0) << "of " << reads << " reads";
  EXPECT_EQ(held(dir), std::vector<std::string>{});
}

}  // namespace
}  // namespace tolvane
