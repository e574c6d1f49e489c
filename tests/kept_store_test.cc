// The kept store: what a Put records with its file and flushes, and what
// the next store's start over the same directory adopts, discards and
// removes. Both clocks are the test's: the timers' moves only when a test
// moves it, and the wall clock is a value the test sets.
#include "service/kept_store.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <sys/xattr.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <utility>
#include <vector>

#include <gtest/gtest.h>

#include "service/accounting.h"
#include "internal/digest/sha256.h"
#include "internal/quota/ledger.h"
#include "service/kept_attributes.h"
#include "service/kept_scan.h"
#include "service/store_seams.h"
#include "tests/support/hand_fired_timers.h"
#include "tests/support/response_recorder.h"
#include "tests/support/temp_dir.h"
#include "tests/support/transfer.h"

namespace tolvane {
namespace {

using namespace std::chrono_literals;
using testing::StringReader;
using WallTime = std::chrono::system_clock::time_point;

// Every time sum in these tests is measured against this life: for example, an artifact uploaded
// at epoch and adopted at epoch + 10min has 15 − 10 = 5 minutes left.
constexpr std::chrono::nanoseconds ttl = 15min;
// A wall-clock moment far from the real one, so that nothing can pass by
// reading the system's clock by mistake.
const WallTime epoch = WallTime(std::chrono::seconds(2000000000));

// A hashing failure is recorded as a non-fatal test failure, and whatever value the Result carries
// is returned anyway, so the caller goes on.
digest::Sha256Sum sumOf(const std::string& data) {
  Result<digest::Sha256Sum> sum = digest::Sha256Of(data);
  EXPECT_FALSE(sum.err);
  return sum.value;
}

// Reads from the file's current offset until read returns 0 or −1, so a read error ends the loop
// quietly and looks like a shorter body.
std::string readAll(const io::File& file) {
  std::string out;
  char buf[65536];
  for (ssize_t n; (n = ::read(file.fd(), buf, sizeof buf)) > 0;) out.append(buf, static_cast<size_t>(n));
  return out;
}

// Creates or truncates with mode 0600; a failed ASSERT here returns only from this helper, not
// from the calling test.
void writeFile(const std::string& path, const std::string& data) {
  int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
  ASSERT_GE(fd, 0) << path;
  ASSERT_EQ(::write(fd, data.data(), data.size()), static_cast<ssize_t>(data.size()));
  ::close(fd);
}

// lsetxattr sets the attribute on the path itself without following a symlink; the tests use it
// after writeKept to overwrite one of the three attributes with a bad value.
void setAttr(const std::string& path, const char* name, const std::string& value) {
  ASSERT_EQ(::lsetxattr(path.c_str(), name, value.data(), value.size(), 0), 0) << path << " " << name;
}

// Renders the moment as decimal nanoseconds since the clock's epoch; for the fixture's epoch of
// 2000000000 s this gives "2000000000000000000".
std::string uploadedText(WallTime t) {
  return std::to_string(std::chrono::duration_cast<std::chrono::nanoseconds>(t.time_since_epoch()).count());
}

// A file as a Put of a kept store leaves it: bytes and all three attributes.
void writeKept(const std::string& path, const std::string& data, const std::string& type, WallTime uploaded) {
  writeFile(path, data);
  // The attributes are written through a descriptor, so the file is reopened read-only after
  // writeFile has closed it.
  int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  ASSERT_GE(fd, 0);
  EXPECT_FALSE(WriteKeptAttributes(fd, path, {type, sumOf(data), uploaded}));
  ::close(fd);
}

// Tells what it heard, and refuses kept artifacts past a byte budget.
class recordingListener : public StoreListener {
 public:
  // Only a Put that replaced nothing (replaced < 0) adds an artifact, so storing the same id twice
  // leaves the count at one.
  void Stored(int64_t, int64_t replaced) noexcept override {
    if (replaced < 0) ++artifacts;
  }
  // Each expiry removes one artifact, so after every adopted artifact has expired the count is
  // back to 0.
  void Expired(int64_t) noexcept override { --artifacts; }
  // Adoption of a kept artifact hangs on this reservation: once the ledger refuses, the store
  // discards the file as over the store limit.
  bool Kept(int64_t size) noexcept override { return ledger.Reserve(size); }
  // With the default limit of 0 the start test still expects three 4-byte files adopted and 12
  // bytes held.
  explicit recordingListener(int64_t limit = 0) : ledger(limit) {}
  quota::Ledger ledger;
  // Atomic because the store may call the listener from its timers while the test reads the count.
  std::atomic<int> artifacts{0};
};

// Records the order of the steps a Put takes, and fails one when asked.
class orderedFileSystem : public StoreFileSystemWrapper {
 public:
  // Every step is appended in call order, so a test can compare the whole sequence a Put took.
  std::vector<std::string> steps;
  std::string failing;  // the step that fails with EIO, if any

