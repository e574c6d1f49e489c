// ServeContent over an open file: the entity-tag conditions a file with a
// strong tag answers (those without one are the file server's tests), and
// ranges sent zero-copy through the server's writer, also after part heads.
#include "internal/http/content.h"

#include <fcntl.h>
#include <unistd.h>

#include <chrono>
#include <future>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include <gtest/gtest.h>

#include "internal/http/server.h"
#include "tests/support/http_server.h"
#include "tests/support/raw_http.h"
#include "tests/support/response_recorder.h"
#include "tests/support/service.h"

namespace tolvane::http {
namespace {

using namespace std::chrono_literals;
using tolvane::testing::Conn;
using tolvane::testing::MakeRequest;
using tolvane::testing::MakeTestRequest;
using tolvane::testing::ResponseRecorder;

// 0123456789 repeated: every byte tells its position modulo ten.
const std::string digits = [] {
  std::string s;
  for (int i = 0; i < 100; ++i) s += static_cast<char>('0' + i % 10);
  return s;
}();

// An unlinked temporary file holding digits.
class DigitsFile {
 public:
  DigitsFile() {
    char path[] = "/tmp/tolvane-content-XXXXXX";
    fd = mkstemp(path);
    unlink(path);
    EXPECT_EQ(write(fd, digits.data(), digits.size()), static_cast<ssize_t>(digits.size()));
  }
  ~DigitsFile() { close(fd); }
  int fd;
};

TEST(ServeContent, EntityTagConditions) {
  struct Case {
    const char* name;
    const char* method;
    std::vector<std::pair<std::string, std::string>> headers;
    int status;
    std::string body;
  };
  const std::vector<Case> cases = {
      {"no conditions", "GET", {}, 200, digits},
      {"If-Match names the tag", "GET", {{"If-Match", "\"x\", \"v1\""}}, 200, digits},
      {"If-Match names other tags", "GET", {{"If-Match", "\"v2\""}}, 412, ""},
      {"If-Match compares strongly", "GET", {{"If-Match", "W/\"v1\""}}, 412, ""},
      {"If-Match any", "PUT", {{"If-Match", "*"}}, 200, digits},
      {"If-None-Match names the tag", "GET", {{"If-None-Match", "\"v1\""}}, 304, ""},
      {"If-None-Match compares weakly", "HEAD", {{"If-None-Match", "W/\"v1\""}}, 304, ""},
      {"If-None-Match on an unsafe method", "POST", {{"If-None-Match", "\"a\",\"v1\""}}, 412, ""},
      {"If-None-Match names other tags", "GET", {{"If-None-Match", "\"v2\""}}, 200, digits},
      {"If-Range names the tag", "GET", {{"Range", "bytes=10-14"}, {"If-Range", "\"v1\""}}, 206, "01234"},
      {"If-Range with a weak tag", "GET", {{"Range", "bytes=10-14"}, {"If-Range", "W/\"v1\""}}, 200, digits},
      {"If-Range with another tag", "GET", {{"Range", "bytes=10-14"}, {"If-Range", "\"v2\""}}, 200, digits},
      {"If-Range with a date", "GET",
       {{"Range", "bytes=10-14"}, {"If-Range", "Sun, 06 Nov 1994 08:49:37 GMT"}}, 200, digits},
  };
  DigitsFile file;
  FileContent content(file.fd, static_cast<int64_t>(digits.size()), "\"v1\"");
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Request r = MakeTestRequest(c.method, "/a");
    for (const auto& [name, value] : c.headers) r.header.Add(name, value);
    ResponseRecorder w;
    ServeResult got = ServeContent(w, r, content, "text/plain");
    EXPECT_EQ(got.status, c.status);
    EXPECT_EQ(w.status(), c.status);
    EXPECT_EQ(w.SentHeader().Get("ETag"), "\"v1\"");
    EXPECT_EQ(w.body, c.body);
    EXPECT_EQ(got.bodyBytes, static_cast<int64_t>(c.body.size()));
    EXPECT_TRUE(got.err.ok()) << got.err.Text();
  }
}

TEST(ServeContent, ReportsTheClientGone) {
  DigitsFile file;
  ResponseRecorder w;
  w.failWrites = true;
  ServeResult got = ServeContent(w, MakeTestRequest("GET", "/a"), FileContent(file.fd, 100), "");
  EXPECT_EQ(got.status, 200);
  EXPECT_EQ(got.bodyBytes, 0);
  EXPECT_TRUE(got.err);
}

// A Server on a free loopback port that answers every request from one
// descriptor of the digits file.
class ServeFileTest : public ::testing::Test {
 protected:
  void SetUp() override {
    port = tolvane::testing::FreePort();
    server = std::make_unique<Server>("127.0.0.1:" + std::to_string(port), [this](ResponseWriter& w, Request& r) {
      if (r.url.rawQuery == "mixed") {
        // Ranges after buffered bytes, chunked, and around a second write.
        w.Write("<");
        SendFileResult a = w.SendFileRange(file.fd, 90, 10);
        w.Write("|");
        SendFileResult b = w.SendFileRange(file.fd, 0, 3);
        w.Write(">");
        sent.set_value(a.value + b.value);
        return;
      }
      ServeResult got = ServeContent(w, r, FileContent(file.fd, static_cast<int64_t>(digits.size())), "text/plain");
      sent.set_value(got.bodyBytes);
    });
    serve = std::async(std::launch::async, [this] { return server->ListenAndServe(); });
    ASSERT_TRUE(tolvane::testing::WaitForListener(port)) << "server did not come up";
  }
  void TearDown() override {
    EXPECT_TRUE(server->Shutdown(std::chrono::steady_clock::now() + 10s).ok());
    EXPECT_TRUE(serve.get() == ErrServerClosed);
  }

