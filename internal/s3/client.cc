// The client: every request is described by a call, signed, handed to a
// pooled libcurl handle and its answer read back. Small answers (errors,
// XML) are kept in memory; an object's body goes to the caller's sink as
// it arrives, through libcurl's own receive buffer and nothing else.
#include "internal/s3/client.h"

#include <openssl/evp.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>

#include "internal/curl/library.h"
#include "internal/s3/easy_pool.h"
#include "internal/s3/xml.h"
#include "internal/text/text.h"

namespace tolvane::s3 {

using curl::Curl;
using curl::LoadCurl;

namespace {

// Why the pool gave no handle: libcurl could not be opened, or no memory.
std::string noHandleReason() {
  Error err = LoadCurl().err;
  return err ? err.Text() : "out of memory";
}

// Error and XML answers are small; anything beyond this is dropped.
constexpr size_t maxKeptBody = 1 << 20;
// libcurl's receive buffer: a download moves through it, and nowhere else.
constexpr long receiveBuffer = 512 * 1024;
constexpr long sendBuffer = 1 << 20;

std::string lowerCase(std::string_view s) {
  std::string out(s);
  for (char& c : out) {
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  }
  return out;
}

std::string_view trim(std::string_view s) {
  while (!s.empty() && (s.front() == ' ' || s.front() == '\t')) s.remove_prefix(1);
  while (!s.empty() && (s.back() == ' ' || s.back() == '\t' || s.back() == '\r' || s.back() == '\n')) s.remove_suffix(1);
  return s;
}

std::string base64Md5(std::string_view data) {
  unsigned char md[EVP_MAX_MD_SIZE];
  unsigned int len = 0;
  EVP_Digest(data.data(), data.size(), md, &len, EVP_md5(), nullptr);
  unsigned char out[64];
  int n = EVP_EncodeBlock(out, md, static_cast<int>(len));
  return std::string(reinterpret_cast<char*>(out), static_cast<size_t>(n));
}

}  // namespace

std::string StatusError::Text() const {
  return what + ": " + std::to_string(status_) + (code_.empty() ? "" : " " + code_);
}

int StatusOf(const Error& err) {
  const StatusError* s = As<StatusError>(err);
  return s ? s->status() : 0;
}

// One request: what is sent, and what came back.
struct Client::call {
  std::string op;  // the metrics' name
  std::string method;
  std::string key;  // empty: the bucket itself
  std::vector<sigv4::QueryParam> query;
  std::vector<sigv4::Header> headers;
  std::string payloadHash;  // empty: the hash of memoryBody, or unsigned for a file
  std::string memoryBody;
  std::optional<FileRegion> fileBody;
  std::chrono::milliseconds timeout{0};  // 0: none beyond the stall time-out

  // The answer.
  int status = 0;
  std::vector<std::pair<std::string, std::string>> answerHeaders;  // lower-case names
  bool headDone = false;
  std::string body;
  // Streaming: the body goes to sink once one is set; until then the
  // transfer pauses at its first byte.
  bool streaming = false;
  const std::function<Error(std::string_view)>* sink = nullptr;
  Error sinkErr;
  int64_t passed = 0;
  int64_t sent = 0;  // request body bytes handed to libcurl
  int readErrno = 0;
  char errbuf[CURL_ERROR_SIZE] = {0};
  curl_slist* list = nullptr;
  std::chrono::steady_clock::time_point began;

  ~call() {
    if (list) Curl().slistFreeAll(list);
  }
  std::string what() const { return method + " /" + key; }
  const std::string& header(std::string_view name) const {
    static const std::string none;
    for (const auto& [n, v] : answerHeaders) {
      if (n == name) return v;
    }
    return none;
  }
};

struct Client::impl {
  Config config;
  EasyPool pool;

  std::string path(const std::string& key) const {
    return sigv4::EncodePath("/" + config.bucket + (key.empty() ? "" : "/" + key));
  }