  // Records the step under the lock and, when it is the one named in failing, returns an EIO path
  // error instead of success.
  Error step(const std::string& name) {
    std::lock_guard<std::mutex> lock(mu);
    steps.push_back(name);
    return name == failing ? MakePathError(name, "x", EIO) : Error();
  }
  // The real close runs first and the step is recorded only if it succeeded, so a close that fails
  // never appears in steps.
  Error Close(io::File& file, const std::string& path) override {
    Error err = target().Close(file, path);
    return err ? err : step("close");
  }
  // Each of the following steps is recorded and may fail before the real call is made, so a failed
  // step leaves the file or directory untouched.
  Error Rename(const std::string& from, const std::string& to) override {
    if (Error err = step("rename")) return err;
    return target().Rename(from, to);
  }
  Error SetAttributes(io::File& file, const std::string& path, const KeptAttributes& attrs) override {
    if (Error err = step("setattributes")) return err;
    return target().SetAttributes(file, path, attrs);
  }
  Error Sync(io::File& file, const std::string& path) override {
    if (Error err = step("sync")) return err;
    return target().Sync(file, path);
  }
  Error SyncDir(const std::string& dir) override {
    if (Error err = step("syncdir")) return err;
    return target().SyncDir(dir);
  }

 private:
  // Guards steps against concurrent Puts.
  std::mutex mu;
};

class KeptStoreTest : public ::testing::Test {
 protected:
  // Every kept artifact is described by user extended attributes, so on a file system without them
  // none of these tests can run.
  void SetUp() override {
    if (Error err = ProbeUserAttributes(temp.path())) {
      GTEST_SKIP() << "the temporary directory " << temp.path()
                   << " keeps no user extended attributes: " << err.Text();
    }
  }

  // A kept store over the test's directory, started at the wall clock's
  // present value.
  KeptStore open(StoreListener* listener = nullptr, std::shared_ptr<StoreFileSystem> fs = nullptr) {
    // Each open gets fresh timers starting at zero, and the fixture's timers always belong to the
    // store opened last.
    timers = std::make_shared<testing::HandFiredTimers>();
    StoreSeams seams;
    seams.fs = std::move(fs);
    seams.timers = timers;
    // The clock reads wallNs at each call, so a setWall after open still changes what the store
    // sees; the Put-order test relies on this to get epoch + 3s as the upload time.
    seams.wallClock = [this] { return WallTime(std::chrono::nanoseconds(wallNs.load())); };
    // Each discarded id is recorded with its reason; a second reason for the same id would
    // overwrite the first.
    return NewKeptStoreWithSeams(temp.path(), ttl, std::move(seams), listener,
                                 [this](const std::string& id, const std::string& why) { discarded[id] = why; });
  }
  void setWall(WallTime t) { wallNs = std::chrono::duration_cast<std::chrono::nanoseconds>(t.time_since_epoch()).count(); }

  Store::PutResult put(Store& store, const std::string& id, const std::string& body, const std::string& type) {
    StringReader r(body);
    return store.Put(id, r, type);
  }

