// The object store against the tests' object store (a real radosgw): bytes,
// type and digest back as stored, in one PUT and in parts; a refused or
// failed upload that leaves the earlier version whole and no parts behind;
// a range of a version that was replaced meanwhile refused rather than
// mixed; the bucket's quota as insufficient storage; the lifecycle rule.
#include "service/object_store.h"

#include <gtest/gtest.h>

#include <cstring>
#include <string>

#include "internal/digest/sha256.h"
#include "tests/support/s3_bucket.h"
#include "tests/support/temp_dir.h"
#include "tests/support/transfer.h"

namespace tolvane {
namespace {

// Part and single-PUT sizes below are in MiB, so 5 * mib is 5242880 bytes.
constexpr int64_t mib = 1024 * 1024;

// A body from memory that fails after failAt bytes, when failAt >= 0.
class memoryBody : public io::Reader {
 public:
  // Keeps a reference to bytes, so the string must outlive the reader; failAt of −1 means the body
  // never fails.
  explicit memoryBody(const std::string& bytes, int64_t failAt = -1) : bytes(bytes), failAt(failAt) {}
  // Hands out at most 300 KiB per call; with failAt = 1 MiB the calls give 307200, 307200, 307200,
  // then 126976 bytes, and the next call returns no bytes with an error.
  io::ReadResult Read(char* buf, size_t len) override {
    size_t left = bytes.size() - pos;
    if (failAt >= 0) {
      if (pos >= static_cast<size_t>(failAt)) return {0, NewError("client went away")};
      left = std::min(left, static_cast<size_t>(failAt) - pos);
    }
    // Past the end with no failAt, this yields 0 bytes and no error, which is the end of the body.
    size_t n = std::min({len, left, size_t{300 * 1024}});
    std::memcpy(buf, bytes.data() + pos, n);
    pos += n;
    return {n, Error()};
  }

