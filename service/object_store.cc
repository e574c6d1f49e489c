// The object store. Nothing of an artifact is kept in memory between
// requests: every answer comes from the bucket, so instances share what
// they see, and an instance that dies loses only uploads it had not yet
// acknowledged.
#include "service/object_store.h"

#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <deque>
#include <memory>
#include <optional>
#include <random>
#include <thread>
#include <vector>

#include "internal/digest/sha256.h"
#include "internal/s3/xml.h"
#include "internal/sync/mutex.h"
#include "internal/text/text.h"

namespace tolvane {

namespace {

constexpr size_t copyBufferSize = 1024 * 1024;

// One rule per prefix, so that services with prefixes of their own can
// share a bucket.
std::string lifecycleRuleId(const std::string& prefix) {
  return prefix.empty() ? "tolvane-expire-artifacts" : "tolvane-expire-artifacts:" + prefix;
}
constexpr int createAttempts = 10000;

std::string hexOf(const digest::Sha256Sum& sum) {
  std::string out;
  for (uint8_t b : sum) {
    out += text::LowerHexDigits[b >> 4];
    out += text::LowerHexDigits[b & 15];
  }
  return out;
}

bool parseHexSum(std::string_view hex, digest::Sha256Sum& out) {
  if (hex.size() != 64) return false;
  for (size_t i = 0; i < 32; ++i) {
    int hi = text::HexValue(hex[2 * i]), lo = text::HexValue(hex[2 * i + 1]);
    if (hi < 0 || lo < 0) return false;
    out[i] = static_cast<uint8_t>(hi << 4 | lo);
  }
  return true;
}

// A store's refusal for lack of room, as ErrInsufficientStorage with the
// store's own words as its cause.
Error storageRefusal(Error err) {
  const s3::StatusError* s = As<s3::StatusError>(err);
  if (s && (s->code() == "QuotaExceeded" || s->status() == 507)) {
    return WrapError(err.Text(), ErrInsufficientStorage);
  }
  return err;
}

// The spooled body of an upload: a file already unlinked, so that it goes
// whatever happens to the upload or the process.
struct spoolFile {
  int fd = -1;
  ~spoolFile() {
    if (fd >= 0) ::close(fd);
  }
};

Error openSpool(const std::string& dir, const std::string& id, spoolFile& spool) {
  static thread_local std::mt19937 random{std::random_device{}()};
  for (int attempt = 0; attempt < createAttempts; ++attempt) {
    std::string path = dir + "/" + id + ".tmp-" + std::to_string(random());
    int fd;
    do {
      fd = ::open(path.c_str(), O_RDWR | O_CREAT | O_EXCL | O_CLOEXEC, 0600);
    } while (fd < 0 && errno == EINTR);
    if (fd < 0 && errno == EEXIST) continue;
    if (fd < 0) return MakePathError("open", path, errno);
    ::unlink(path.c_str());
    spool.fd = fd;
    return Error();
  }
  return NewError("createtemp " + dir + "/" + id + ".tmp-*: file already exists");
}

Error writeAll(int fd, const char* data, size_t len, const std::string& what) {
  while (len > 0) {
    ssize_t n = ::write(fd, data, len);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return MakePathError("write", what, n < 0 ? errno : EIO);
    data += n;
    len -= static_cast<size_t>(n);
  }
  return Error();
}

// The parts of one multipart upload, sent by a few threads of their own
// while the body is still being received into the spool file.
class partSender {
 public:
  partSender(s3::Client& client, std::string key, std::string uploadId, int fd, int threads)
      : client(client), key(std::move(key)), uploadId(std::move(uploadId)), fd(fd) {
    for (int i = 0; i < threads; ++i) workers.emplace_back([this] { run(); });
  }
  ~partSender() { (void)Finish(); }

  // Part number covers length bytes from offset of the spool file, which
  // are written.
  void Add(int number, int64_t offset, int64_t length) {
    sync::MutexLock lock(mu);
    queue.push_back({number, offset, length});
    cv.NotifyOne();
  }

  // Waits for every part; their tags in order, or the first failure.
  Result<std::vector<s3::CompletedPart>> Finish() {
    {
      sync::MutexLock lock(mu);
      closed = true;
      cv.NotifyAll();
    }
    for (std::thread& t : workers) t.join();
    workers.clear();
    sync::MutexLock lock(mu);
    std::sort(done.begin(), done.end(), [](const auto& a, const auto& b) { return a.number < b.number; });
    return {done, failure};
  }

 private:
  struct part {
    int number;
    int64_t offset, length;
  };