  static size_t onHeader(char* data, size_t size, size_t count, void* userdata) {
    auto* c = static_cast<call*>(userdata);
    std::string_view line(data, size * count);
    if (line.starts_with("HTTP/")) {
      size_t sp = line.find(' ');
      c->status = sp == std::string_view::npos ? 0 : std::atoi(std::string(line.substr(sp + 1, 3)).c_str());
      c->answerHeaders.clear();
      c->headDone = false;
    } else if (trim(line).empty()) {
      if (c->status >= 200) c->headDone = true;
    } else if (size_t colon = line.find(':'); colon != std::string_view::npos) {
      c->answerHeaders.emplace_back(lowerCase(trim(line.substr(0, colon))), std::string(trim(line.substr(colon + 1))));
    }
    return size * count;
  }

  static size_t onBody(char* data, size_t size, size_t count, void* userdata) {
    auto* c = static_cast<call*>(userdata);
    const size_t len = size * count;
    const bool success = c->status >= 200 && c->status < 300;
    if (!c->streaming || !success) {
      if (c->body.size() < maxKeptBody) c->body.append(data, std::min(len, maxKeptBody - c->body.size()));
      return len;
    }
    if (!c->sink) return CURL_WRITEFUNC_PAUSE;
    if (Error err = (*c->sink)(std::string_view(data, len))) {
      c->sinkErr = err;
      return 0;
    }
    c->passed += static_cast<int64_t>(len);
    return len;
  }

  static size_t onRead(char* buf, size_t size, size_t count, void* userdata) {
    auto* c = static_cast<call*>(userdata);
    size_t want = size * count;
    if (c->fileBody) {
      const FileRegion& f = *c->fileBody;
      want = static_cast<size_t>(std::min<int64_t>(static_cast<int64_t>(want), f.length - c->sent));
      if (want == 0) return 0;
      ssize_t n;
      do {
        n = pread(f.fd, buf, want, f.offset + c->sent);
      } while (n < 0 && errno == EINTR);
      if (n <= 0) {
        c->readErrno = n < 0 ? errno : EIO;
        return CURL_READFUNC_ABORT;
      }
      c->sent += n;
      return static_cast<size_t>(n);
    }
    want = std::min(want, c->memoryBody.size() - static_cast<size_t>(c->sent));
    std::memcpy(buf, c->memoryBody.data() + c->sent, want);
    c->sent += static_cast<int64_t>(want);
    return want;
  }

  // Sets every option of c on h, signed at this moment. False when libcurl
  // refused one (out of memory).
  bool prepare(EasyHandle* h, call& c) {
    CURL* e = h->easy;
    std::string hash = c.payloadHash;
    if (hash.empty()) hash = c.fileBody ? std::string(sigv4::UnsignedPayload) : sigv4::HexSha256(c.memoryBody);
    sigv4::Request r{c.method, config.endpoint.hostHeader(), path(c.key), c.query, c.headers, hash};
    sigv4::Signed s = sigv4::Sign(r, config.credentials, {config.region, "s3"},
                                  config.now ? config.now() : std::chrono::system_clock::now());
    std::string url = config.endpoint.base() + r.path;
    if (!c.query.empty()) url += "?" + sigv4::CanonicalQuery(c.query);

    auto add = [&](const std::string& line) {
      curl_slist* next = Curl().slistAppend(c.list, line.c_str());
      if (next) c.list = next;
      return next != nullptr;
    };
    bool ok = add("Host: " + r.host) && add("Expect:") && add("Accept:");
    for (const sigv4::Header& hd : c.headers) ok = ok && add(hd.name + ": " + hd.value);
    for (const sigv4::Header& hd : s.headers) ok = ok && add(hd.name + ": " + hd.value);
    if (!ok) return false;

    Curl().easySetopt(e, CURLOPT_URL, url.c_str());
    Curl().easySetopt(e, CURLOPT_HTTPHEADER, c.list);
    Curl().easySetopt(e, CURLOPT_NOSIGNAL, 1L);
    Curl().easySetopt(e, CURLOPT_ERRORBUFFER, c.errbuf);
    Curl().easySetopt(e, CURLOPT_CONNECTTIMEOUT_MS, static_cast<long>(config.connectTimeout.count()));
    Curl().easySetopt(e, CURLOPT_LOW_SPEED_LIMIT, 1L);
    Curl().easySetopt(e, CURLOPT_LOW_SPEED_TIME, static_cast<long>(config.stallTimeout.count()));
    if (c.timeout.count() > 0) Curl().easySetopt(e, CURLOPT_TIMEOUT_MS, static_cast<long>(c.timeout.count()));
    Curl().easySetopt(e, CURLOPT_HEADERFUNCTION, onHeader);
    Curl().easySetopt(e, CURLOPT_HEADERDATA, &c);
    Curl().easySetopt(e, CURLOPT_WRITEFUNCTION, onBody);
    Curl().easySetopt(e, CURLOPT_WRITEDATA, &c);
    Curl().easySetopt(e, CURLOPT_BUFFERSIZE, receiveBuffer);
    Curl().easySetopt(e, CURLOPT_TCP_NODELAY, 1L);
    const int64_t bodySize = c.fileBody ? c.fileBody->length : static_cast<int64_t>(c.memoryBody.size());
    if (c.method == "HEAD") {
      Curl().easySetopt(e, CURLOPT_NOBODY, 1L);
    } else if (c.method == "PUT") {
      Curl().easySetopt(e, CURLOPT_UPLOAD, 1L);
      Curl().easySetopt(e, CURLOPT_INFILESIZE_LARGE, static_cast<curl_off_t>(bodySize));
      Curl().easySetopt(e, CURLOPT_UPLOAD_BUFFERSIZE, sendBuffer);
    } else if (c.method == "POST") {
      Curl().easySetopt(e, CURLOPT_POST, 1L);
      Curl().easySetopt(e, CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(bodySize));
    } else if (c.method != "GET") {
      Curl().easySetopt(e, CURLOPT_CUSTOMREQUEST, c.method.c_str());
    }
    Curl().easySetopt(e, CURLOPT_READFUNCTION, onRead);
    Curl().easySetopt(e, CURLOPT_READDATA, &c);
    c.began = std::chrono::steady_clock::now();
    return true;
  }