 private:
  const std::string& bytes;
  int64_t failAt;
  size_t pos = 0;
};

// Ignores the hashing error; the digests here are compared only with other results of the same
// helper.
digest::Sha256Sum sumOf(const std::string& bytes) { return digest::Sha256Of(bytes).value; }

struct downloaded {
  bool found = false;
  Error err;
  std::string body, contentType;
  digest::Sha256Sum digest{};
};

// Copies the metadata first and, if found, streams the whole object through Send(0, size); a Send
// error replaces the Get's error in the result.
downloaded download(Store& store, const std::string& id) {
  Store::GetResult got = store.Get(id);
  downloaded d{got.found, got.err, "", got.contentType, got.digest};
  if (!got.found) return d;
  EXPECT_TRUE(got.body) << "no body for " << id;
  Result<int64_t> sent = got.body->Send(0, got.size, [&d](std::string_view piece) {
    d.body.append(piece);
    return Error();
  });
  if (sent.err) d.err = sent.err;
  return d;
}

class ObjectStoreTest : public testing::BucketTest {
 protected:
  void SetUp() override {
    BucketTest::SetUp();
    // BucketTest::SetUp may fail fatally, and then there is no bucket to build the store on.
    if (HasFatalFailure()) return;
    ObjectStoreOptions options;
    options.prefix = "ci/";
    options.spoolDir = spool.path();
    // Small parts, so that uploads of a few MiB take the multipart road.
    options.singlePutMax = 5 * mib;
    options.partSize = 5 * mib;
    options.partsInFlight = 3;
    store = NewObjectStore(*bucket.client, options);
  }
  testing::TempDir spool;
  std::unique_ptr<Store> store;
};

TEST_F(ObjectStoreTest, RoundTripsInOnePutAndInParts) {
  const struct {
    const char* name;
    int64_t size;
    bool claimDigest;  // the parts go while the body arrives
  } rows[] = {
      {"empty", 0, false},
      {"one byte", 1, false},
      {"one PUT at its limit", 5 * mib, false},
      {"parts after the body", 5 * mib + 1, false},
      {"parts while the body arrives", 12 * mib + 3, true},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.name);
    const std::string id = std::string("a-") + std::to_string(row.size);
    const std::string bytes = testing::Content(static_cast<uint64_t>(row.size)).Bytes(static_cast<size_t>(row.size));
    memoryBody body(bytes);
    std::vector<digest::Sha256Sum> claimed;
    // Only the last row claims its digest up front, which lets parts go out before the whole body
    // has arrived.
    if (row.claimDigest) claimed.push_back(sumOf(bytes));
    EXPECT_FALSE(store->Exists(id));
    Store::PutResult put = store->Put(id, body, "application/x-test; v=1", claimed);
    ASSERT_FALSE(put.err) << put.err.Text();
    EXPECT_EQ(put.value, row.size);
    EXPECT_EQ(put.digest, sumOf(bytes));
    EXPECT_TRUE(store->Exists(id));
    downloaded got = download(*store, id);
    ASSERT_TRUE(got.found) << got.err.Text();
    ASSERT_FALSE(got.err) << got.err.Text();
    EXPECT_TRUE(got.body == bytes);
    EXPECT_EQ(got.contentType, "application/x-test; v=1");
    EXPECT_EQ(got.digest, sumOf(bytes));
    // Under the prefix, and nowhere else.
    EXPECT_FALSE(bucket.client->HeadObject("ci/" + id).err);
    // A HEAD for the bare id must answer 404, so nothing was written outside the prefix.
    EXPECT_EQ(s3::StatusOf(bucket.client->HeadObject(id).err), 404);
  }
  // Multipart uploads may spool to this directory, and every upload must clean up after itself.
  EXPECT_TRUE(testing::ListDir(spool.path()).empty()) << "spool files left behind";
}

TEST_F(ObjectStoreTest, RefusedOrFailedUploadLeavesTheEarlierVersion) {
  const std::string first = testing::Content(1).Bytes(1000);
  memoryBody firstBody(first);
  ASSERT_FALSE(store->Put("kept", firstBody, "text/first").err);
  const struct {
    const char* name;
    int64_t size;
    int64_t failAt;
    bool claimWrongDigest;
    bool mismatch;  // fails with ErrDigestMismatch rather than the body's error
  } rows[] = {
      {"wrong digest, one PUT", 1000, -1, true, true},
      {"wrong digest, parts already sent", 12 * mib, -1, true, true},
      {"body fails, one PUT", 3 * mib, mib, false, false},
      {"body fails after parts went", 14 * mib, 12 * mib, true, false},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.name);
    // Each row's body differs from the first version's 1000 bytes, so getting "first" back proves
    // the earlier version survived.
    const std::string bytes = testing::Content(2).Bytes(static_cast<size_t>(row.size));
    // In the last row the body fails at 12 MiB, before a wrong claimed digest could be checked, so
    // the body's error is expected rather than a mismatch.
    memoryBody body(bytes, row.failAt);
    std::vector<digest::Sha256Sum> claimed;
    if (row.claimWrongDigest) claimed.push_back(sumOf("something else"));
    Store::PutResult put = store->Put("kept", body, "text/second", claimed);
    ASSERT_TRUE(put.err);
    EXPECT_EQ(Is(put.err, ErrDigestMismatch), row.mismatch) << put.err.Text();
    downloaded got = download(*store, "kept");
    ASSERT_TRUE(got.found);
    EXPECT_TRUE(got.body == first);
    EXPECT_EQ(got.contentType, "text/first");
  }
  EXPECT_TRUE(testing::ListDir(spool.path()).empty()) << "spool files left behind";
}