  std::string path(const std::string& name) const { return temp.path() + "/" + name; }

  testing::TempDir temp;
  std::shared_ptr<testing::HandFiredTimers> timers;
  // Starts at epoch, so a store opened without setWall sees the fixed far-off moment.
  std::atomic<int64_t> wallNs{std::chrono::duration_cast<std::chrono::nanoseconds>(epoch.time_since_epoch()).count()};
  std::map<std::string, std::string> discarded;
};

TEST_F(KeptStoreTest, ArtifactsComeBackByteExactWithTypeAndDigest) {
  struct artifact {
    std::string id, body, type;
  };
  // The rows cover an empty body, an empty type, non-ASCII and control bytes in the type, a
  // 1000-character type, and two ids that differ only by case, which must stay separate artifacts.
  std::vector<artifact> table = {
      {"empty", "", "application/octet-stream"},
      {"one", "x", "text/plain; charset=utf-8"},
      {"large", testing::Content(7).Bytes(5 << 20), "application/x-tar"},
      {"odd-type", "abc", "text/x-\xc3\xa9t\xc3\xa9; q=\"a b\"; x=\t\x01"},
      {"empty-type", "no type at all", ""},
      {"long-type", "y", "application/" + std::string(1000, 'v')},
      {"Case", "upper", "a/b"},
      {"case", "lower", "a/c"},
  };
  // Every id length, from 1 to 128 characters.
  for (size_t n = 1; n <= 128; ++n) table.push_back({std::string(n, "a@_-Z9"[n % 6]), std::to_string(n), "n/" + std::to_string(n)});
  {
    // The first store lives only inside this block, so it is gone before the second one starts
    // over the same directory.
    KeptStore first = open();
    ASSERT_FALSE(first.err) << first.err.Text();
    EXPECT_EQ(first.kept, 0);
    for (const artifact& a : table) {
      Store::PutResult r = put(*first.store, a.id, a.body, a.type);
      ASSERT_FALSE(r.err) << a.id << ": " << r.err.Text();
    }
  }
  // Five minutes is well inside the 15-minute life, so every artifact must be adopted.
  setWall(epoch + 5min);
  KeptStore second = open();
  ASSERT_FALSE(second.err) << second.err.Text();
  // 8 named rows plus 128 generated ids gives 136; none of the generated ids, such as "@" for n =
  // 1 or "aaaaaa" for n = 6, matches a named one.
  EXPECT_EQ(second.kept, static_cast<int64_t>(table.size()));
  EXPECT_TRUE(discarded.empty());
  for (const artifact& a : table) {
    Store::GetResult got = second.store->Get(a.id);
    ASSERT_TRUE(got.found) << a.id;
    EXPECT_EQ(readAll(got.file), a.body) << a.id;
    EXPECT_EQ(got.contentType, a.type) << a.id;
    EXPECT_EQ(got.digest, sumOf(a.body)) << a.id;
    EXPECT_EQ(got.size, static_cast<int64_t>(a.body.size())) << a.id;
  }
}

TEST_F(KeptStoreTest, AdoptedArtifactsExpireWhenTheirTimeFromTheUploadIsUp) {
  setWall(epoch);
  {
    KeptStore first = open();
    ASSERT_FALSE(first.err);
    // "early" is uploaded at epoch, "late" four minutes later, which gives them 5 and 9 minutes
    // left at the second start.
    ASSERT_FALSE(put(*first.store, "early", "1", "t").err);
    setWall(epoch + 4min);
    ASSERT_FALSE(put(*first.store, "late", "2", "t").err);
  }
  // Ten minutes after the first upload: 5 minutes left for one, 9 for the other.
  setWall(epoch + 10min);
  recordingListener listener;
  KeptStore second = open(&listener);
  ASSERT_FALSE(second.err);
  ASSERT_EQ(second.kept, 2);
  EXPECT_EQ(listener.artifacts, 2);

  // "early" has 5 minutes left, so it is still found one nanosecond before that and gone at
  // exactly that moment.
  timers->Advance(5min - 1ns);
  EXPECT_TRUE(second.store->Get("early").found);
  timers->Advance(1ns);
  EXPECT_FALSE(second.store->Get("early").found);
  EXPECT_TRUE(second.store->Get("late").found);
  // The timers have moved 5 minutes, so "late" has 4 of its 9 minutes left.
  timers->Advance(4min - 1ns);
  EXPECT_TRUE(second.store->Get("late").found);
  timers->Advance(1ns);
  EXPECT_FALSE(second.store->Get("late").found);
  // The directory is expected empty only after the timers' pending work has run.
  timers->RunPending();
  EXPECT_EQ(testing::ListDir(temp.path()), std::vector<std::string>{});
  EXPECT_EQ(listener.artifacts, 0);
}

TEST_F(KeptStoreTest, StartRemovesWhatCannotBeAdoptedWithOneReasonEach) {
  // now = epoch + 1h, so every upload time below is relative to the start's clock.
  const WallTime now = epoch + 1h;
  setWall(now);
  writeKept(path("fresh"), "kept", "t/a", now - 1min);
  // One nanosecond left, so it is adopted; the file next to it is exactly ttl old and counts as
  // expired, which puts the boundary at age >= ttl.
  writeKept(path("last-nanosecond"), "kept", "t/a", now - ttl + 1ns);
  writeKept(path("just-expired"), "gone", "t/a", now - ttl);
  writeKept(path("long-expired"), "gone", "t/a", now - 2h);
  // Uploaded after the start's clock: a clock set back while it was down.
  writeKept(path("from-the-future"), "kept", "t/a", now + 1h);
  // "bare" has none of the attributes and "type-only" has one of three; both get the same "no
  // attributes" reason.
  writeFile(path("bare"), "no attributes");
  writeFile(path("type-only"), "one of three");
  setAttr(path("type-only"), ContentTypeAttribute, "t/a");
  writeKept(path("bad-digest"), "x", "t/a", now);
  // 64 characters that are not hex digits, and next a digest of only four characters: both are
  // "invalid attributes".
  setAttr(path("bad-digest"), Sha256Attribute, std::string(64, 'g'));
  writeKept(path("short-digest"), "x", "t/a", now);
  setAttr(path("short-digest"), Sha256Attribute, "abcd");
  writeKept(path("bad-time"), "x", "t/a", now);
  setAttr(path("bad-time"), UploadedAttribute, "12x");
  writeKept(path("negative-time"), "x", "t/a", now);
  setAttr(path("negative-time"), UploadedAttribute, "-5");
  // Temporary names are removed without a reason being reported: they show up neither in discarded
  // nor in the listing below.
  writeFile(path("upload.tmp-123"), "partial");
  writeFile(path("x.tmp-4294967295"), "partial");
  writeFile(path("not an id"), "x");
  // Eleven digits are one too many for a temporary name, and the dot keeps it from being an
  // artifact id, so it is reported as "not an artifact id".
  writeFile(path("x.tmp-12345678901"), "eleven digits: not a temporary name");
  // A directory with a file inside and a symlink to "fresh": both are "not a regular file", and
  // removing the link must leave "fresh" in place.
  ASSERT_EQ(::mkdir(path("adir").c_str(), 0755), 0);
  writeFile(path("adir/inside"), "x");
  ASSERT_EQ(::symlink("fresh", path("alink").c_str()), 0);

  recordingListener listener;
  KeptStore store = open(&listener);
  ASSERT_FALSE(store.err) << store.err.Text();
  // fresh, last-nanosecond and from-the-future are the only adopted files.
  EXPECT_EQ(store.kept, 3);
  const std::map<std::string, std::string> want = {
      {"just-expired", "expired"},
      {"long-expired", "expired"},
      {"bare", "no attributes"},
      {"type-only", "no attributes"},
      {"bad-digest", "invalid attributes"},
      {"short-digest", "invalid attributes"},
      {"bad-time", "invalid attributes"},
      {"negative-time", "invalid attributes"},
      {"not an id", "not an artifact id"},
      {"x.tmp-12345678901", "not an artifact id"},
      {"adir", "not a regular file"},
      {"alink", "not a regular file"},
  };
  EXPECT_EQ(discarded, want);
  EXPECT_EQ(testing::ListDir(temp.path()), (std::vector<std::string>{"fresh", "from-the-future", "last-nanosecond"}));
  // The three adopted files each hold the 4 bytes "kept", so 3 × 4 = 12 bytes are reserved.
  EXPECT_EQ(listener.ledger.Held(), 12);

  // The clock set back gives no more than a full life.
  timers->Advance(1ns);
  // last-nanosecond had exactly 1ns of life left.
  EXPECT_FALSE(store.store->Get("last-nanosecond").found);
  // fresh had ttl − 1min left; after 1ns plus ttl − 1min − 2ns it is one nanosecond short of that,
  // and the next nanosecond expires it.
  timers->Advance(ttl - 1min - 2ns);
  EXPECT_TRUE(store.store->Get("fresh").found);
  timers->Advance(1ns);
  EXPECT_FALSE(store.store->Get("fresh").found);
  // Total time advanced is now ttl − 1min; one more minute makes a full ttl, the life given to an
  // upload time later than the start.
  EXPECT_TRUE(store.store->Get("from-the-future").found);
  timers->Advance(1min);
  EXPECT_FALSE(store.store->Get("from-the-future").found);
}

// Three 10-byte files against a 25-byte limit: newest (14 min left) and middle (10 min left)
// reserve 20 bytes, and oldest (5 min left) would make 30, so it is the one refused.
TEST_F(KeptStoreTest, ArtifactsPastTheStoreLimitAreDiscardedKeepingThoseWithMostTimeLeft) {
  setWall(epoch);
  writeKept(path("oldest"), std::string(10, 'a'), "t", epoch - 10min);
  writeKept(path("middle"), std::string(10, 'b'), "t", epoch - 5min);
  writeKept(path("newest"), std::string(10, 'c'), "t", epoch - 1min);
  recordingListener listener(25);
  KeptStore store = open(&listener);
  ASSERT_FALSE(store.err);
  EXPECT_EQ(store.kept, 2);
  EXPECT_EQ(discarded, (std::map<std::string, std::string>{{"oldest", "over the store limit"}}));
  EXPECT_EQ(testing::ListDir(temp.path()), (std::vector<std::string>{"middle", "newest"}));
  EXPECT_EQ(listener.ledger.Held(), 20);
  EXPECT_EQ(listener.artifacts, 2);
}

TEST_F(KeptStoreTest, PutRecordsAndFlushesBeforeTheRenameAndTheDirectoryAfter) {
  auto fs = std::make_shared<orderedFileSystem>();
  KeptStore store = open(nullptr, fs);
  ASSERT_FALSE(store.err);
  // Set after open, so the recorded upload time shows the clock was read at Put, not at start.
  setWall(epoch + 3s);
  ASSERT_FALSE(put(*store.store, "id", "body", "t/x").err);
  // Attributes and data are flushed before the rename makes the file visible under its id, and the
  // directory is flushed only after the rename.
  EXPECT_EQ(fs->steps, (std::vector<std::string>{"setattributes", "sync", "close", "rename", "syncdir"}));
  KeptAttributesResult attrs = ReadKeptAttributes(path("id"));
  ASSERT_FALSE(attrs.err);
  ASSERT_EQ(attrs.state, AttributesRead::Ok);
  EXPECT_EQ(attrs.value.contentType, "t/x");
  EXPECT_EQ(attrs.value.digest, sumOf("body"));
  EXPECT_EQ(attrs.value.uploaded, epoch + 3s);
}

TEST_F(KeptStoreTest, StoreWithoutTheSettingRecordsAndFlushesNothing) {
  auto fs = std::make_shared<orderedFileSystem>();
  StoreSeams seams;
  seams.fs = fs;
  seams.timers = std::make_shared<testing::HandFiredTimers>();
  // A store built without the kept-store start gets no wall clock or listener, and its Put neither
  // writes attributes nor flushes.
  std::unique_ptr<Store> store = NewStoreWithSeams(temp.path(), ttl, std::move(seams));
  ASSERT_FALSE(put(*store, "id", "body", "t/x").err);
  EXPECT_EQ(fs->steps, (std::vector<std::string>{"close", "rename"}));
  EXPECT_EQ(ReadKeptAttributes(path("id")).state, AttributesRead::Missing);
}

TEST_F(KeptStoreTest, FailedRecordOrFlushLeavesTheEarlierArtifactWhole) {
  // The temporary directory is shared by both iterations, so the second one's first Put replaces
  // the "id" left by the first.
  for (const char* failing : {"setattributes", "sync"}) {
    SCOPED_TRACE(failing);
    auto fs = std::make_shared<orderedFileSystem>();
    KeptStore store = open(nullptr, fs);
    ASSERT_FALSE(store.err);
    ASSERT_FALSE(put(*store.store, "id", "old", "t/old").err);
    fs->failing = failing;
    // The step fails before the rename, so the old file stays under the id and the temporary file
    // must not be left in the directory.
    Store::PutResult r = put(*store.store, "id", "new", "t/new");
    EXPECT_TRUE(r.err);
    EXPECT_EQ(r.value, 0);
    EXPECT_EQ(testing::ListDir(temp.path()), std::vector<std::string>{"id"});
    Store::GetResult got = store.store->Get("id");
    ASSERT_TRUE(got.found);
    EXPECT_EQ(readAll(got.file), "old");
    EXPECT_EQ(got.contentType, "t/old");
    // The attributes on disk, not only what Get answers, still belong to the old artifact.
    EXPECT_EQ(ReadKeptAttributes(path("id")).value.contentType, "t/old");
  }
}

TEST_F(KeptStoreTest, FailedDirectoryFlushIsReportedWithTheNewArtifactInPlace) {
  auto fs = std::make_shared<orderedFileSystem>();
  KeptStore store = open(nullptr, fs);
  ASSERT_FALSE(store.err);
  // The directory flush is the last step and comes after the rename, so the error comes back while
  // the new artifact is already in place.
  fs->failing = "syncdir";
  Store::PutResult r = put(*store.store, "id", "new", "t/new");
  // The error MakePathError built in the wrapper carries EIO through to the Put's answer.
  EXPECT_EQ(ErrnoOf(r.err), EIO);
  // Renamed before the flush: the file and its entry agree, the answer
  // says the flush did not happen.
  Store::GetResult got = store.store->Get("id");
  ASSERT_TRUE(got.found);
  EXPECT_EQ(readAll(got.file), "new");
}

TEST(KeptNamesTest, TemporaryAndArtifactNames) {
  const struct {
    std::string name;
    bool temporary, artifact;
  } table[] = {
      {"a", false, true},
      {std::string(128, 'z'), false, true},
      {std::string(129, 'z'), false, false},
      {"", false, false},
      {"a.tmp-1", true, false},
      {"a.tmp-4294967295", true, false},
      {std::string(128, 'z') + ".tmp-0", true, false},
      {"a.tmp-", false, false},
      {".tmp-1", false, false},
      {"a.tmp-12345678901", false, false},
      {"a.tmp-1x", false, false},
      {"a b.tmp-1", false, false},
      {"a.tmp-1.tmp-2", false, false},
      {"a/b", false, false},
  };
  for (const auto& c : table) {
    EXPECT_EQ(IsTemporaryName(c.name), c.temporary) << c.name;
    EXPECT_EQ(IsArtifactName(c.name), c.artifact) << c.name;
  }
}

}  // namespace
}  // namespace tolvane
