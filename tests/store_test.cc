// The expiring file store against a real directory: round trips, overwrites,
// expiry, the temporary file, every failing step of Put (returned errors and
// exceptions), and an expiry that meets an overwrite of the same id. Expiry
// runs on a test clock that moves only when a test moves it, except in the
// test of the system timers.
#include "service/store.h"
#include "service/store_seams.h"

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

std::string readAll(io::File& f) {
  std::string out;
  char buf[4096];
  for (;;) {
    io::ReadResult r = f.Read(buf, sizeof buf);
    out.append(buf, r.value);
    if (r.err || r.value == 0) return out;
  }
}

void writeFile(const std::string& path, const std::string& data) {
  int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
  ASSERT_GE(fd, 0) << path;
  ASSERT_EQ(::write(fd, data.data(), data.size()), static_cast<ssize_t>(data.size()));
  ::close(fd);
}

mode_t permissionBits(const std::string& path) {
  struct stat st {};
  if (::stat(path.c_str(), &st) != 0) return 0;
  return st.st_mode & 07777;
}

// Passes every step to the real file system unless a test set a hook.
class hookedFileSystem : public StoreFileSystemWrapper {
 public:
  std::function<Error(const std::string&)> onCreate;  // before creating; an error fails the step
  std::function<Error()> onWrite;
  std::function<Error()> onClose;  // after the real close
  std::function<Error(const std::string&, const std::string&)> onRename;  // replaces the real rename
  std::function<void(const std::string&, const Error&)> afterRemove;

  Error CreateExclusive(const std::string& path, io::File& file) override {
    if (onCreate)
      if (Error err = onCreate(path)) return err;
    return target().CreateExclusive(path, file);
  }
  Error Write(io::File& file, const std::string& path, const char* data, size_t len) override {
    if (onWrite)
      if (Error err = onWrite()) return err;
    return target().Write(file, path, data, len);
  }
  Error Close(io::File& file, const std::string& path) override {
    Error err = target().Close(file, path);
    return onClose ? onClose() : err;
  }
  Error Rename(const std::string& from, const std::string& to) override {
    return onRename ? onRename(from, to) : target().Rename(from, to);
  }
  Error Remove(const std::string& path) override {
    Error err = target().Remove(path);
    if (afterRemove) afterRemove(path, err);
    return err;
  }
};

// Expiry timers on a clock that moves only when a test moves it. Callbacks
// that come due run on the thread that moves the clock, in deadline order.
class fakeTimers : public StoreTimers {
  struct timerState {
    std::function<void()> callback;
    std::chrono::nanoseconds due{};
    uint64_t order = 0;
    bool pending = false;
  };
  struct sharedClock {
    std::mutex mu;
    std::chrono::nanoseconds now{};                // guarded by mu
    uint64_t armed = 0;                            // guarded by mu
    std::vector<std::shared_ptr<timerState>> timers;    // guarded by mu
  };
  class fakeTimer : public StoreTimer {
   public:
    fakeTimer(std::shared_ptr<sharedClock> c, std::shared_ptr<timerState> s) : core(std::move(c)), state(std::move(s)) {}
    void Start(std::chrono::nanoseconds delay) noexcept override {
      std::lock_guard lock(core->mu);
      state->due = core->now + delay;
      state->order = ++core->armed;
      state->pending = true;
    }
    bool Stop() noexcept override {
      std::lock_guard lock(core->mu);
      return std::exchange(state->pending, false);
    }

   private:
    std::shared_ptr<sharedClock> core;
    std::shared_ptr<timerState> state;
  };

 public:
  // Runs before each new timer is made; may throw to fail the making.
  std::function<void()> onNewTimer;

  std::unique_ptr<StoreTimer> NewTimer(StoreExpiry callback) override {
    if (onNewTimer) onNewTimer();
    auto s = std::make_shared<timerState>();
    s->callback = std::move(callback);
    std::lock_guard lock(timeline->mu);
    timeline->timers.push_back(s);
    return std::make_unique<fakeTimer>(timeline, s);
  }
  std::chrono::nanoseconds Now() noexcept override {
    std::lock_guard lock(timeline->mu);
    return timeline->now;
  }