  void run() {
    for (;;) {
      part p{};
      {
        sync::MutexLock lock(mu);
        while (queue.empty() && !closed) cv.Wait(mu);
        if (queue.empty() || failure) return;
        p = queue.front();
        queue.pop_front();
      }
      Result<std::string> tag = client.UploadPart(key, uploadId, p.number, {fd, p.offset, p.length});
      sync::MutexLock lock(mu);
      if (tag.err) {
        if (!failure) failure = tag.err;
        queue.clear();
        cv.NotifyAll();
        return;
      }
      done.push_back({p.number, tag.value});
    }
  }

  s3::Client& client;
  const std::string key, uploadId;
  const int fd;
  std::vector<std::thread> workers;
  sync::Mutex mu;
  sync::CondVar cv;
  std::deque<part> queue GUARDED_BY(mu);
  std::vector<s3::CompletedPart> done GUARDED_BY(mu);
  Error failure GUARDED_BY(mu);
  bool closed GUARDED_BY(mu) = false;
};

// The bytes of the version of an object that Get found: its first answer,
// paused after the head, serves the whole body; any other range is asked
// for anew, on condition that the object is still that version.
class objectBody : public StoredBody {
 public:
  objectBody(s3::Client& client, std::string key, std::string etag, int64_t size,
             std::unique_ptr<s3::ObjectReader> first)
      : client(client), key(std::move(key)), etag(std::move(etag)), size(size), first(std::move(first)) {}

  Result<int64_t> Send(int64_t offset, int64_t length, const std::function<Error(std::string_view)>& sink) override {
    if (length <= 0) return {0, Error()};
    std::unique_ptr<s3::ObjectReader> reader = std::move(first);
    if (!reader || offset != 0 || length != size) {
      reader.reset();
      Result<std::unique_ptr<s3::ObjectReader>> got = client.GetObject(key, s3::Range{offset, length}, etag);
      if (got.err) return {0, got.err};
      reader = std::move(got.value);
      if (reader->info().size != length) {
        return {0, NewError("GET /" + key + ": a range of " + std::to_string(reader->info().size) +
                            " bytes where " + std::to_string(length) + " were asked for")};
      }
    }
    return reader->CopyTo(sink);
  }

 private:
  s3::Client& client;
  const std::string key, etag;
  const int64_t size;
  std::unique_ptr<s3::ObjectReader> first;
};

class objectStore : public Store {
 public:
  objectStore(s3::Client& client, ObjectStoreOptions options) : client(client), options(std::move(options)) {}

  PutResult Put(const std::string& id, io::Reader& body, const std::string& contentType,
                std::span<const digest::Sha256Sum> expected) override;
  GetResult Get(const std::string& id) override;
  bool Exists(const std::string& id) override;

 private:
  std::string keyOf(const std::string& id) const { return options.prefix + id; }
  bool expired(const s3::ObjectInfo& info) const {
    return info.date - info.lastModified >= static_cast<time_t>(options.ttl.count());
  }