  // The error of a finished exchange, or none for a 2xx answer.
  Error outcome(call& c, CURLcode code) {
    if (config.observer) {
      config.observer->RequestDone(c.op, code == CURLE_OK || c.headDone ? c.status : 0,
                                   std::chrono::steady_clock::now() - c.began);
    }
    if (code == CURLE_WRITE_ERROR && c.sinkErr) return c.sinkErr;
    if (code != CURLE_OK) {
      std::string reason = c.errbuf[0] ? std::string(c.errbuf) : Curl().easyStrerror(code);
      if (c.readErrno) reason = "reading the upload: " + ErrnoText(c.readErrno);
      return NewError(c.what() + ": " + reason);
    }
    if (c.status < 200 || c.status >= 300) {
      return Error(std::make_shared<StatusError>(c.what(), c.status, FindElement(c.body, "Code").text));
    }
    // A completed multipart upload may still fail in a 200 answer.
    if (c.body.find("<Error>") != std::string::npos) {
      return Error(std::make_shared<StatusError>(c.what(), c.status, FindElement(c.body, "Code").text));
    }
    return Error();
  }

  Error perform(call& c) {
    EasyHandle* h = pool.Take();
    if (!h) return NewError(c.what() + ": " + noHandleReason());
    CURLcode code = prepare(h, c) ? Curl().easyPerform(h->easy) : CURLE_OUT_OF_MEMORY;
    Error err = outcome(c, code);
    pool.Give(h);
    return err;
  }
};

namespace {

ObjectInfo infoOf(const Client::call& c) {
  ObjectInfo info;
  int64_t n = 0;
  if (text::ParseDecimal(c.header("content-length"), n)) info.size = n;
  info.objectSize = info.size;
  const std::string& range = c.header("content-range");
  if (size_t slash = range.rfind('/'); slash != std::string::npos) {
    if (text::ParseDecimal(std::string_view(range).substr(slash + 1), n)) info.objectSize = n;
  }
  info.contentType = c.header("content-type");
  info.etag = c.header("etag");
  info.sha256 = c.header("x-amz-meta-sha256");
  info.lastModified = Curl().getdate(c.header("last-modified").c_str(), nullptr);
  info.date = Curl().getdate(c.header("date").c_str(), nullptr);
  return info;
}

}  // namespace

// A GET whose head has arrived and whose body waits, paused, in libcurl
// until CopyTo drives the transfer on.
class streamingGet : public ObjectReader {
 public:
  streamingGet(Client::impl& client, EasyHandle* handle, std::unique_ptr<Client::call> c)
      : client(client), handle(handle), c(std::move(c)) {}
  ~streamingGet() override {
    Curl().multiRemoveHandle(handle->multi, handle->easy);
    if (!reported && client.config.observer) {
      client.config.observer->RequestDone(c->op, c->status, std::chrono::steady_clock::now() - c->began);
    }
    client.pool.Give(handle);
  }