  // Moves the clock on by d and takes out the callbacks due by then, in
  // deadline order; they count as started. The caller runs them.
  std::vector<std::function<void()>> TakeDue(std::chrono::nanoseconds d) {
    std::lock_guard lock(timeline->mu);
    timeline->now += d;
    std::vector<std::shared_ptr<timerState>> due;
    for (auto& t : timeline->timers) {
      if (t->pending && t->due <= timeline->now) due.push_back(t);
    }
    std::sort(due.begin(), due.end(), [](auto& a, auto& b) { return std::pair(a->due, a->order) < std::pair(b->due, b->order); });
    std::vector<std::function<void()>> callbacks;
    for (auto& t : due) {
      t->pending = false;
      callbacks.push_back(std::move(t->callback));
    }
    return callbacks;
  }
  // Moves the clock on by d and runs what came due.
  void Advance(std::chrono::nanoseconds d) {
    for (auto& callback : TakeDue(d)) callback();
  }
  int Pending() {
    std::lock_guard lock(timeline->mu);
    return static_cast<int>(std::count_if(timeline->timers.begin(), timeline->timers.end(), [](auto& t) { return t->pending; }));
  }

 private:
  std::shared_ptr<sharedClock> timeline = std::make_shared<sharedClock>();
};

// What a test throws through a seam or a body to stand for any exception.
struct injectedFailure {};

class StoreTest : public ::testing::Test {
 protected:
  void SetUp() override {
    oldMask = ::umask(022);
    root = temp.path();
    dir = root + "/content";
    ASSERT_EQ(::mkdir(dir.c_str(), 0755), 0);
  }
  void TearDown() override {
    store.reset();
    ::umask(oldMask);
  }

  Store& open(std::chrono::nanoseconds ttl, std::function<uint32_t()> random = nullptr) {
    store = NewStoreWithSeams(dir, ttl, StoreSeams{hooks, std::move(random), clock});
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
      EXPECT_FALSE(g.file.valid());
      EXPECT_EQ(g.contentType, "");
      return {"<absent>", ""};
    }
    return {readAll(g.file), g.contentType};
  }

  std::string path(const std::string& id) const { return dir + "/" + id; }

  mode_t oldMask = 0;
  testing::TempDir temp;
  std::string root, dir;
  std::shared_ptr<hookedFileSystem> hooks = std::make_shared<hookedFileSystem>();
  std::shared_ptr<fakeTimers> clock = std::make_shared<fakeTimers>();
  std::unique_ptr<Store> store;
};

TEST_F(StoreTest, RoundTripReturnsTheBytesTheCountAndTheContentType) {
  struct Case {
    std::string name, body, type;
  };
  std::string binary;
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
    EXPECT_EQ(p.value, static_cast<int64_t>(c.body.size()));
    EXPECT_EQ(get(c.name), std::make_pair(c.body, c.type));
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
  EXPECT_EQ(tolvane::testing::ListDir(dir), std::vector<std::string>{"a"});
  // A file handed out earlier stays readable to its end.
  EXPECT_EQ(readAll(before.file), "first version");
}