  s3::Client& client;
  const ObjectStoreOptions options;
};

Store::PutResult objectStore::Put(const std::string& id, io::Reader& body, const std::string& contentType,
                                  std::span<const digest::Sha256Sum> expected) {
  const std::string key = keyOf(id);
  spoolFile spool;
  if (Error err = openSpool(options.spoolDir, id, spool)) return {0, err};
  const std::string spoolName = options.spoolDir + "/" + id + ".tmp";

  s3::PutOptions put;
  put.contentType = contentType;
  std::optional<partSender> parts;
  std::string uploadId;
  // Any way out before the upload completes leaves no parts behind.
  auto abandon = [&](Error err) -> PutResult {
    if (parts) (void)parts->Finish();
    if (!uploadId.empty()) (void)client.AbortMultipartUpload(key, uploadId);
    return {0, storageRefusal(err)};
  };

  digest::Sha256 hash;
  std::unique_ptr<char[]> buf(new char[copyBufferSize]);
  int64_t count = 0, queued = 0;
  int nextPart = 1;
  auto startParts = [&](const std::string& hex) -> Error {
    put.metadata = {{"sha256", hex}};
    Result<std::string> created = client.CreateMultipartUpload(key, put);
    if (created.err) return created.err;
    uploadId = created.value;
    parts.emplace(client, key, uploadId, spool.fd, options.partsInFlight);
    return Error();
  };
  // Hands every whole part written so far to the senders, and at the end
  // the rest.
  auto queueParts = [&](bool end) {
    while (count - queued >= options.partSize || (end && count > queued)) {
      const int64_t length = std::min(options.partSize, count - queued);
      parts->Add(nextPart++, queued, length);
      queued += length;
    }
  };
  for (;;) {
    io::ReadResult r = body.Read(buf.get(), copyBufferSize);
    if (r.value > 0) {
      if (Error err = hash.Update(buf.get(), r.value)) return abandon(err);
      if (Error err = writeAll(spool.fd, buf.get(), r.value, spoolName)) return abandon(err);
      count += static_cast<int64_t>(r.value);
    }
    if (r.err) return abandon(r.err);
    const bool end = r.value == 0;
    // Past the single PUT's size, with the digest the client claimed (and
    // that the object carries from its creation on), parts go while the
    // rest arrives; a mismatch at the end aborts them.
    if (!parts && count > options.singlePutMax && !expected.empty()) {
      if (Error err = startParts(hexOf(expected[0]))) return abandon(err);
    }
    if (parts) queueParts(end);
    if (end) break;
  }

  Result<digest::Sha256Sum> sum = hash.Final();
  if (sum.err) return abandon(sum.err);
  for (const digest::Sha256Sum& want : expected) {
    if (want != sum.value) return abandon(ErrDigestMismatch);
  }
  const std::string hex = hexOf(sum.value);
  if (!parts && count <= options.singlePutMax) {
    put.metadata = {{"sha256", hex}};
    put.payloadHash = hex;
    if (Error err = client.PutObject(key, {spool.fd, 0, count}, put)) return {0, storageRefusal(err)};
    return {count, Error(), sum.value};
  }
  // Without a claimed digest the parts start once the body is in and its
  // digest known.
  if (!parts) {
    if (Error err = startParts(hex)) return abandon(err);
    queueParts(true);
  }
  Result<std::vector<s3::CompletedPart>> sent = parts->Finish();
  if (sent.err) return abandon(sent.err);
  if (Error err = client.CompleteMultipartUpload(key, uploadId, sent.value)) return abandon(err);
  uploadId.clear();
  return {count, Error(), sum.value};
}

Store::GetResult objectStore::Get(const std::string& id) {
  GetResult result;
  const std::string key = keyOf(id);
  Result<std::unique_ptr<s3::ObjectReader>> got = client.GetObject(key);
  if (got.err) {
    if (s3::StatusOf(got.err) != 404) result.err = got.err;
    return result;
  }
  const s3::ObjectInfo& info = got.value->info();
  if (expired(info)) return result;
  if (!parseHexSum(info.sha256, result.digest)) {
    result.err = NewError("GET /" + key + ": the object carries no digest");
    return result;
  }
  result.found = true;
  result.size = info.size;
  result.contentType = info.contentType;
  result.body = std::make_unique<objectBody>(client, key, info.etag, info.size, std::move(got.value));
  return result;
}

bool objectStore::Exists(const std::string& id) {
  Result<s3::ObjectInfo> head = client.HeadObject(keyOf(id));
  if (head.err) return s3::StatusOf(head.err) != 404;
  return !expired(head.value);
}

}  // namespace

std::unique_ptr<Store> NewObjectStore(s3::Client& client, ObjectStoreOptions options) {
  return std::make_unique<objectStore>(client, std::move(options));
}

std::string LifecycleRuleXml(const std::string& prefix) {
  return "<Rule><ID>" + s3::XmlEscape(lifecycleRuleId(prefix)) + "</ID><Filter><Prefix>" + s3::XmlEscape(prefix) +
         "</Prefix></Filter><Status>Enabled</Status><Expiration><Days>1</Days></Expiration>"
         "<AbortIncompleteMultipartUpload><DaysAfterInitiation>1</DaysAfterInitiation>"
         "</AbortIncompleteMultipartUpload></Rule>";
}

Error EnsureLifecycleRule(s3::Client& client, const std::string& prefix) {
  const std::string rule = LifecycleRuleXml(prefix);
  Result<std::string> current = client.GetLifecycle();
  std::string config;
  if (current.err) {
    if (s3::StatusOf(current.err) != 404) return current.err;
    config = "<LifecycleConfiguration xmlns=\"http://s3.amazonaws.com/doc/2006-03-01/\">" + rule +
             "</LifecycleConfiguration>";
  } else {
    if (current.value.find("<ID>" + s3::XmlEscape(lifecycleRuleId(prefix)) + "</ID>") != std::string::npos) return Error();
    // Another rule set there stays beside this one.
    size_t end = current.value.rfind("</LifecycleConfiguration>");
    if (end == std::string::npos) return NewError("GET lifecycle: an answer without a configuration");
    config = current.value.substr(0, end) + rule + current.value.substr(end);
  }
  return client.PutLifecycle(config);
}

}  // namespace tolvane
