// The expiring file store against a real directory: round trips, overwrites,
// expiry, the temporary file, every failing step of Put, and an expiry that
// meets an overwrite of the same id.
#include "store.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <chrono>
#include <condition_variable>
#include <cstdlib>
#include <functional>
#include <mutex>
#include <regex>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "internal/fs/tree.h"
#include "tests/support/response_recorder.h"
#include "tests/support/temp_dir.h"

namespace tolvane {
namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;
using testing::StringReader;

constexpr auto hang = 10s;    // generous bound that only catches a hang
constexpr auto forever = 1h;  // a lifetime no test outlives

// Sorted names in the directory without "." and ".."; a directory that cannot be opened gives an
// empty list.
std::vector<std::string> listDir(const std::string& dir) {
  std::vector<std::string> names;
  DIR* d = ::opendir(dir.c_str());
  if (!d) return names;
  while (dirent* e = ::readdir(d)) {
    std::string name = e->d_name;
    if (name != "." && name != "..") names.push_back(name);
  }
  ::closedir(d);
  std::sort(names.begin(), names.end());
  return names;
}

// Reads until a read returns an error or zero bytes, keeping any bytes that came with the final
// read.
std::string readAll(io::File& f) {
  std::string out;
  char buf[4096];
  for (;;) {
    io::ReadResult r = f.Read(buf, sizeof buf);
    out.append(buf, r.n);
    if (r.err || r.n == 0) return out;
  }
}

// Creates or truncates the file; with the fixture's umask of 022 it ends up 0644. A failed ASSERT
// returns only from this helper.
void writeFile(const std::string& path, const std::string& data) {
  int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
  ASSERT_GE(fd, 0) << path;
  ASSERT_EQ(::write(fd, data.data(), data.size()), static_cast<ssize_t>(data.size()));
  ::close(fd);
}

// Permission bits including setuid, setgid and sticky; 0 when stat fails, so a missing file never
// passes a 0600 check.
mode_t permissionBits(const std::string& path) {
  struct stat st {};
  if (::stat(path.c_str(), &st) != 0) return 0;
  return st.st_mode & 07777;
}

// Passes every step to the real file system unless a test set a hook.
class hookedFileSystem : public StoreFileSystem {
 public:
  // Called with the temporary path; a nonzero return is given to the store as the error and
  // nothing is created.
  std::function<int(const std::string&)> onCreate;  // before creating; nonzero fails the step
  std::function<int()> onWrite;
  std::function<int()> onClose;  // after the real close
  std::function<int(const std::string&, const std::string&)> onRename;  // replaces the real rename
  std::function<void(const std::string&, int)> afterRemove;

  // The nested ifs call the real step only when no hook is set or the hook returns zero.
  int CreateExclusive(const std::string& path, io::File& file) override {
    if (onCreate)
      if (int err = onCreate(path)) return err;
    return real->CreateExclusive(path, file);
  }
  int Write(io::File& file, const char* data, size_t len) override {
    if (onWrite)
      if (int err = onWrite()) return err;
    return real->Write(file, data, len);
  }
  // The real close always runs first; a set hook then decides the result, so a close can fail
  // after the file was in fact closed.
  int Close(io::File& file) override {
    int err = real->Close(file);
    return onClose ? onClose() : err;
  }
  int Rename(const std::string& from, const std::string& to) override {
    return onRename ? onRename(from, to) : real->Rename(from, to);
  }
  int Remove(const std::string& path) override {
    int err = real->Remove(path);
    if (afterRemove) afterRemove(path, err);
    return err;
  }