TEST_F(ObjectStoreTest, RangeOfAReplacedVersionIsRefusedNotMixed) {
  const std::string first = testing::Content(3).Bytes(64 * 1024), second = testing::Content(4).Bytes(64 * 1024);
  memoryBody a(first), b(second);
  ASSERT_FALSE(store->Put("v", a, "t").err);
  // This Get is bound to the first version; the overwrite on the next line replaces it.
  Store::GetResult got = store->Get("v");
  ASSERT_TRUE(got.found);
  ASSERT_FALSE(store->Put("v", b, "t").err);
  std::string sent;
  Result<int64_t> range = got.body->Send(100, 50, [&sent](std::string_view piece) {
    sent.append(piece);
    return Error();
  });
  EXPECT_TRUE(range.err);
  // The old Get asks for its own version, and the replaced object answers 412 instead of sending
  // bytes of the new one.
  EXPECT_EQ(s3::StatusOf(range.err), 412) << range.err.Text();
  EXPECT_TRUE(sent.empty());
  // A Get after the overwrite has the new version's ranges.
  Store::GetResult now = store->Get("v");
  ASSERT_TRUE(now.found);
  range = now.body->Send(100, 50, [&sent](std::string_view piece) {
    sent.append(piece);
    return Error();
  });
  ASSERT_FALSE(range.err) << range.err.Text();
  EXPECT_EQ(sent, second.substr(100, 50));
}

TEST_F(ObjectStoreTest, QuotaRefusalIsInsufficientStorage) {
  const std::string small = testing::Content(5).Bytes(1000), large = testing::Content(6).Bytes(3 * mib);
  memoryBody a(small);
  ASSERT_FALSE(store->Put("q", a, "t").err);
  // A 1 MiB quota refuses the 3 MiB upload while the 1000 bytes already there stay readable.
  testing::ClusterCommandResult quota = testing::RunClusterCommand(env, "quota", {bucket.name, std::to_string(mib)});
  ASSERT_TRUE(quota.ok) << quota.output;
  memoryBody b(large);
  Store::PutResult put = store->Put("q", b, "t");
  EXPECT_TRUE(Is(put.err, ErrInsufficientStorage)) << put.err.Text();
  downloaded got = download(*store, "q");
  EXPECT_TRUE(got.body == small);
  ASSERT_TRUE(testing::RunClusterCommand(env, "quota", {bucket.name, "off"}).ok);
}

// Counts the store's lifecycle writes.
class countingObserver : public s3::Observer {
 public:
  // Counts only lifecycle writes, so reads of the rules do not show up.
  void RequestDone(std::string_view op, int, std::chrono::nanoseconds) noexcept override {
    if (op == "put_bucket_lifecycle") ++puts;
  }
  std::atomic<int> puts{0};
};

TEST_F(ObjectStoreTest, LifecycleRuleSetOnceAndOthersKept) {
  countingObserver observer;
  s3::Config config = testing::S3ConfigOf(env, bucket.name);
  config.observer = &observer;
  s3::Client client(config);
  ASSERT_FALSE(EnsureLifecycleRule(client, "ci/"));
  ASSERT_FALSE(EnsureLifecycleRule(client, "ci/"));
  // Ensuring the same prefix twice must write once, so the second call finds the rule and leaves
  // it alone.
  EXPECT_EQ(observer.puts.load(), 1) << "a rule already there is not written again";
  // A second prefix in the same bucket gets a rule of its own beside the first.
  ASSERT_FALSE(EnsureLifecycleRule(client, "other/"));
  Result<std::string> rules = client.GetLifecycle();
  ASSERT_FALSE(rules.err) << rules.err.Text();
  for (const char* prefix : {"<Prefix>ci/</Prefix>", "<Prefix>other/</Prefix>"}) {
    EXPECT_NE(rules.value.find(prefix), std::string::npos) << rules.value;
  }
  // Objects expire after one day, and uploads left unfinished are stopped one day after they
  // began.
  EXPECT_NE(rules.value.find("<Days>1</Days>"), std::string::npos) << rules.value;
  EXPECT_NE(rules.value.find("<DaysAfterInitiation>1</DaysAfterInitiation>"), std::string::npos) << rules.value;
}

}  // namespace
}  // namespace tolvane
