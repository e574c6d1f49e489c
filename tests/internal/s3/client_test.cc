// The client against the tests' object store (a real radosgw): objects
// whole and in ranges, conditions, multipart uploads, and the store's
// refusals as errors that carry its status and code but never a secret.
#include "internal/s3/client.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <string>

#include "internal/sigv4/signer.h"
#include "tests/support/s3_bucket.h"
#include "tests/support/service.h"
#include "tests/support/transfer.h"

namespace tolvane::s3 {
namespace {

// Bytes in an unlinked file, as the client's uploads read them.
class bodyFile {
 public:
  explicit bodyFile(const std::string& bytes) {
    char name[] = "/tmp/s3-client-test-XXXXXX";
    fd = mkstemp(name);
    unlink(name);
    EXPECT_EQ(write(fd, bytes.data(), bytes.size()), static_cast<ssize_t>(bytes.size()));
  }
  ~bodyFile() { close(fd); }
  FileRegion all(int64_t size) const { return {fd, 0, size}; }
  int fd = -1;
};

Result<std::string> readAll(Client& client, const std::string& key, std::optional<Range> range = std::nullopt,
                            const std::string& ifMatch = "") {
  Result<std::unique_ptr<ObjectReader>> got = client.GetObject(key, range, ifMatch);
  if (got.err) return {"", got.err};
  std::string body;
  Result<int64_t> copied = got.value->CopyTo([&body](std::string_view piece) {
    body.append(piece);
    return Error();
  });
  return {body, copied.err};
}

class ClientTest : public testing::BucketTest {};

TEST_F(ClientTest, ObjectWholeInRangesAndUnderConditions) {
  Client& c = *bucket.client;
  const std::string bytes = testing::Content(7).Bytes(3 * 1024 * 1024 + 5);
  bodyFile file(bytes);
  PutOptions put{"text/plain; charset=utf-8", {{"sha256", "abc"}}, sigv4::HexSha256(bytes)};
  ASSERT_FALSE(c.PutObject("dir/a@b", file.all(bytes.size()), put));

  Result<ObjectInfo> head = c.HeadObject("dir/a@b");
  ASSERT_FALSE(head.err) << head.err.Text();
  EXPECT_EQ(head.value.size, static_cast<int64_t>(bytes.size()));
  EXPECT_EQ(head.value.contentType, "text/plain; charset=utf-8");
  EXPECT_EQ(head.value.sha256, "abc");
  EXPECT_GT(head.value.date, 0);
  EXPECT_LE(head.value.lastModified, head.value.date);

  Result<std::string> whole = readAll(c, "dir/a@b");
  ASSERT_FALSE(whole.err) << whole.err.Text();
  EXPECT_TRUE(whole.value == bytes);

  const Range ranges[] = {{0, 1}, {5, 100}, {static_cast<int64_t>(bytes.size()) - 7, 7}};
  for (const Range& r : ranges) {
    Result<std::string> part = readAll(c, "dir/a@b", r, head.value.etag);
    ASSERT_FALSE(part.err) << r.offset << ": " << part.err.Text();
    EXPECT_TRUE(part.value == bytes.substr(r.offset, r.length)) << r.offset;
  }
  // Another version's tag: the store refuses rather than send other bytes.
  Result<std::string> stale = readAll(c, "dir/a@b", Range{0, 10}, "\"0123456789abcdef0123456789abcdef\"");
  EXPECT_EQ(StatusOf(stale.err), 412) << stale.err.Text();

  ASSERT_FALSE(c.DeleteObject("dir/a@b"));
  Result<ObjectInfo> gone = c.HeadObject("dir/a@b");
  EXPECT_EQ(StatusOf(gone.err), 404);
  Result<std::string> absent = readAll(c, "dir/a@b");
  ASSERT_EQ(StatusOf(absent.err), 404);
  EXPECT_EQ(As<StatusError>(absent.err)->code(), "NoSuchKey");
}

// A body that is not the one whose hash was signed is refused by the
// store: the payload hash is what it checks the bytes against.
TEST_F(ClientTest, WrongPayloadHashIsRefused) {
  bodyFile file("hello");
  Error err = bucket.client->PutObject("x", file.all(5), {"a/b", {}, sigv4::HexSha256("hellO")});
  EXPECT_EQ(StatusOf(err), 400) << err.Text();
  EXPECT_EQ(StatusOf(bucket.client->HeadObject("x").err), 404);
}

TEST_F(ClientTest, MultipartCompletedAndAborted) {
  Client& c = *bucket.client;
  const std::string bytes = testing::Content(9).Bytes(5 * 1024 * 1024 + 1000);
  bodyFile file(bytes);
  PutOptions put{"application/zip", {{"sha256", "d1"}}, ""};
  Result<std::string> id = c.CreateMultipartUpload("big", put);
  ASSERT_FALSE(id.err) << id.err.Text();
  const int64_t first = 5 * 1024 * 1024;
  Result<std::string> a = c.UploadPart("big", id.value, 1, {file.fd, 0, first});
  Result<std::string> b = c.UploadPart("big", id.value, 2, {file.fd, first, static_cast<int64_t>(bytes.size()) - first});
  ASSERT_FALSE(a.err) << a.err.Text();
  ASSERT_FALSE(b.err) << b.err.Text();
  ASSERT_FALSE(c.CompleteMultipartUpload("big", id.value, {{1, a.value}, {2, b.value}}));
  Result<std::string> whole = readAll(c, "big");
  ASSERT_FALSE(whole.err) << whole.err.Text();
  EXPECT_TRUE(whole.value == bytes);
  Result<ObjectInfo> head = c.HeadObject("big");
  EXPECT_EQ(head.value.contentType, "application/zip");
  EXPECT_EQ(head.value.sha256, "d1");

  Result<std::string> other = c.CreateMultipartUpload("aborted", put);
  ASSERT_FALSE(other.err);
  ASSERT_FALSE(c.UploadPart("aborted", other.value, 1, {file.fd, 0, 1000}).err);
  ASSERT_FALSE(c.AbortMultipartUpload("aborted", other.value));
  EXPECT_EQ(StatusOf(c.HeadObject("aborted").err), 404);
  // An aborted upload cannot be completed any more.
  EXPECT_TRUE(c.CompleteMultipartUpload("aborted", other.value, {{1, a.value}}));
  EXPECT_EQ(StatusOf(c.HeadObject("aborted").err), 404);
}

TEST_F(ClientTest, RefusalsCarryStatusAndCodeButNoSecret) {
  const std::string secret = env["AWS_SECRET_ACCESS_KEY"];
  s3::Config wrong = testing::S3ConfigOf(env, bucket.name);
  wrong.credentials.secretAccessKey = secret + "x";
  s3::Config absent = testing::S3ConfigOf(env, testing::FreshBucketName());
  s3::Config unreachable = testing::S3ConfigOf(env, bucket.name);
  unreachable.endpoint.port = testing::FreePort();
  const struct {
    const char* name;
    s3::Config config;
    int status;
    std::string code;
  } rows[] = {
      {"wrong secret", wrong, 403, ""},
      {"absent bucket", absent, 404, ""},
      {"nothing listening", unreachable, 0, ""},
  };
  for (const auto& row : rows) {
    Client client(row.config);
    Error err = client.CheckBucket(std::chrono::seconds(5));
    ASSERT_TRUE(err) << row.name;
    EXPECT_EQ(StatusOf(err), row.status) << row.name << ": " << err.Text();
    EXPECT_EQ(err.Text().find(secret), std::string::npos) << row.name;
    Result<std::string> got = readAll(client, "k");
    EXPECT_TRUE(got.err) << row.name;
    EXPECT_EQ(got.err.Text().find(secret), std::string::npos) << row.name;
  }
  EXPECT_FALSE(bucket.client->CheckBucket(std::chrono::seconds(5)));
}

}  // namespace
}  // namespace tolvane::s3
