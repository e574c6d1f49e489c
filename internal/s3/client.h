// A client of one bucket of an S3-compatible store over libcurl: objects
// (put, get as a stream, head, delete), multipart uploads, the bucket's
// check and its lifecycle configuration. Every request is signed with the
// client's credentials, which never appear in an error text. Safe for
// concurrent use: each request takes a libcurl handle of its own from a
// pool, which keeps its connection to the store for the next one.
#pragma once

#include <chrono>
#include <cstdint>
#include <ctime>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "internal/errors/result.h"
#include "internal/s3/endpoint.h"
#include "internal/sigv4/signer.h"

namespace tolvane::s3 {

// Told of every request when it ends, for the metrics.
class Observer {
 public:
  virtual ~Observer() = default;
  // op: "put_object", "get_object", ...; status: the store's answer, 0 when
  // none came (no connection, a cut one, a time-out).
  virtual void RequestDone(std::string_view op, int status, std::chrono::nanoseconds took) noexcept = 0;
};

struct Config {
  Endpoint endpoint;
  std::string bucket;
  std::string region = "us-east-1";
  sigv4::Credentials credentials;
  std::chrono::milliseconds connectTimeout{5000};
  // A transfer that moves nothing for this long is given up.
  std::chrono::seconds stallTimeout{60};
  Observer* observer = nullptr;  // outlives the client; null: none
  // The signing clock; empty: the system's.
  std::function<std::chrono::system_clock::time_point()> now;
};

// An answer of the store that is not a success.
class StatusError : public ErrorValue {
 public:
  StatusError(std::string what, int status, std::string code)
      : what(std::move(what)), status_(status), code_(std::move(code)) {}
  std::string Text() const override;
  int status() const { return status_; }
  const std::string& code() const { return code_; }  // "NoSuchKey", "AccessDenied", ...; may be empty

 private:
  std::string what;  // "GET /bucket/key"
  int status_;       // named apart from its accessor status()
  std::string code_;  // named apart from its accessor code()
};

// The status of the store's answer in err's chain, 0 when there is none
// (the request got no answer).
int StatusOf(const Error& err);

struct ObjectInfo {
  int64_t size = 0;  // the body's bytes (of the range, for a ranged get)
  int64_t objectSize = 0;  // the whole object's bytes
  std::string contentType;
  std::string etag;    // as the store quotes it
  std::string sha256;  // the object's x-amz-meta-sha256, as stored
  time_t lastModified = 0;
  time_t date = 0;  // the store's clock when it answered
};

// A byte range of an object: length bytes from offset.
struct Range {
  int64_t offset = 0;
  int64_t length = 0;
};

// An object's body, read as it arrives through a bounded buffer. One
// thread at a time.
class ObjectReader {
 public:
  virtual ~ObjectReader() = default;
  virtual const ObjectInfo& info() const = 0;
  // Hands the body, piece by piece, to sink until it ends (all info().size
  // bytes), sink fails (its error is returned) or the transfer fails.
  // value: the bytes handed over. Once only.
  virtual Result<int64_t> CopyTo(const std::function<Error(std::string_view)>& sink) = 0;
};

// A part of an open file, which stays open while a request uses it.
struct FileRegion {
  int fd = -1;
  int64_t offset = 0;
  int64_t length = 0;
};

struct PutOptions {
  std::string contentType;
  std::vector<sigv4::Header> metadata;  // sent as x-amz-meta-<name>
  std::string payloadHash;  // hex SHA-256 of the body; empty: unsigned
};

struct CompletedPart {
  int number = 0;
  std::string etag;
};

class Client {
 public:
  explicit Client(Config config);
  ~Client();
  Client(const Client&) = delete;
  Client& operator=(const Client&) = delete;

  // Makes the bucket; one that is there already and the client's own is
  // no error.
  Error CreateBucket();
  // The bucket answers and the credentials are good, within timeout.
  Error CheckBucket(std::chrono::milliseconds timeout);

  Result<ObjectInfo> HeadObject(const std::string& key);
  // The object's head has arrived when this returns; its body waits in
  // the reader. A range is asked for with Range; ifMatch (an entity tag)
  // makes a changed object a 412.
  Result<std::unique_ptr<ObjectReader>> GetObject(const std::string& key, std::optional<Range> range = std::nullopt,
                                                  const std::string& ifMatch = "");
  Error PutObject(const std::string& key, FileRegion body, const PutOptions& options);
  Error DeleteObject(const std::string& key);

  // The upload's id.
  Result<std::string> CreateMultipartUpload(const std::string& key, const PutOptions& options);
  // The part's entity tag.
  Result<std::string> UploadPart(const std::string& key, const std::string& uploadId, int number, FileRegion body);
  Error CompleteMultipartUpload(const std::string& key, const std::string& uploadId,
                                const std::vector<CompletedPart>& parts);
  Error AbortMultipartUpload(const std::string& key, const std::string& uploadId);

  // The bucket's lifecycle configuration (XML); a StatusError 404 when it
  // has none.
  Result<std::string> GetLifecycle();
  Error PutLifecycle(const std::string& xml);

  struct call;
  struct impl;

 private:
  std::unique_ptr<impl> self;
};

}  // namespace tolvane::s3