  // Runs until the head is in (or the transfer ended). done: its result.
  std::optional<CURLcode> AwaitHead() {
    Curl().multiAddHandle(handle->multi, handle->easy);
    // A failed answer's body (its error code) is read to its end.
    return drive([this] { return c->headDone && c->status >= 200 && c->status < 300; });
  }

  const ObjectInfo& info() const override { return objectInfo; }
  ObjectInfo objectInfo;

  Result<int64_t> CopyTo(const std::function<Error(std::string_view)>& sink) override {
    c->sink = &sink;
    std::optional<CURLcode> done = finished;
    if (!done) {
      Curl().easyPause(handle->easy, CURLPAUSE_CONT);
      done = drive([] { return false; });
    }
    reported = true;
    Error err = client.outcome(*c, done.value_or(CURLE_RECV_ERROR));
    if (!err && c->passed != objectInfo.size) {
      err = NewError(c->what() + ": the body ended after " + std::to_string(c->passed) + " of " +
                     std::to_string(objectInfo.size) + " bytes");
    }
    return {c->passed, err};
  }

  // The transfer's result once it has ended.
  std::optional<CURLcode> finished;

 private:
  template <class Stop>
  std::optional<CURLcode> drive(Stop stop) {
    for (;;) {
      int running = 0;
      if (Curl().multiPerform(handle->multi, &running) != CURLM_OK) return CURLE_RECV_ERROR;
      int queued = 0;
      while (CURLMsg* m = Curl().multiInfoRead(handle->multi, &queued)) {
        if (m->msg == CURLMSG_DONE) finished = m->data.result;
      }
      if (finished) return finished;
      if (stop()) return std::nullopt;
      Curl().multiPoll(handle->multi, nullptr, 0, 1000, nullptr);
    }
  }

