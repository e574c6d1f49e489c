// Expiry by the object store's clock, which a real store cannot be made to
// move: a small fake of a bucket in this process answers with a Date of
// its own choosing, and the service serves an object only while less than
// 15 minutes lie between its Last-Modified and that Date, whatever the
// service's own clock says.
#include <gtest/gtest.h>

#include <atomic>
#include <ctime>
#include <map>
#include <string>

#include "internal/http/date.h"
#include "internal/sync/mutex.h"
#include "tests/support/http_server.h"
#include "tests/support/raw_http.h"
#include "tests/support/service.h"

namespace tolvane {
namespace {

// Enough of a bucket for uploads of one PUT and whole downloads: objects in
// memory, dated by a clock that the test sets.
class fakeBucket {
 public:
  explicit fakeBucket(std::string bucket) : bucket("/" + std::move(bucket)) {}

  void SetClock(time_t t) { now = t; }

  void Serve(http::ResponseWriter& w, http::Request& r) {
    w.header().Set("Date", http::FormatHTTPDate(std::chrono::system_clock::from_time_t(now.load())));
    if (r.header.Get("Authorization").empty()) return answer(w, 403, "AccessDenied");
    const std::string& path = r.url.path;
    if (path == bucket) {
      if (r.method == "HEAD") return w.WriteHeader(200);
      if (r.url.rawQuery == "lifecycle=" || r.url.rawQuery == "lifecycle") {
        if (r.method == "PUT") {
          (void)testing::ReadAll(r);
          return w.WriteHeader(200);
        }
        return answer(w, 404, "NoSuchLifecycleConfiguration");
      }
      return answer(w, 400, "InvalidRequest");
    }
    if (!path.starts_with(bucket + "/")) return answer(w, 404, "NoSuchBucket");
    const std::string key = path.substr(bucket.size() + 1);
    if (r.method == "PUT") {
      object o{testing::ReadAll(r).data, r.header.Get("Content-Type"), r.header.Get("x-amz-meta-sha256"), now.load()};
      sync::MutexLock lock(mu);
      objects[key] = std::move(o);
      w.header().Set("ETag", "\"v" + std::to_string(++versions) + "\"");
      return w.WriteHeader(200);
    }
    object o;
    {
      sync::MutexLock lock(mu);
      auto it = objects.find(key);
      if (it == objects.end()) return answer(w, 404, "NoSuchKey");
      o = it->second;
    }
    w.header().Set("Last-Modified", http::FormatHTTPDate(std::chrono::system_clock::from_time_t(o.modified)));
    w.header().Set("Content-Type", o.contentType);
    w.header().Set("x-amz-meta-sha256", o.sha256);
    w.header().Set("ETag", "\"fixed\"");
    w.header().Set("Content-Length", std::to_string(o.body.size()));
    w.WriteHeader(200);
    if (r.method == "GET") w.Write(o.body);
  }

 private:
  struct object {
    std::string body, contentType, sha256;
    time_t modified = 0;
  };
  static void answer(http::ResponseWriter& w, int status, const std::string& code) {
    w.header().Set("Content-Type", "application/xml");
    w.WriteHeader(status);
    if (status != 304) w.Write("<?xml version=\"1.0\"?><Error><Code>" + code + "</Code></Error>");
  }

  const std::string bucket;
  std::atomic<time_t> now{0};
  sync::Mutex mu;
  std::map<std::string, object> objects GUARDED_BY(mu);
  int versions GUARDED_BY(mu) = 0;
};

class ObjectStoreExpiryTest : public testing::HttpServerTest {};

std::string upload(const std::string& id, const std::string& body) {
  return "POST /artifact?id=" + id + " HTTP/1.1\r\nHost: x\r\nContent-Type: text/plain\r\nContent-Length: " +
         std::to_string(body.size()) + "\r\n\r\n" + body;
}
std::string download(const std::string& id) { return "GET /artifact?id=" + id + " HTTP/1.1\r\nHost: x\r\n\r\n"; }

TEST_F(ObjectStoreExpiryTest, ServedWhileLessThanFifteenMinutesOldByTheStoresClock) {
  fakeBucket bucket("artifacts");
  // A day in 2031: far from the service's own clock, which must not matter.
  const time_t start = 1944000000;
  bucket.SetClock(start);
  Start([&bucket](http::ResponseWriter& w, http::Request& r) { bucket.Serve(w, r); });

  testing::Service::Options options;
  options.env = {{"TOLVANE_S3_ENDPOINT", "http://127.0.0.1:" + std::to_string(port)},
                 {"TOLVANE_S3_BUCKET", "artifacts"},
                 {"AWS_ACCESS_KEY_ID", "fake-key"},
                 {"AWS_SECRET_ACCESS_KEY", "fake-secret"}};
  auto service = testing::Service::Start(options);
  ASSERT_TRUE(service);

  testing::Response put = testing::Roundtrip(service->port(), upload("build-1", "first"));
  ASSERT_EQ(put.status, 201) << put.body;

  // Seconds since the upload by the store's clock, and what a download gets.
  const struct {
    time_t after;
    int status;
  } rows[] = {{0, 200}, {60, 200}, {899, 200}, {900, 404}, {3600, 404}};
  for (const auto& row : rows) {
    bucket.SetClock(start + row.after);
    testing::Response got = testing::Roundtrip(service->port(), download("build-1"));
    EXPECT_EQ(got.status, row.status) << row.after << " s after the upload";
    if (row.status == 200) {
      EXPECT_EQ(got.body, "first");
    } else {
      EXPECT_EQ(got.body, "artifact not found\n");
    }
  }

  // An expired object counts as absent: a new upload is 201, and its 15
  // minutes start at its own Last-Modified.
  const time_t second = start + 3600;
  bucket.SetClock(second);
  put = testing::Roundtrip(service->port(), upload("build-1", "second"));
  EXPECT_EQ(put.status, 201) << put.body;
  bucket.SetClock(second + 899);
  testing::Response got = testing::Roundtrip(service->port(), download("build-1"));
  EXPECT_EQ(got.status, 200);
  EXPECT_EQ(got.body, "second");
  // Overwriting a live one is 200 and restarts its time.
  put = testing::Roundtrip(service->port(), upload("build-1", "third"));
  EXPECT_EQ(put.status, 200) << put.body;
  bucket.SetClock(second + 899 + 899);
  got = testing::Roundtrip(service->port(), download("build-1"));
  EXPECT_EQ(got.status, 200);
  EXPECT_EQ(got.body, "third");
  bucket.SetClock(second + 899 + 900);
  got = testing::Roundtrip(service->port(), download("build-1"));
  EXPECT_EQ(got.status, 404);
}

}  // namespace
}  // namespace tolvane