// An overwrite and an expiry hold the file they replace or remove open
// across the directory change; nothing of that stays open afterwards.
TEST_F(StoreTest, OverwritesAndExpiriesLeaveNoDescriptorOpen) {
  constexpr auto ttl = 15min;
  open(ttl);
  const size_t before = tolvane::testing::ListDir("/proc/self/fd").size();
  for (int i = 0; i < 20; ++i) {
    ASSERT_TRUE(put("a", "version " + std::to_string(i), "text/plain").err.ok());
    ASSERT_TRUE(put("b" + std::to_string(i % 3), std::string(70'000, 'x'), "text/plain").err.ok());
  }
  EXPECT_EQ(get("a").first, "version 19");
  clock->Advance(ttl);
  EXPECT_EQ(tolvane::testing::ListDir(dir), std::vector<std::string>{});
  EXPECT_EQ(tolvane::testing::ListDir("/proc/self/fd").size(), before);
}

// A large replaced file is closed on a thread of its own: the overwrite is
// whole at once, and the descriptor goes soon after.
TEST_F(StoreTest, LargeReplacedFileIsClosedAside) {
  open(forever);
  const size_t before = tolvane::testing::ListDir("/proc/self/fd").size();
  const std::string large(64 * 1024 * 1024, 'o');
  ASSERT_TRUE(put("a", large, "text/old").err.ok());
  Store::PutResult p = put("a", "new", "text/new");
  ASSERT_TRUE(p.err.ok()) << p.err.Text();
  EXPECT_EQ(get("a"), std::make_pair(std::string("new"), std::string("text/new")));
  EXPECT_EQ(tolvane::testing::ListDir(dir), std::vector<std::string>{"a"});
  size_t now = 0;
  for (int i = 0; i < 1000; ++i) {
    now = tolvane::testing::ListDir("/proc/self/fd").size();
    if (now == before) break;
    std::this_thread::sleep_for(10ms);
  }
  EXPECT_EQ(now, before) << "the replaced file is still open";
}

TEST_F(StoreTest, IdsDifferingInCaseAreSeparateArtifacts) {
  open(forever);
  ASSERT_TRUE(put("Build", "upper", "text/a").err.ok());
  ASSERT_TRUE(put("build", "lower", "text/b").err.ok());
  EXPECT_EQ(get("Build"), std::make_pair(std::string("upper"), std::string("text/a")));
  EXPECT_EQ(get("build"), std::make_pair(std::string("lower"), std::string("text/b")));
  EXPECT_EQ(get("BUILD").first, "<absent>");
  EXPECT_EQ(tolvane::testing::ListDir(dir), (std::vector<std::string>{"Build", "build"}));
}

TEST_F(StoreTest, ExpiryRemovesTheEntryAndTheFile) {
  constexpr auto ttl = 15min;
  open(ttl);
  ASSERT_TRUE(put("a", "data", "text/plain").err.ok());
  clock->Advance(ttl - 1ns);
  EXPECT_EQ(get("a").first, "data") << "expired early";
  clock->Advance(1ns);
  EXPECT_EQ(get("a").first, "<absent>");
  EXPECT_EQ(tolvane::testing::ListDir(dir), std::vector<std::string>{});
  EXPECT_EQ(clock->Pending(), 0);
  // The entry went too, not just the file: a file put back is not served.
  writeFile(path("a"), "from outside");
  EXPECT_EQ(get("a").first, "<absent>");
}

// The store's own timers, on the monotonic clock: the one test that waits.
TEST_F(StoreTest, SystemTimersExpireTheEntryAndTheFile) {
  constexpr auto ttl = 50ms;
  std::mutex mu;
  std::condition_variable cv;
  bool removed = false;
  Error removeErr;
  hooks->afterRemove = [&](const std::string& p, const Error& err) {
    if (p != path("a")) return;
    std::lock_guard lock(mu);
    removed = true;
    removeErr = err;
    cv.notify_all();
  };
  store = NewStoreWithSeams(dir, ttl, StoreSeams{hooks, nullptr, nullptr});
  auto start = Clock::now();
  ASSERT_TRUE(put("a", "data", "text/plain").err.ok());
  {
    // expire removes the entry before the file, so once the file's removal
    // is seen both are gone.
    std::unique_lock lock(mu);
    ASSERT_TRUE(cv.wait_for(lock, hang, [&] { return removed; }));
    EXPECT_TRUE(removeErr.ok()) << removeErr.Text();
  }
  EXPECT_GE(Clock::now() - start, ttl);
  EXPECT_EQ(tolvane::testing::ListDir(dir), std::vector<std::string>{});
  EXPECT_EQ(get("a").first, "<absent>");
}

TEST_F(StoreTest, OverwriteRestartsTheLifetime) {
  constexpr auto ttl = 400ms;
  open(ttl);
  ASSERT_TRUE(put("a", "one", "text/1").err.ok());
  clock->Advance(ttl / 2);
  ASSERT_TRUE(put("a", "two", "text/2").err.ok());
  // Past the first upload's moment; the second's is ttl/2 away.
  clock->Advance(ttl / 2);
  EXPECT_EQ(get("a"), std::make_pair(std::string("two"), std::string("text/2")))
      << "the first upload's timer removed the second upload";
  clock->Advance(ttl / 2 - 1ns);
  EXPECT_EQ(get("a").first, "two");
  clock->Advance(1ns);
  EXPECT_EQ(get("a").first, "<absent>");
  EXPECT_EQ(tolvane::testing::ListDir(dir), std::vector<std::string>{});
  EXPECT_EQ(clock->Pending(), 0);
}

TEST_F(StoreTest, DownloadsDoNotExtendTheLifetime) {
  constexpr auto ttl = 150ms;
  open(ttl);
  ASSERT_TRUE(put("a", "data", "text/plain").err.ok());
  for (int i = 0; i < 3; ++i) {
    clock->Advance(ttl / 3 - 1ns);
    Store::GetResult g = store->Get("a");
    ASSERT_TRUE(g.found) << i;
    EXPECT_EQ(readAll(g.file), "data");
  }
  clock->Advance(3ns);
  EXPECT_EQ(get("a").first, "<absent>") << "downloads kept the artifact alive";
}

TEST_F(StoreTest, FileDeletedFromOutsideIsNotFoundButTheEntryStays) {
  open(forever);
  ASSERT_TRUE(put("a", "data", "text/kept").err.ok());
  ASSERT_EQ(::unlink(path("a").c_str()), 0);
  EXPECT_EQ(get("a").first, "<absent>");
  // Only the open failed: a file put back is served with the stored type.
  writeFile(path("a"), "back");
  EXPECT_EQ(get("a"), std::make_pair(std::string("back"), std::string("text/kept")));
}

TEST_F(StoreTest, ExpiryOfAFileDeletedFromOutsideFailsSilently) {
  std::vector<int> removeErrs;
  hooks->afterRemove = [&](const std::string& p, const Error& err) {
    if (p == path("a")) removeErrs.push_back(ErrnoOf(err));
  };
  open(30ms);
  ASSERT_TRUE(put("a", "data", "text/plain").err.ok());
  ASSERT_EQ(::unlink(path("a").c_str()), 0);
  clock->Advance(30ms);
  EXPECT_EQ(removeErrs, std::vector<int>{ENOENT});
  // The store is still in service.
  ASSERT_TRUE(put("b", "more", "text/plain").err.ok());
  EXPECT_EQ(get("b").first, "more");
}

// A body that hands out its first part, then waits until released.
class pausingReader : public io::Reader {
 public:
  explicit pausingReader(std::string first) : first(std::move(first)) {}
  io::ReadResult Read(char* buf, size_t len) override {
    if (!sent) {
      sent = true;
      size_t n = std::min(len, first.size());
      std::copy_n(first.data(), n, buf);
      return {n, Error()};
    }
    std::unique_lock lock(mu);
    waiting = true;
    cv.notify_all();
    cv.wait_for(lock, hang, [&] { return released; });
    return {0, Error()};
  }
  bool WaitUntilWaiting() {
    std::unique_lock lock(mu);
    return cv.wait_for(lock, hang, [&] { return waiting; });
  }
  void Release() {
    std::lock_guard lock(mu);
    released = true;
    cv.notify_all();
  }

 private:
  std::string first;
  bool sent = false;
  std::mutex mu;
  std::condition_variable cv;
  bool waiting = false, released = false;
};

TEST_F(StoreTest, TemporaryFileWhileUploadingThenOnlyTheArtifact) {
  open(forever);
  pausingReader body("partial");
  Store::PutResult result;
  std::thread uploader([&] { result = store->Put("build-42", body, "text/plain"); });
  std::vector<std::string> during;
  mode_t bitsDuring = 0;
  if (body.WaitUntilWaiting()) {
    during = tolvane::testing::ListDir(dir);
    if (during.size() == 1) bitsDuring = permissionBits(dir + "/" + during[0]);
  }
  body.Release();
  uploader.join();

  ASSERT_EQ(during.size(), 1u);
  std::smatch m;
  ASSERT_TRUE(std::regex_match(during[0], m, std::regex(R"(build-42\.tmp-(0|[1-9][0-9]{0,9}))"))) << during[0];
  EXPECT_LE(std::stoull(m[1]), 4294967295ull);
  EXPECT_EQ(bitsDuring, 0600);
  ASSERT_TRUE(result.err.ok()) << result.err.Text();
  EXPECT_EQ(result.value, 7);
  EXPECT_EQ(tolvane::testing::ListDir(dir), std::vector<std::string>{"build-42"});
  EXPECT_EQ(permissionBits(path("build-42")), 0600);
}

TEST_F(StoreTest, TemporaryNamesAreDecimalUint32WithoutLeadingZeros) {
  std::mutex mu;
  std::set<std::string> created;
  hooks->onCreate = [&](const std::string& p) {
    std::lock_guard lock(mu);
    created.insert(p);
    return Error();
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
  EXPECT_GT(created.size(), 190u) << "temporary names repeat far more than random numbers would";
}

TEST_F(StoreTest, TemporaryNameAttemptsStopAtTenThousand) {
  struct Case {
    int collisions;
    bool wantOk;
  };
  for (Case c : {Case{9999, true}, Case{10000, false}}) {
    SCOPED_TRACE(c.collisions);
    fs::RemoveAll(dir);
    ASSERT_EQ(::mkdir(dir.c_str(), 0755), 0);
    writeFile(dir + "/a.tmp-7", "taken");
    std::atomic<int> calls{0};
    open(forever, [&, c]() -> uint32_t { return ++calls <= c.collisions ? 7 : 8; });
    Store::PutResult p = put("a", "body", "t");
    if (c.wantOk) {
      ASSERT_TRUE(p.err.ok()) << p.err.Text();
      EXPECT_EQ(tolvane::testing::ListDir(dir), (std::vector<std::string>{"a", "a.tmp-7"}));
    } else {
      EXPECT_EQ(p.value, 0);
      EXPECT_EQ(p.err.Text(), "createtemp " + dir + "/a.tmp-*: file already exists");
      EXPECT_EQ(calls.load(), 10000);
      EXPECT_EQ(tolvane::testing::ListDir(dir), std::vector<std::string>{"a.tmp-7"});
      EXPECT_EQ(get("a").first, "<absent>");
    }
  }
}

TEST_F(StoreTest, RemovedContentDirectoryFailsEveryPut) {
  open(forever, [] { return 5u; });
  ASSERT_EQ(::rmdir(dir.c_str()), 0);
  Store::PutResult p = put("a", "body", "t");
  EXPECT_EQ(p.value, 0);
  EXPECT_EQ(p.err.Text(), "open " + dir + "/a.tmp-5: no such file or directory");
  EXPECT_EQ(ErrnoOf(p.err), ENOENT);
  EXPECT_NE(::access(dir.c_str(), F_OK), 0) << "the store re-created the directory";
}

// Each failing step must return its error unchanged and leave the earlier
// artifact as it was, with its running timer, and no temporary file behind.
TEST_F(StoreTest, FailedPutLeavesTheEarlierArtifactWhole) {
  const Error injected = NewError("injected failure");
  struct Case {
    std::string name;
    long failAfter;  // the body fails after this many bytes; -1: it does not
    std::function<void(hookedFileSystem&)> arm;
  };
  const Case cases[] = {
      {"body fails part way", 40000, nullptr},
      {"body fails at once", 0, nullptr},
      {"write fails", -1, [&](hookedFileSystem& h) { h.onWrite = [&] { return injected; }; }},
      {"close fails", -1, [&](hookedFileSystem& h) { h.onClose = [&] { return injected; }; }},
      {"rename fails", -1,
       [&](hookedFileSystem& h) { h.onRename = [&](const std::string&, const std::string&) { return injected; }; }},
  };
  constexpr auto ttl = 100ms;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    hooks = std::make_shared<hookedFileSystem>();
    clock = std::make_shared<fakeTimers>();
    open(ttl, [] { return 123u; });
    ASSERT_TRUE(put("a", "earlier", "text/earlier").err.ok());
    clock->Advance(ttl / 2);
    if (c.arm) c.arm(*hooks);
    StringReader body(std::string(100'000, 'n'), c.failAfter);
    Store::PutResult p = store->Put("a", body, "text/later");
    EXPECT_EQ(p.value, 0);
    if (c.arm) {
      EXPECT_TRUE(p.err == injected) << p.err.Text();
    } else {
      EXPECT_EQ(p.err.Text(), "unexpected EOF");
    }
    EXPECT_EQ(tolvane::testing::ListDir(dir), std::vector<std::string>{"a"});
    EXPECT_EQ(get("a"), std::make_pair(std::string("earlier"), std::string("text/earlier")));
    EXPECT_EQ(get("b").first, "<absent>");
    // The earlier artifact's timer still runs, at its own moment.
    clock->Advance(ttl / 2 - 1ns);
    EXPECT_EQ(get("a").first, "earlier");
    clock->Advance(1ns);
    EXPECT_EQ(get("a").first, "<absent>");
    EXPECT_EQ(tolvane::testing::ListDir(dir), std::vector<std::string>{});
  }
}

// A body that hands out one piece and then throws.
class throwingReader : public io::Reader {
 public:
  io::ReadResult Read(char* buf, size_t len) override {
    if (reads++ > 0) throw injectedFailure();
    size_t n = std::min<size_t>(len, 1000);
    std::fill_n(buf, n, 'x');
    return {n, Error()};
  }

 private:
  int reads = 0;
};

// An exception out of any step before the rename (the body, a file-system
// step, making the timer) leaves what a returned error leaves: the earlier
// artifact whole with its timer, the table as it was, no temporary file.
TEST_F(StoreTest, ExceptionInPutLeavesNoTemporaryFileAndTheEarlierArtifactWhole) {
  struct Case {
    std::string name;
    std::function<void(hookedFileSystem&, fakeTimers&)> arm;
    bool throwingBody = false;
  };
  const Case cases[] = {
      {"body throws", nullptr, true},
      {"write throws", [](hookedFileSystem& h, fakeTimers&) { h.onWrite = []() -> Error { throw injectedFailure(); }; }},
      {"close throws", [](hookedFileSystem& h, fakeTimers&) { h.onClose = []() -> Error { throw injectedFailure(); }; }},
      {"making the timer throws", [](hookedFileSystem&, fakeTimers& t) { t.onNewTimer = [] { throw injectedFailure(); }; }},
      {"rename throws",
       [](hookedFileSystem& h, fakeTimers&) {
         h.onRename = [](const std::string&, const std::string&) -> Error { throw injectedFailure(); };
       }},
  };
  constexpr auto ttl = 100ms;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    hooks = std::make_shared<hookedFileSystem>();
    clock = std::make_shared<fakeTimers>();
    open(ttl);
    ASSERT_TRUE(put("a", "earlier", "text/earlier").err.ok());
    clock->Advance(ttl / 2);
    if (c.arm) c.arm(*hooks, *clock);
    throwingReader throwing;
    StringReader plain(std::string(100'000, 'n'));
    io::Reader& body = c.throwingBody ? static_cast<io::Reader&>(throwing) : plain;
    EXPECT_THROW(store->Put("a", body, "text/later"), injectedFailure);
    hooks->onWrite = nullptr;
    hooks->onClose = nullptr;
    hooks->onRename = nullptr;
    clock->onNewTimer = nullptr;
    EXPECT_EQ(tolvane::testing::ListDir(dir), std::vector<std::string>{"a"}) << "the temporary file was left behind";
    EXPECT_EQ(get("a"), std::make_pair(std::string("earlier"), std::string("text/earlier")));
    EXPECT_EQ(clock->Pending(), 1);
    clock->Advance(ttl / 2);
    EXPECT_EQ(get("a").first, "<absent>") << "the earlier artifact lost its timer";
    EXPECT_EQ(tolvane::testing::ListDir(dir), std::vector<std::string>{});
    // The store is still in service for the same id.
    ASSERT_TRUE(put("a", "after", "text/after").err.ok());
    EXPECT_EQ(get("a").first, "after");
  }
}

TEST_F(StoreTest, FailedPutKeepsTheEarlierArtifactsTimer) {
  constexpr auto ttl = 100ms;
  open(ttl);
  ASSERT_TRUE(put("a", "earlier", "text/earlier").err.ok());
  clock->Advance(ttl / 2);
  StringReader failing("xyz", 1);
  ASSERT_FALSE(store->Put("a", failing, "text/later").err.ok());
  clock->Advance(ttl / 2 - 1ns);
  EXPECT_EQ(get("a").first, "earlier");
  clock->Advance(1ns);
  EXPECT_EQ(get("a").first, "<absent>");
  EXPECT_EQ(tolvane::testing::ListDir(dir), std::vector<std::string>{});
}

// The system file system words each failure as "op path: reason", keeping
// the errno value as the cause.
TEST_F(StoreTest, SystemFileSystemReportsFailuresWithOperationPathAndReason) {
  const std::shared_ptr<StoreFileSystem> sys = SystemStoreFileSystem();
  const std::string taken = dir + "/taken", missing = dir + "/missing";
  writeFile(taken, "x");
  ASSERT_EQ(::mkdir(path("subdir").c_str(), 0755), 0);
  struct Case {
    std::string name;
    std::function<Error()> run;
    std::string want;
    int number;
  };
  const Case cases[] = {
      {"create a taken name", [&] { io::File f; return sys->CreateExclusive(taken, f); },
       "open " + taken + ": file exists", EEXIST},
      {"create in a missing directory", [&] { io::File f; return sys->CreateExclusive(missing + "/x", f); },
       "open " + missing + "/x: no such file or directory", ENOENT},
      {"write to a file open for reading",
       [&] {
         io::File f(::open(taken.c_str(), O_RDONLY | O_CLOEXEC));
         return sys->Write(f, taken, "x", 1);
       },
       "write " + taken + ": bad file descriptor", EBADF},
      {"close a descriptor that is not open",
       [&] {
         io::File f(1 << 20);  // above any descriptor limit
         return sys->Close(f, taken);
       },
       "close " + taken + ": bad file descriptor", EBADF},
      {"rename a missing file", [&] { return sys->Rename(missing, taken); },
       "rename " + missing + " " + taken + ": no such file or directory", ENOENT},
      {"rename onto a directory", [&] { return sys->Rename(taken, path("subdir")); },
       "rename " + taken + " " + path("subdir") + ": file exists", EEXIST},
      {"remove a missing file", [&] { return sys->Remove(missing); },
       "remove " + missing + ": no such file or directory", ENOENT},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Error err = c.run();
    EXPECT_EQ(err.Text(), c.want);
    EXPECT_EQ(ErrnoOf(err), c.number);
  }
  // The forwarding base passes each step on unchanged.
  StoreFileSystemWrapper wrapper;
  io::File f;
  EXPECT_EQ(wrapper.CreateExclusive(taken, f).Text(), "open " + taken + ": file exists");
  EXPECT_TRUE(wrapper.Remove(taken).ok());
  EXPECT_NE(::access(taken.c_str(), F_OK), 0);
}

TEST_F(StoreTest, DirectoryAtTheFinalPathFailsTheRename) {
  for (bool empty : {true, false}) {
    SCOPED_TRACE(empty ? "empty directory" : "directory with a file");
    fs::RemoveAll(dir);
    ASSERT_EQ(::mkdir(dir.c_str(), 0755), 0);
    ASSERT_EQ(::mkdir(path("a").c_str(), 0755), 0);
    if (!empty) writeFile(path("a") + "/inside", "x");
    open(forever, [] { return 9u; });
    Store::PutResult p = put("a", "body", "t");
    EXPECT_EQ(p.value, 0);
    // The directory's name counts as taken, whether or not it is empty.
    EXPECT_EQ(p.err.Text(), "rename " + dir + "/a.tmp-9 " + dir + "/a: file exists");
    EXPECT_EQ(tolvane::testing::ListDir(dir), std::vector<std::string>{"a"});
    EXPECT_EQ(get("a").first, "<absent>");
  }
}

// An expiry whose timer had already started when an overwrite stopped it
// runs after the overwrite's table update and must leave the new upload.
TEST_F(StoreTest, OldTimerThatStartedBeforeTheOverwriteKeepsTheNewArtifact) {
  constexpr auto ttl = 300ms;
  std::vector<int> removeErrs;
  hooks->afterRemove = [&](const std::string& p, const Error& err) {
    if (p == path("a")) removeErrs.push_back(ErrnoOf(err));
  };
  open(ttl);
  ASSERT_TRUE(put("a", "first", "text/first").err.ok());
  std::vector<std::function<void()>> started = clock->TakeDue(ttl);
  ASSERT_EQ(started.size(), 1u);
  ASSERT_TRUE(put("a", "second", "text/second").err.ok());
  started[0]();
  EXPECT_EQ(removeErrs, std::vector<int>{}) << "the first upload's expiry removed the second upload";
  EXPECT_EQ(get("a"), std::make_pair(std::string("second"), std::string("text/second")));
  // The second upload's own expiry finds its file in place.
  clock->Advance(ttl - 1ns);
  EXPECT_EQ(get("a").first, "second");
  clock->Advance(1ns);
  EXPECT_EQ(get("a").first, "<absent>");
  EXPECT_EQ(removeErrs, std::vector<int>{0});
  EXPECT_EQ(tolvane::testing::ListDir(dir), std::vector<std::string>{});
}

// An expiry that belongs to a replaced upload must not touch the upload that
// replaced it, even when it runs while the overwrite sits between its rename
// and its table update.
TEST_F(StoreTest, OldExpiryDuringAnOverwriteKeepsTheNewArtifact) {
  constexpr auto ttl = 300ms;
  std::mutex mu;
  std::condition_variable cv;
  std::vector<int> removeErrs;  // of every removal of the final path; guarded by mu
  std::function<void()> oldExpiry;  // started, not yet run
  std::thread expirer;
  hooks->onRename = [&](const std::string& from, const std::string& to) {
    Error err = hooks->target().Rename(from, to);
    if (oldExpiry) {
      expirer = std::thread(std::exchange(oldExpiry, nullptr));
      // A correct store makes the expiry wait or do nothing, which cannot be
      // seen; a wrong one removes the file just put in place, so give it a
      // while to do that. The bound only delays a correct store.
      std::unique_lock lock(mu);
      cv.wait_for(lock, 200ms, [&] { return !removeErrs.empty(); });
    }
    return err;
  };
  hooks->afterRemove = [&](const std::string& p, const Error& err) {
    if (p != path("a")) return;
    std::lock_guard lock(mu);
    removeErrs.push_back(ErrnoOf(err));
    cv.notify_all();
  };
  open(ttl);
  ASSERT_TRUE(put("a", "first", "text/first").err.ok());
  std::vector<std::function<void()>> started = clock->TakeDue(ttl);
  ASSERT_EQ(started.size(), 1u);
  oldExpiry = std::move(started[0]);
  Store::PutResult second = put("a", "second", "text/second");
  ASSERT_TRUE(expirer.joinable());
  expirer.join();
  ASSERT_TRUE(second.err.ok()) << second.err.Text();
  {
    std::lock_guard lock(mu);
    EXPECT_EQ(removeErrs, std::vector<int>{}) << "the first upload's expiry removed the second upload";
  }
  EXPECT_EQ(get("a"), std::make_pair(std::string("second"), std::string("text/second")));
  clock->Advance(ttl);
  EXPECT_EQ(get("a").first, "<absent>");
  std::lock_guard lock(mu);
  EXPECT_EQ(removeErrs, std::vector<int>{0});
}

}  // namespace
}  // namespace tolvane