  // Each instance delegates to its own system file system; tests may call it directly from a hook.
  const std::shared_ptr<StoreFileSystem> real = SystemStoreFileSystem();
};

class StoreTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // A fixed umask makes the 0600 and 0644 checks independent of the environment the tests run
    // in.
    oldMask = ::umask(022);
    root = temp.path();
    dir = root + "/content";
    ASSERT_EQ(::mkdir(dir.c_str(), 0755), 0);
  }
  void TearDown() override {
    // Destroys the store before the umask is restored and before the fixture's members, the
    // temporary directory among them, are destroyed.
    store.reset();
    ::umask(oldMask);
  }

  Store& open(std::chrono::nanoseconds ttl, std::function<uint32_t()> random = nullptr) {
    // Replaces any earlier store; the store gets the current hooks object, so a test that swaps
    // hooks must call open afterwards. A null random leaves temporary names to the store.
    store = NewStoreWithSeams(dir, ttl, StoreSeams{hooks, std::move(random)});
    return *store;
  }

  Store::PutResult put(const std::string& id, const std::string& body, const std::string& type) {
    StringReader r(body);
    return store->Put(id, r, type);
  }

  // The content and type of id, or "<absent>".
  std::pair<std::string, std::string> get(const std::string& id) {
    Store::GetResult g = store->Get(id);
    if (!g.found) {
      // An absent id must come with no open file and no content type.
      EXPECT_FALSE(g.file.valid());
      EXPECT_EQ(g.contentType, "");
      return {"<absent>", ""};
    }
    return {readAll(g.file), g.contentType};
  }

  // Polls until id is gone; false when it stays past the hang bound.
  bool waitGone(const std::string& id) {
    // Polls every 2ms and gives up after the hang bound.
    auto until = Clock::now() + hang;
    while (Clock::now() < until) {
      if (!store->Get(id).found) return true;
      std::this_thread::sleep_for(2ms);
    }
    return false;
  }

  // An artifact's file is named by its id directly inside the content directory.
  std::string path(const std::string& id) const { return dir + "/" + id; }

  mode_t oldMask = 0;
  testing::TempDir temp;
  std::string root, dir;
  std::shared_ptr<hookedFileSystem> hooks = std::make_shared<hookedFileSystem>();
  std::unique_ptr<Store> store;
};