  Client::impl& client;
  EasyHandle* handle;
  std::unique_ptr<Client::call> c;
  bool reported = false;
};

Client::Client(Config config) : self(std::make_unique<impl>()) { self->config = std::move(config); }
Client::~Client() = default;

Error Client::CreateBucket() {
  call c;
  c.op = "create_bucket";
  c.method = "PUT";
  Error err = self->perform(c);
  const StatusError* s = As<StatusError>(err);
  if (s && s->code() == "BucketAlreadyOwnedByYou") return Error();
  return err;
}

Error Client::CheckBucket(std::chrono::milliseconds timeout) {
  call c;
  c.op = "head_bucket";
  c.method = "HEAD";
  c.timeout = timeout;
  return self->perform(c);
}

Result<ObjectInfo> Client::HeadObject(const std::string& key) {
  call c;
  c.op = "head_object";
  c.method = "HEAD";
  c.key = key;
  Error err = self->perform(c);
  if (err) return {{}, err};
  return {infoOf(c), Error()};
}

Result<std::unique_ptr<ObjectReader>> Client::GetObject(const std::string& key, std::optional<Range> range,
                                                        const std::string& ifMatch) {
  auto c = std::make_unique<call>();
  c->op = "get_object";
  c->method = "GET";
  c->key = key;
  c->streaming = true;
  if (range) {
    c->headers.push_back({"Range", "bytes=" + std::to_string(range->offset) + "-" +
                                       std::to_string(range->offset + range->length - 1)});
  }
  if (!ifMatch.empty()) c->headers.push_back({"If-Match", ifMatch});
  EasyHandle* h = self->pool.Take();
  if (h && !h->multi) h->multi = Curl().multiInit();
  if (!h || !h->multi) {
    if (h) self->pool.Give(h);
    return {nullptr, NewError(c->what() + ": " + noHandleReason())};
  }
  call* raw = c.get();
  if (!self->prepare(h, *raw)) {
    self->pool.Give(h);
    return {nullptr, NewError(raw->what() + ": out of memory")};
  }
  auto reader = std::make_unique<streamingGet>(*self, h, std::move(c));
  std::optional<CURLcode> done = reader->AwaitHead();
  if (done && (*done != CURLE_OK || raw->status < 200 || raw->status >= 300)) {
    return {nullptr, reader->CopyTo([](std::string_view) { return Error(); }).err};
  }
  if (raw->status < 200 || raw->status >= 300) {
    // Not reached: a failed answer's body is kept, not paused, so the
    // transfer runs to its end above.
    return {nullptr, NewError(raw->what() + ": unexpected answer")};
  }
  reader->objectInfo = infoOf(*raw);
  return {std::move(reader), Error()};
}

Error Client::PutObject(const std::string& key, FileRegion body, const PutOptions& options) {
  call c;
  c.op = "put_object";
  c.method = "PUT";
  c.key = key;
  c.fileBody = body;
  c.payloadHash = options.payloadHash;
  if (!options.contentType.empty()) c.headers.push_back({"Content-Type", options.contentType});
  for (const sigv4::Header& m : options.metadata) c.headers.push_back({"x-amz-meta-" + m.name, m.value});
  return self->perform(c);
}

Error Client::DeleteObject(const std::string& key) {
  call c;
  c.op = "delete_object";
  c.method = "DELETE";
  c.key = key;
  return self->perform(c);
}

Result<std::string> Client::CreateMultipartUpload(const std::string& key, const PutOptions& options) {
  call c;
  c.op = "create_multipart_upload";
  c.method = "POST";
  c.key = key;
  c.query = {{"uploads", ""}};
  c.headers.push_back({"Content-Type", options.contentType.empty() ? "application/octet-stream" : options.contentType});
  for (const sigv4::Header& m : options.metadata) c.headers.push_back({"x-amz-meta-" + m.name, m.value});
  if (Error err = self->perform(c)) return {"", err};
  XmlText id = FindElement(c.body, "UploadId");
  if (!id.found || id.text.empty()) return {"", NewError(c.what() + ": no upload id in the answer")};
  return {id.text, Error()};
}

Result<std::string> Client::UploadPart(const std::string& key, const std::string& uploadId, int number,
                                       FileRegion body) {
  call c;
  c.op = "upload_part";
  c.method = "PUT";
  c.key = key;
  c.query = {{"partNumber", std::to_string(number)}, {"uploadId", uploadId}};
  c.fileBody = body;
  if (Error err = self->perform(c)) return {"", err};
  const std::string& etag = c.header("etag");
  if (etag.empty()) return {"", NewError(c.what() + ": no entity tag for part " + std::to_string(number))};
  return {etag, Error()};
}

Error Client::CompleteMultipartUpload(const std::string& key, const std::string& uploadId,
                                      const std::vector<CompletedPart>& parts) {
  call c;
  c.op = "complete_multipart_upload";
  c.method = "POST";
  c.key = key;
  c.query = {{"uploadId", uploadId}};
  c.headers.push_back({"Content-Type", "application/xml"});
  c.memoryBody = "<CompleteMultipartUpload>";
  for (const CompletedPart& p : parts) {
    c.memoryBody += "<Part><PartNumber>" + std::to_string(p.number) + "</PartNumber><ETag>" + XmlEscape(p.etag) +
                    "</ETag></Part>";
  }
  c.memoryBody += "</CompleteMultipartUpload>";
  return self->perform(c);
}

Error Client::AbortMultipartUpload(const std::string& key, const std::string& uploadId) {
  call c;
  c.op = "abort_multipart_upload";
  c.method = "DELETE";
  c.key = key;
  c.query = {{"uploadId", uploadId}};
  return self->perform(c);
}

Result<std::string> Client::GetLifecycle() {
  call c;
  c.op = "get_bucket_lifecycle";
  c.method = "GET";
  c.query = {{"lifecycle", ""}};
  if (Error err = self->perform(c)) return {"", err};
  return {c.body, Error()};
}

Error Client::PutLifecycle(const std::string& xml) {
  call c;
  c.op = "put_bucket_lifecycle";
  c.method = "PUT";
  c.query = {{"lifecycle", ""}};
  c.memoryBody = xml;
  c.headers.push_back({"Content-MD5", base64Md5(xml)});
  c.headers.push_back({"Content-Type", "application/xml"});
  return self->perform(c);
}

}  // namespace tolvane::s3
