// The response writer as the wire shows it: framing by body size, flush and
// method, headers and status line as set, and a file's descriptor sent with
// the length that remains of it. A Server on a free loopback port, spoken to
// over raw sockets.
#include "internal/http/response.h"

#include <atomic>
#include <cstdint>
#include <cstdlib>
#include <ctime>
#include <future>
#include <mutex>
#include <string>
#include <utility>
#include <vector>

#include <fcntl.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include "tests/support/http_cases.h"
#include "tests/support/http_server.h"
#include "tests/support/raw_http.h"
#include "tests/support/temp_file.h"

namespace tolvane::http {
namespace {

using tolvane::testing::Conn;
using tolvane::testing::FramingCase;
using tolvane::testing::HttpServerTest;
using tolvane::testing::MakeRequest;
using tolvane::testing::Response;
using tolvane::testing::ResponseFramingCases;
using tolvane::testing::TempFile;

// "Sun, 06 Nov 1994 08:49:37 GMT".
bool isIMFDate(const std::string& s) {
  std::tm tm{};
  const char* end = strptime(s.c_str(), "%a, %d %b %Y %H:%M:%S GMT", &tm);
  return end && *end == '\0' && s.size() == 29;
}

// --- Response framing ------------------------------------------------------

TEST_F(HttpServerTest, FramingFollowsBodySizeFlushAndMethod) {
  std::vector<FramingCase> cases = ResponseFramingCases();

  std::atomic<size_t> current{0};
  Start([&](ResponseWriter& w, Request& r) {
    if (r.url.path == "/ping") {
      w.Write("pong");
      return;
    }
    cases[current].respond(w);
  });

  for (size_t i = 0; i < cases.size(); ++i) {
    const FramingCase& c = cases[i];
    SCOPED_TRACE(c.name);
    current = i;
    Conn conn(port);
    ASSERT_TRUE(conn.Send(c.request));
    bool head = c.request.rfind("HEAD", 0) == 0;
    Response r = conn.Read(head);
    EXPECT_EQ(r.status, c.status);
    EXPECT_EQ(r.Header("Content-Length"), c.contentLength);
    EXPECT_EQ(r.HasHeader("Content-Length"), !c.contentLength.empty());
    EXPECT_EQ(r.chunked, c.chunked);
    EXPECT_EQ(r.body, c.body);
    EXPECT_EQ(r.HeaderCount("Date"), 1);
    EXPECT_TRUE(isIMFDate(r.Header("Date"))) << r.Header("Date");
    EXPECT_FALSE(r.HasHeader("Content-Type")) << "no Content-Type is guessed";
    if (c.closes) {
      EXPECT_TRUE(conn.WaitClosed());
      continue;
    }
    // The connection stays usable, and nothing beyond the response (a body
    // after HEAD or 204, say) was sent: the next response parses cleanly.
    std::string next = c.request.find("HTTP/1.0") != std::string::npos
                           ? "GET /ping HTTP/1.0\r\nConnection: keep-alive\r\n\r\n"
                           : MakeRequest("GET", "/ping");
    ASSERT_TRUE(conn.Send(next));
    Response again = conn.Read();
    EXPECT_EQ(again.status, 200);
    EXPECT_EQ(again.body, "pong");
  }
}

TEST_F(HttpServerTest, WriteBeyondDeclaredLengthFails) {
  std::promise<WriteResult> extra;
  Start([&](ResponseWriter& w, Request&) {
    w.header().Set("Content-Length", "3");
    w.Write("abc");
    extra.set_value(w.Write("d"));
  });
  Response r = tolvane::testing::Roundtrip(port, MakeRequest("GET", "/"));
  WriteResult w = extra.get_future().get();
  EXPECT_EQ(w.value, 0u);
  EXPECT_TRUE(w.err);
  EXPECT_EQ(r.body, "abc");
}

TEST_F(HttpServerTest, HeadersGoOutAsSetWhenStatusIsWritten) {
  Start([](ResponseWriter& w, Request&) {
    w.header().Set("X-One", "1");
    w.header().Add("X-Many", "a");
    w.header().Add("X-Many", "b");
    w.header().Set("X-Evil", "v\r\nInjected: yes");
    w.header().Set("Content-Type", "text/csv");
    w.WriteHeader(201);
    w.header().Set("X-Late", "ignored");
    w.Write("x");
  });
  Response r = tolvane::testing::Roundtrip(port, MakeRequest("GET", "/"));
  EXPECT_EQ(r.status, 201);
  EXPECT_EQ(r.reason, "Created");
  EXPECT_EQ(r.Header("X-One"), "1");
  EXPECT_EQ(r.HeaderCount("X-Many"), 2);
  EXPECT_EQ(r.Header("Content-Type"), "text/csv");
  EXPECT_FALSE(r.HasHeader("X-Late"));
  EXPECT_FALSE(r.HasHeader("Injected"));
}

TEST_F(HttpServerTest, StatusLineCarriesReasonPhrase) {
  Start([](ResponseWriter& w, Request& r) { w.WriteHeader(std::atoi(r.url.rawQuery.c_str())); });
  Conn c(port);
  for (auto [code, reason] : std::vector<std::pair<int, std::string>>{
           {200, "OK"}, {307, "Temporary Redirect"}, {416, "Range Not Satisfiable"}, {599, "status code 599"}}) {
    c.Send(MakeRequest("GET", "/?" + std::to_string(code)));
    Response r = c.Read();
    EXPECT_EQ(r.proto, "HTTP/1.1");
    EXPECT_EQ(r.status, code);
    EXPECT_EQ(r.reason, reason);
  }
}

// --- Files -----------------------------------------------------------------

TEST_F(HttpServerTest, SendFileFramesWithRemainingLength) {
  std::string content;
  for (int i = 0; i < 10000; ++i) content.push_back(static_cast<char>('a' + i % 26));
  TempFile file(content);
  std::mutex mu;
  std::vector<SendFileResult> results;
  Start([&](ResponseWriter& w, Request& r) {
    int fd = file.Open();
    if (r.url.rawQuery == "skip") lseek(fd, 100, SEEK_SET);
    if (r.url.rawQuery == "after-write" || r.url.rawQuery == "start-after-write") w.Write("prefix:");
    // A file just opened may go out as one known to be at its start.
    bool atStart = r.url.rawQuery.starts_with("start");
    SendFileResult res = atStart ? w.SendFileFromStart(fd) : w.SendFile(fd);
    close(fd);
    std::lock_guard<std::mutex> lock(mu);
    results.push_back(res);
  });

  Conn c(port);
  c.Send(MakeRequest("GET", "/f"));
  Response whole = c.Read();
  EXPECT_EQ(whole.Header("Content-Length"), "10000");
  EXPECT_FALSE(whole.chunked);
  EXPECT_EQ(whole.body, content);

  c.Send(MakeRequest("GET", "/f?skip"));
  Response rest = c.Read();
  EXPECT_EQ(rest.Header("Content-Length"), "9900");
  EXPECT_EQ(rest.body, content.substr(100));

  c.Send(MakeRequest("HEAD", "/f"));
  Response head = c.Read(true);
  EXPECT_EQ(head.Header("Content-Length"), "10000");

  // After body bytes the file goes through the buffer, chunked.
  c.Send(MakeRequest("GET", "/f?after-write"));
  Response mixed = c.Read();
  EXPECT_TRUE(mixed.chunked);
  EXPECT_EQ(mixed.body, "prefix:" + content);

  // Nothing of the HEAD response leaked onto the connection.
  c.Send(MakeRequest("GET", "/f"));
  EXPECT_EQ(c.Read().body, content);

  // The same framing for a file the handler says is at its start.
  c.Send(MakeRequest("GET", "/f?start"));
  Response fromStart = c.Read();
  EXPECT_EQ(fromStart.Header("Content-Length"), "10000");
  EXPECT_EQ(fromStart.body, content);
  c.Send(MakeRequest("HEAD", "/f?start"));
  EXPECT_EQ(c.Read(true).Header("Content-Length"), "10000");
  c.Send(MakeRequest("GET", "/f?start-after-write"));
  Response startMixed = c.Read();
  EXPECT_TRUE(startMixed.chunked);
  EXPECT_EQ(startMixed.body, "prefix:" + content);

  EXPECT_TRUE(Stop().ok());  // every handler has returned
  std::lock_guard<std::mutex> lock(mu);
  ASSERT_EQ(results.size(), 8u);
  std::vector<int64_t> counts;
  for (auto& r : results) {
    EXPECT_TRUE(r.err.ok()) << r.err.Text();
    counts.push_back(r.value);
  }
  EXPECT_EQ(counts, (std::vector<int64_t>{10000, 9900, 10000, 10000, 10000, 10000, 10000, 10000}));
}

}  // namespace
}  // namespace tolvane::http