  // The body bytes the handler reported for the last request.
  int64_t Sent() {
    int64_t n = sent.get_future().get();
    sent = {};
    return n;
  }

  DigitsFile file;
  int port = 0;
  std::promise<int64_t> sent;
  std::unique_ptr<Server> server;
  std::future<Error> serve;
};

TEST_F(ServeFileTest, RangesGoOutWithTheFilesBytes) {
  Conn c(port);
  c.Send(MakeRequest("GET", "/a", "Range: bytes=5-9\r\n"));
  auto one = c.Read();
  EXPECT_EQ(one.status, 206);
  EXPECT_EQ(one.Header("Content-Range"), "bytes 5-9/100");
  EXPECT_EQ(one.body, "56789");
  EXPECT_EQ(Sent(), 5);

  c.Send(MakeRequest("GET", "/a", "Range: bytes=0-1,-2\r\n"));
  auto parts = c.Read();
  EXPECT_EQ(parts.status, 206);
  const std::string type = parts.Header("Content-Type");
  ASSERT_EQ(type.rfind("multipart/byteranges; boundary=", 0), 0u) << type;
  const std::string boundary = type.substr(type.find('=') + 1);
  EXPECT_EQ(parts.body, "--" + boundary + "\r\nContent-Range: bytes 0-1/100\r\nContent-Type: text/plain\r\n\r\n01" +
                            "\r\n--" + boundary + "\r\nContent-Range: bytes 98-99/100\r\nContent-Type: text/plain\r\n\r\n89" +
                            "\r\n--" + boundary + "--\r\n");
  EXPECT_EQ(parts.Header("Content-Length"), std::to_string(parts.body.size()));
  EXPECT_EQ(Sent(), static_cast<int64_t>(parts.body.size()));

  c.Send(MakeRequest("GET", "/a"));
  auto whole = c.Read();
  EXPECT_EQ(whole.status, 200);
  EXPECT_EQ(whole.body, digits);
  EXPECT_EQ(Sent(), 100);

  c.Send(MakeRequest("HEAD", "/a", "Range: bytes=5-9\r\n"));
  auto head = c.Read(true);
  EXPECT_EQ(head.Header("Content-Length"), "5");
  EXPECT_EQ(Sent(), 0);

  // The connection still frames the next answer: nothing went out of turn.
  c.Send(MakeRequest("GET", "/a?mixed"));
  auto mixed = c.Read();
  EXPECT_TRUE(mixed.chunked);
  EXPECT_EQ(mixed.body, "<0123456789|012>");
  EXPECT_EQ(Sent(), 13);
}

}  // namespace
}  // namespace tolvane::http