TEST_F(StoreTest, RoundTripReturnsTheBytesTheCountAndTheContentType) {
  struct Case {
    std::string name, body, type;
  };
  std::string binary;
  // All 256 byte values, so no byte is changed on the way through.
  for (int i = 0; i < 256; ++i) binary.push_back(static_cast<char>(i));
  const Case cases[] = {
      {"empty", "", "application/octet-stream"},
      {"small", "hello, world\n", "text/plain; charset=utf-8"},
      {"binary", binary, ""},
      {"one-buffer", std::string(32 * 1024, 'x'), "application/x-tar"},
      {"several-buffers", std::string(100'000, 'y') + binary, "Not/Validated ;;"},
  };
  open(forever);
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Store::PutResult p = put(c.name, c.body, c.type);
    ASSERT_TRUE(p.err.ok()) << p.err.Text();
    EXPECT_EQ(p.count, static_cast<int64_t>(c.body.size()));
    EXPECT_EQ(get(c.name), std::make_pair(c.body, c.type));
    // Finished artifacts are 0600, regardless of the 022 umask.
    EXPECT_EQ(permissionBits(path(c.name)), 0600);
  }
}

TEST_F(StoreTest, OverwriteReplacesContentAndType) {
  open(forever);
  ASSERT_TRUE(put("a", "first version", "text/plain").err.ok());
  Store::GetResult before = store->Get("a");
  ASSERT_TRUE(before.found);
  ASSERT_TRUE(put("a", "second", "application/json").err.ok());
  EXPECT_EQ(get("a"), std::make_pair(std::string("second"), std::string("application/json")));
  // Only the artifact remains, with no temporary file beside it.
  EXPECT_EQ(listDir(dir), std::vector<std::string>{"a"});
  // A file handed out earlier stays readable to its end.
  EXPECT_EQ(readAll(before.file), "first version");
}

TEST_F(StoreTest, IdsDifferingInCaseAreSeparateArtifacts) {
  open(forever);
  ASSERT_TRUE(put("Build", "upper", "text/a").err.ok());
  ASSERT_TRUE(put("build", "lower", "text/b").err.ok());
  EXPECT_EQ(get("Build"), std::make_pair(std::string("upper"), std::string("text/a")));
  EXPECT_EQ(get("build"), std::make_pair(std::string("lower"), std::string("text/b")));
  EXPECT_EQ(get("BUILD").first, "<absent>");
  EXPECT_EQ(listDir(dir), (std::vector<std::string>{"Build", "build"}));
}

TEST_F(StoreTest, ExpiryRemovesTheEntryAndTheFile) {
  // 50ms lifetime; the elapsed check below also shows the timer did not fire early.
  open(50ms);
  auto start = Clock::now();
  ASSERT_TRUE(put("a", "data", "text/plain").err.ok());
  ASSERT_TRUE(waitGone("a"));
  EXPECT_GE(Clock::now() - start, 50ms);
  EXPECT_EQ(listDir(dir), std::vector<std::string>{});
  // The entry went too, not just the file: a file put back is not served.
  writeFile(path("a"), "from outside");
  EXPECT_EQ(get("a").first, "<absent>");
}

TEST_F(StoreTest, OverwriteRestartsTheLifetime) {
  // Worked timing with ttl 400ms: the first upload is due at t0+400, the second starts near t0+200
  // and is due near t0+600, and the look happens at t0+500, after the first deadline but before
  // the second.
  constexpr auto ttl = 400ms;
  open(ttl);
  ASSERT_TRUE(put("a", "one", "text/1").err.ok());
  auto firstDue = Clock::now() + ttl;
  std::this_thread::sleep_for(ttl / 2);
  auto secondStart = Clock::now();
  ASSERT_TRUE(put("a", "two", "text/2").err.ok());
  std::this_thread::sleep_until(firstDue + ttl / 4);
  auto got = get("a");
  // The second timer cannot fire before secondStart + ttl; a later look
  // would prove nothing.
  if (Clock::now() >= secondStart + ttl) GTEST_SKIP() << "machine too slow to look inside the window";
  EXPECT_EQ(got, std::make_pair(std::string("two"), std::string("text/2")))
      << "the first upload's timer removed the second upload";
  ASSERT_TRUE(waitGone("a"));
  EXPECT_EQ(listDir(dir), std::vector<std::string>{});
}

TEST_F(StoreTest, DownloadsDoNotExtendTheLifetime) {
  open(150ms);
  auto start = Clock::now();
  ASSERT_TRUE(put("a", "data", "text/plain").err.ok());
  bool gone = false;
  // Downloads every 5ms, each read to the end; the artifact must still vanish within the hang
  // bound, and no sooner than its 150ms lifetime.
  while (!gone && Clock::now() - start < hang) {
    Store::GetResult g = store->Get("a");
    gone = !g.found;
    if (g.found) {
      EXPECT_EQ(readAll(g.file), "data");
    }
    std::this_thread::sleep_for(5ms);
  }
  EXPECT_TRUE(gone) << "downloads kept the artifact alive";
  EXPECT_GE(Clock::now() - start, 150ms);
}

TEST_F(StoreTest, FileDeletedFromOutsideIsNotFoundButTheEntryStays) {
  open(forever);
  ASSERT_TRUE(put("a", "data", "text/kept").err.ok());
  ASSERT_EQ(::unlink(path("a").c_str()), 0);
  EXPECT_EQ(get("a").first, "<absent>");
  // Only the open failed: a file put back is served with the stored type.
  writeFile(path("a"), "back");
  // Each Get opens the file afresh under the recorded entry, so the replaced file is served with
  // the type stored at upload.
  EXPECT_EQ(get("a"), std::make_pair(std::string("back"), std::string("text/kept")));
}

TEST_F(StoreTest, ExpiryOfAFileDeletedFromOutsideFailsSilently) {
  std::mutex mu;
  std::condition_variable cv;
  // -1 means no removal of a's file has been seen yet; the hook stores the errno of the real
  // removal.
  int removeErr = -1;
  hooks->afterRemove = [&](const std::string& p, int err) {
    if (p != path("a")) return;
    std::lock_guard lock(mu);
    removeErr = err;
    cv.notify_all();
  };
  open(30ms);
  ASSERT_TRUE(put("a", "data", "text/plain").err.ok());
  ASSERT_EQ(::unlink(path("a").c_str()), 0);
  std::unique_lock lock(mu);
  ASSERT_TRUE(cv.wait_for(lock, hang, [&] { return removeErr != -1; }));
  // The expiry still tried to remove the file and got ENOENT, since it was already gone.
  EXPECT_EQ(removeErr, ENOENT);
  lock.unlock();
  // The store is still in service.
  ASSERT_TRUE(put("b", "more", "text/plain").err.ok());
  EXPECT_EQ(get("b").first, "more");
}

// A body that hands out its first part, then waits until released.
class pausingReader : public io::Reader {
 public:
  explicit pausingReader(std::string first) : first_(std::move(first)) {}
  // The first call returns at most len bytes of the first part; every later call signals that it
  // is waiting, blocks until Release or the hang bound, and then returns 0 bytes with no error,
  // which ends the body.
  io::ReadResult Read(char* buf, size_t len) override {
    if (!sent_) {
      sent_ = true;
      size_t n = std::min(len, first_.size());
      std::copy_n(first_.data(), n, buf);
      return {n, Error()};
    }
    std::unique_lock lock(mu_);
    waiting_ = true;
    cv_.notify_all();
    cv_.wait_for(lock, hang, [&] { return released_; });
    return {0, Error()};
  }
  // False when Put never asked for more data within the hang bound.
  bool WaitUntilWaiting() {
    std::unique_lock lock(mu_);
    return cv_.wait_for(lock, hang, [&] { return waiting_; });
  }
  void Release() {
    std::lock_guard lock(mu_);
    released_ = true;
    cv_.notify_all();
  }

 private:
  std::string first_;
  bool sent_ = false;
  std::mutex mu_;
  std::condition_variable cv_;
  bool waiting_ = false, released_ = false;
};

TEST_F(StoreTest, TemporaryFileWhileUploadingThenOnlyTheArtifact) {
  open(forever);
  pausingReader body("partial");
  Store::PutResult result;
  std::thread uploader([&] { result = store->Put("build-42", body, "text/plain"); });
  std::vector<std::string> during;
  mode_t bitsDuring = 0;
  // The listing is taken only while Put is blocked inside the body, when the temporary file must
  // exist and the artifact must not yet.
  if (body.WaitUntilWaiting()) {
    during = listDir(dir);
    if (during.size() == 1) bitsDuring = permissionBits(dir + "/" + during[0]);
  }
  // Release and join come before any assertion, because leaving a joinable std::thread to be
  // destroyed when an ASSERT returns would terminate the program.
  body.Release();
  uploader.join();

  ASSERT_EQ(during.size(), 1u);
  std::smatch m;
  // The temporary name is the id, ".tmp-" and a decimal number with no leading zeros; the check
  // below keeps it within uint32, at most 4294967295.
  ASSERT_TRUE(std::regex_match(during[0], m, std::regex(R"(build-42\.tmp-(0|[1-9][0-9]{0,9}))"))) << during[0];
  EXPECT_LE(std::stoull(m[1]), 4294967295ull);
  EXPECT_EQ(bitsDuring, 0600);
  ASSERT_TRUE(result.err.ok()) << result.err.Text();
  // Seven bytes, the length of "partial".
  EXPECT_EQ(result.count, 7);
  EXPECT_EQ(listDir(dir), std::vector<std::string>{"build-42"});
  EXPECT_EQ(permissionBits(path("build-42")), 0600);
}

TEST_F(StoreTest, TemporaryNamesAreDecimalUint32WithoutLeadingZeros) {
  std::mutex mu;
  std::set<std::string> created;
  // Records every temporary path the store tries, returning 0 so each real creation goes ahead.
  hooks->onCreate = [&](const std::string& p) {
    std::lock_guard lock(mu);
    created.insert(p);
    return 0;
  };
  open(forever);
  for (int i = 0; i < 200; ++i) ASSERT_TRUE(put("a", "x", "t").err.ok());
  const std::regex pattern(R"(a\.tmp-(0|[1-9][0-9]{0,9}))");
  for (const std::string& p : created) {
    std::string name = p.substr(dir.size() + 1);
    std::smatch m;
    ASSERT_TRUE(std::regex_match(name, m, pattern)) << name;
    EXPECT_LE(std::stoull(m[1]), 4294967295ull) << name;
  }
  // Among 200 draws of 32-bit numbers a repeat is very unlikely, so more than 10 repeats point to
  // names that are not random.
  EXPECT_GT(created.size(), 190u) << "temporary names repeat far more than random numbers would";
}

TEST_F(StoreTest, TemporaryNameAttemptsStopAtTenThousand) {
  struct Case {
    int collisions;
    bool wantOk;
  };
  // a.tmp-7 is taken, and the random source returns 7 for the first collisions calls and 8 after
  // that. With 9999 collisions the 10000th attempt gets 8 and succeeds; with 10000 every attempt
  // collides and Put gives up.
  for (Case c : {Case{9999, true}, Case{10000, false}}) {
    SCOPED_TRACE(c.collisions);
    // Each case starts from a fresh directory, holding only the colliding file.
    fs::RemoveAll(dir);
    ASSERT_EQ(::mkdir(dir.c_str(), 0755), 0);
    writeFile(dir + "/a.tmp-7", "taken");
    std::atomic<int> calls{0};
    open(forever, [&, c]() -> uint32_t { return ++calls <= c.collisions ? 7 : 8; });
    Store::PutResult p = put("a", "body", "t");
    if (c.wantOk) {
      ASSERT_TRUE(p.err.ok()) << p.err.Text();
      EXPECT_EQ(listDir(dir), (std::vector<std::string>{"a", "a.tmp-7"}));
    } else {
      EXPECT_EQ(p.count, 0);
      EXPECT_EQ(p.err.Text(), "createtemp " + dir + "/a.tmp-*: file already exists");
      // Exactly 10000 draws, so the store stops at the limit without trying once more.
      EXPECT_EQ(calls.load(), 10000);
      // The foreign file is left alone and no artifact appears.
      EXPECT_EQ(listDir(dir), std::vector<std::string>{"a.tmp-7"});
      EXPECT_EQ(get("a").first, "<absent>");
    }
  }
}

TEST_F(StoreTest, RemovedContentDirectoryFailsEveryPut) {
  open(forever, [] { return 5u; });
  ASSERT_EQ(::rmdir(dir.c_str()), 0);
  Store::PutResult p = put("a", "body", "t");
  EXPECT_EQ(p.count, 0);
  // With a fixed random of 5, the temporary path is predictable, and the failure is reported from
  // the open of that path.
  EXPECT_EQ(p.err.Text(), "open " + dir + "/a.tmp-5: no such file or directory");
  EXPECT_EQ(ErrnoOf(p.err), ENOENT);
  // The directory must stay missing after the failed Put.
  EXPECT_NE(::access(dir.c_str(), F_OK), 0) << "the store re-created the directory";
}

// Each failing step must leave the earlier artifact as it was and no
// temporary file behind.
TEST_F(StoreTest, FailedPutLeavesTheEarlierArtifactWhole) {
  struct Case {
    std::string name;
    long failAfter;  // the body fails after this many bytes; -1: it does not
    std::function<void(hookedFileSystem&)> arm;
    std::string wantText;  // {T}: the temporary path, {F}: the final one
  };
  const Case cases[] = {
      {"body fails part way", 40000, nullptr, "unexpected EOF"},
      {"body fails at once", 0, nullptr, "unexpected EOF"},
      {"write fails", -1, [](hookedFileSystem& h) { h.onWrite = [] { return ENOSPC; }; },
       "write {T}: no space left on device"},
      {"close fails", -1, [](hookedFileSystem& h) { h.onClose = [] { return EIO; }; }, "close {T}: input/output error"},
      {"rename fails", -1,
       [](hookedFileSystem& h) { h.onRename = [](const std::string&, const std::string&) { return EACCES; }; },
       "rename {T} {F}: permission denied"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Fresh hooks for each case, then open builds a new store that uses them; each temporary path
    // is a.tmp-123, because random always returns 123.
    hooks = std::make_shared<hookedFileSystem>();
    open(forever, [] { return 123u; });
    ASSERT_TRUE(put("a", "earlier", "text/earlier").err.ok());
    // The hooks are armed only after the earlier upload, so only the later Put meets the failure.
    if (c.arm) c.arm(*hooks);
    // 100,000 bytes; failAfter of 40000 breaks the body part way through, 0 breaks it before the
    // first byte.
    StringReader body(std::string(100'000, 'n'), c.failAfter);
    Store::PutResult p = store->Put("a", body, "text/later");
    std::string want = c.wantText;
    for (auto [mark, value] : {std::pair{"{T}", dir + "/a.tmp-123"}, std::pair{"{F}", dir + "/a"}}) {
      // Each mark is three characters long and is replaced at its first occurrence.
      if (size_t at = want.find(mark); at != std::string::npos) want.replace(at, 3, value);
    }
    // A failed Put reports a count of 0, even when part of the body had been read.
    EXPECT_EQ(p.count, 0);
    EXPECT_EQ(p.err.Text(), want);
    EXPECT_EQ(listDir(dir), std::vector<std::string>{"a"});
    EXPECT_EQ(get("a"), std::make_pair(std::string("earlier"), std::string("text/earlier")));
    EXPECT_EQ(get("b").first, "<absent>");
  }
}

TEST_F(StoreTest, FailedPutKeepsTheEarlierArtifactsTimer) {
  open(100ms);
  ASSERT_TRUE(put("a", "earlier", "text/earlier").err.ok());
  // The body fails after one byte, so this overwrite fails.
  StringReader failing("xyz", 1);
  ASSERT_FALSE(store->Put("a", failing, "text/later").err.ok());
  // The failed overwrite must not cancel the earlier timer: the first artifact still expires
  // within the hang bound.
  EXPECT_TRUE(waitGone("a"));
  EXPECT_EQ(listDir(dir), std::vector<std::string>{});
}

TEST_F(StoreTest, DirectoryAtTheFinalPathFailsTheRename) {
  for (bool empty : {true, false}) {
    SCOPED_TRACE(empty ? "empty directory" : "directory with a file");
    fs::RemoveAll(dir);
    ASSERT_EQ(::mkdir(dir.c_str(), 0755), 0);
    // A directory takes the final name before the store is opened, once empty and once holding a
    // file.
    ASSERT_EQ(::mkdir(path("a").c_str(), 0755), 0);
    if (!empty) writeFile(path("a") + "/inside", "x");
    // A fixed random of 9 makes the temporary path, and so the expected message, predictable.
    open(forever, [] { return 9u; });
    Store::PutResult p = put("a", "body", "t");
    EXPECT_EQ(p.count, 0);
    // The directory's name counts as taken, whether or not it is empty.
    EXPECT_EQ(p.err.Text(), "rename " + dir + "/a.tmp-9 " + dir + "/a: file exists");
    // The temporary file is gone and the directory is untouched.
    EXPECT_EQ(listDir(dir), std::vector<std::string>{"a"});
    EXPECT_EQ(get("a").first, "<absent>");
  }
}

// An expiry that belongs to a replaced upload must not touch the upload that
// replaced it, even when its timer fires while the overwrite sits between
// its rename and its table update.
TEST(StoreCrossing, OldExpiryDuringAnOverwriteKeepsTheNewArtifact) {
  testing::TempDir temp;
  const std::string root = temp.path(), dir = root + "/content", final = dir + "/a";
  ASSERT_EQ(::mkdir(dir.c_str(), 0755), 0);
  constexpr auto ttl = 300ms;

  auto hooks = std::make_shared<hookedFileSystem>();
  std::mutex mu;
  std::condition_variable cv;
  bool pausing = false;     // the overwrite sits between its rename and its table update
  int removesWhilePaused = 0;
  std::vector<int> removeErrs;  // of every removal of the final path
  Clock::time_point firstRemoval, firstDue, pauseEnd;
  // The real rename runs first, so during the pause the second upload's bytes are already at the
  // final path, while the store has not yet updated its table or armed the new timer.
  hooks->onRename = [&](const std::string& from, const std::string& to) {
    int err = hooks->real->Rename(from, to);
    std::unique_lock lock(mu);
    if (pausing) {
      // Hold on well past the first upload's deadline, or until an expiry
      // removed the file that was just put in place.
      cv.wait_until(lock, firstDue + 200ms, [&] { return removesWhilePaused > 0; });
      pausing = false;
      pauseEnd = Clock::now();  // the second timer is armed after this
    }
    return err;
  };
  // Records every removal of the final path with its errno and its time, and counts those that
  // happened during the pause.
  hooks->afterRemove = [&](const std::string& p, int err) {
    if (p != final) return;
    std::lock_guard lock(mu);
    if (removeErrs.empty()) firstRemoval = Clock::now();
    removeErrs.push_back(err);
    if (pausing) ++removesWhilePaused;
    cv.notify_all();
  };

  {
    std::unique_ptr<Store> store = NewStoreWithSeams(dir, ttl, StoreSeams{hooks, nullptr});
    StringReader first("first");
    ASSERT_TRUE(store->Put("a", first, "text/first").err.ok());
    {
      std::lock_guard lock(mu);
      // Measured after the first Put returned, so firstDue is no earlier than the first timer's
      // real deadline, about 300ms after the upload.
      firstDue = Clock::now() + ttl;
      pausing = true;
    }
    StringReader second("second");
    // This Put blocks in its rename until about firstDue+200ms, or until a removal of the final
    // path happens during that pause.
    ASSERT_TRUE(store->Put("a", second, "text/second").err.ok());
    Store::GetResult g = store->Get("a");
    ASSERT_TRUE(g.found) << "the first upload's expiry removed the second upload";
    EXPECT_EQ(readAll(g.file), "second");
    EXPECT_EQ(g.contentType, "text/second");

    // The second upload's own expiry finds its file in place.
    std::unique_lock lock(mu);
    // Waits for the first removal of the final path, normally the second upload's own expiry.
    ASSERT_TRUE(cv.wait_for(lock, hang, [&] { return !removeErrs.empty(); }));
    EXPECT_EQ(removesWhilePaused, 0);
    // Timers never fire early, so a removal before this is the first upload's.
    EXPECT_GE(firstRemoval, pauseEnd + ttl) << "the first upload's expiry removed the second upload";
    // One removal so far, and it found the file in place.
    EXPECT_EQ(removeErrs, std::vector<int>{0});
    lock.unlock();
    // Destroys the store before the directory is listed; the final listing must be empty.
    store.reset();
  }
  EXPECT_EQ(listDir(dir), std::vector<std::string>{});
}

}  // namespace
}  // namespace tolvane
