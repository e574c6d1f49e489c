// One connection's life as the wire shows it: the request a handler sees,
// heads refused before any handler runs, keep-alive past unread bodies, and
// a handler that throws. A Server on a free loopback port, spoken to over
// raw sockets.
#include "internal/http/conn.h"

#include <atomic>
#include <mutex>
#include <stdexcept>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "internal/log/logger.h"
#include "tests/support/http_cases.h"
#include "tests/support/http_server.h"
#include "tests/support/raw_http.h"

namespace tolvane::http {
namespace {

using namespace std::chrono_literals;
using tolvane::testing::AmbiguousFramingCase;
using tolvane::testing::AmbiguousFramingCases;
using tolvane::testing::AmbiguousFramingHead;
using tolvane::testing::Conn;
using tolvane::testing::HttpServerTest;
using tolvane::testing::IsAddr;
using tolvane::testing::MakeRequest;
using tolvane::testing::ReadAll;
using tolvane::testing::Response;

// --- The request as handlers see it ---------------------------------------

TEST_F(HttpServerTest, RequestCarriesTargetPathQueryHeadersAndPeer) {
  std::promise<Request> seen;
  Start([&](ResponseWriter&, Request& r) {
    Request copy = r;
    copy.body = nullptr;
    seen.set_value(copy);
  });
  Response resp = tolvane::testing::Roundtrip(
      port, "PUT /a%20b/c%2Fd?x=1&y=%41 HTTP/1.1\r\nHost: example.test\r\nX-Tag: one\r\nx-tag: two\r\n\r\n");
  EXPECT_EQ(resp.status, 200);
  Request r = seen.get_future().get();
  EXPECT_EQ(r.method, "PUT");
  EXPECT_EQ(r.target, "/a%20b/c%2Fd?x=1&y=%41");
  EXPECT_EQ(r.url.path, "/a b/c/d");
  EXPECT_EQ(r.url.rawPath, "/a%20b/c%2Fd");
  EXPECT_EQ(r.url.rawQuery, "x=1&y=%41");
  EXPECT_EQ(r.protoMajor, 1);
  EXPECT_EQ(r.protoMinor, 1);
  EXPECT_EQ(r.host, "example.test");
  EXPECT_EQ(r.header.Values("X-TAG"), (std::vector<std::string>{"one", "two"}));
  EXPECT_TRUE(IsAddr(r.remoteAddr, "127.0.0.1")) << r.remoteAddr;
}

TEST_F(HttpServerTest, MalformedRequestsAre400AndClose) {
  std::atomic<int> calls{0};
  Start([&](ResponseWriter&, Request&) { ++calls; });
  for (std::string bad : {
           std::string("GARBAGE\r\n\r\n"),
           std::string("GET /%zz HTTP/1.1\r\nHost: x\r\n\r\n"),
           std::string("GET /%4 HTTP/1.1\r\nHost: x\r\n\r\n"),
           std::string("GET / HTTP/9.9\r\nHost: x\r\n\r\n"),
           std::string("GET / HTTP/1.1\r\nNo colon here\r\n\r\n"),
           std::string("GET relative HTTP/1.1\r\nHost: x\r\n\r\n"),
           // A request line that ends without a version.
           std::string("GET /openapi.yaml \r\n\r\n"),
           std::string("GET / \r\n"),
           std::string("GET / \n\n"),
           std::string("GET / HTTP/1.1 \r\n\r\n"),
           // Host: required from HTTP/1.1 on, never repeated, host[:port].
           std::string("GET / HTTP/1.1\r\n\r\n"),
           std::string("GET http://x/ HTTP/1.1\r\n\r\n"),
           std::string("GET / HTTP/1.1\r\nHost: x\r\nHost: x\r\n\r\n"),
           std::string("GET / HTTP/1.0\r\nHost: a\r\nhost: b\r\n\r\n"),
           std::string("GET / HTTP/1.1\r\nHost: a b\r\n\r\n"),
           std::string("GET / HTTP/1.1\r\nHost: x/y\r\n\r\n"),
           std::string("GET / HTTP/1.1\r\nHost: x:80x\r\n\r\n"),
           std::string("GET / HTTP/1.1\r\nHost: x:1:2\r\n\r\n"),
           std::string("GET / HTTP/1.1\r\nHost: user@x\r\n\r\n"),
           std::string("GET / HTTP/1.1\r\nHost: [::1\r\n\r\n"),
           std::string("GET / HTTP/1.1\r\nHost: [zz]\r\n\r\n"),
           std::string("GET / HTTP/1.1\r\nHost: %zz\r\n\r\n"),
           std::string("GET / HTTP/1.0\r\nHost: a\"b\r\n\r\n"),
       }) {
    SCOPED_TRACE(bad);
    Conn c(port);
    c.Send(bad);
    Response r = c.Read();
    EXPECT_EQ(r.status, 400);
    EXPECT_EQ(r.body, "400 Bad Request");
    EXPECT_EQ(r.Header("Connection"), "close");
    EXPECT_TRUE(c.WaitClosed());
  }
  EXPECT_EQ(calls, 0);
}

TEST_F(HttpServerTest, HostFieldsThatPass) {
  Start([](ResponseWriter& w, Request& r) { w.Write(r.host); });
  struct Case {
    std::string request;
    std::string host;  // as the handler sees it
  };
  for (const Case& c : std::vector<Case>{
           {"GET / HTTP/1.0\r\n\r\n", ""},
           {"GET / HTTP/1.1\r\nHost: example.test:8080\r\n\r\n", "example.test:8080"},
           {"GET / HTTP/1.1\r\nHOST: 127.0.0.1\r\n\r\n", "127.0.0.1"},
           {"GET / HTTP/1.1\r\nHost: [::1]:80\r\n\r\n", "[::1]:80"},
           {"GET / HTTP/1.1\r\nHost: [fe80::1%25eth0]\r\n\r\n", "[fe80::1%25eth0]"},
           {"GET / HTTP/1.1\r\nHost: [v1.x:y]\r\n\r\n", "[v1.x:y]"},
           {"GET / HTTP/1.1\r\nHost: a-b_c~d%41!$&'()*+,;=\r\n\r\n", "a-b_c~d%41!$&'()*+,;="},
           {"GET / HTTP/1.1\r\nHost: x:\r\n\r\n", "x:"},
           {"GET / HTTP/1.1\r\nHost:\r\n\r\n", ""},
           {"GET http://target.test/ HTTP/1.1\r\nHost: other\r\n\r\n", "target.test"},
       }) {
    SCOPED_TRACE(c.request);
    Response r = tolvane::testing::Roundtrip(port, c.request);
    EXPECT_EQ(r.status, 200);
    EXPECT_EQ(r.body, c.host);
  }
}

// A head that arrives a byte at a time is the same head: nothing is
// refused for having come in pieces.
TEST_F(HttpServerTest, HeadInSingleBytesIsServed) {
  Start([](ResponseWriter& w, Request& r) { w.Write(r.method + " " + r.url.path + " " + r.header.Get("X-A")); });
  for (const std::string& request : {MakeRequest("GET", "/one", "X-A: b\r\n"),
                                    std::string("GET /two HTTP/1.0\r\nX-A: c\r\n\r\n")}) {
    Conn c(port);
    for (char ch : request) {
      ASSERT_TRUE(c.Send(std::string(1, ch)));
      std::this_thread::yield();
    }
    Response r = c.Read();
    EXPECT_EQ(r.status, 200) << request;
    EXPECT_EQ(r.body, request.rfind("GET /one", 0) == 0 ? "GET /one b" : "GET /two c");
  }
}

TEST_F(HttpServerTest, HeadOverOneMebibyteAndSlackIs431) {
  std::atomic<int> calls{0};
  Start([&](ResponseWriter& w, Request& r) {
    ++calls;
    w.Write(std::to_string(r.header.Get("X-Big").size()));
  });
  auto withField = [](size_t valueSize) {
    return "GET / HTTP/1.1\r\nHost: x\r\nX-Big: " + std::string(valueSize, 'a') + "\r\n\r\n";
  };
  // Just under 1 MiB passes whole.
  {
    Response r = tolvane::testing::Roundtrip(port, withField((1 << 20) - 100));
    EXPECT_EQ(r.status, 200);
    EXPECT_EQ(r.body, std::to_string((1 << 20) - 100));
  }
  // Beyond 1 MiB + 4 KiB is refused.
  {
    Conn c(port);
    c.Send(withField((1 << 20) + 4096));
    Response r = c.Read();
    EXPECT_EQ(r.status, 431);
    EXPECT_EQ(r.body, "431 Request Header Fields Too Large");
    EXPECT_TRUE(c.WaitClosed());
  }
  EXPECT_EQ(calls, 1);
}

// Framings that two parsers may read differently are refused before a
// handler sees them.
TEST_F(HttpServerTest, AmbiguousFramingIs400AndClose) {
  std::vector<AmbiguousFramingCase> cases = AmbiguousFramingCases();
  std::atomic<int> completed{0};
  Start([&](ResponseWriter& w, Request& r) {
    ReadAll(r);
    ++completed;
    w.WriteHeader(201);
  });
  for (const AmbiguousFramingCase& c : cases) {
    SCOPED_TRACE(c.name);
    Conn conn(port);
    conn.Send(AmbiguousFramingHead + c.fieldsAndBody);
    Response r = conn.Read();
    EXPECT_EQ(r.status, 400);
    EXPECT_EQ(r.Header("Connection"), "close");
    EXPECT_TRUE(conn.WaitClosed());
  }
  // Same-valued repeated Content-Length is one length, not ambiguity.
  Response ok = tolvane::testing::Roundtrip(
      port, "POST /upload HTTP/1.1\r\nHost: x\r\nContent-Length: 5\r\nContent-Length: 5\r\n\r\nhello");
  EXPECT_EQ(ok.status, 201);
  EXPECT_EQ(completed, 1);
}

TEST_F(HttpServerTest, KeepAliveSurvivesUnreadBodyWithoutParsingIt) {
  std::mutex mu;
  std::vector<std::string> paths;
  Start([&](ResponseWriter& w, Request& r) {
    {
      std::lock_guard<std::mutex> lock(mu);
      paths.push_back(r.url.path);
    }
    w.Write(r.url.path);
  });
  Conn c(port);
  // The unread body looks like a request; it must never be served as one.
  std::string smuggled = "GET /smuggled HTTP/1.1\r\nHost: x\r\n\r\n";
  c.Send(MakeRequest("GET", "/one"));
  EXPECT_EQ(c.Read().body, "/one");
  c.Send(MakeRequest("POST", "/two", "", smuggled));
  Response two = c.Read();
  EXPECT_EQ(two.body, "/two");
  EXPECT_FALSE(two.HasHeader("Connection"));
  char size[16];
  std::snprintf(size, sizeof size, "%zx\r\n", smuggled.size());
  c.Send("POST /three HTTP/1.1\r\nHost: x\r\nTransfer-Encoding: chunked\r\n\r\n" + std::string(size) + smuggled +
         "\r\n0\r\n\r\n");
  EXPECT_EQ(c.Read().body, "/three");
  // Pipelined: both requests in one write, answered in order.
  c.Send(MakeRequest("GET", "/four") + MakeRequest("GET", "/five"));
  EXPECT_EQ(c.Read().body, "/four");
  EXPECT_EQ(c.Read().body, "/five");
  std::lock_guard<std::mutex> lock(mu);
  EXPECT_EQ(paths, (std::vector<std::string>{"/one", "/two", "/three", "/four", "/five"}));
}

TEST_F(HttpServerTest, LargeUnreadBodyClosesTheConnection) {
  Start([](ResponseWriter& w, Request&) { w.Write("early"); });
  Conn c(port);
  c.Send("POST / HTTP/1.1\r\nHost: x\r\nContent-Length: 10000000\r\n\r\n");
  Response r = c.Read();
  EXPECT_EQ(r.body, "early");
  EXPECT_EQ(r.Header("Connection"), "close");
  EXPECT_TRUE(c.WaitClosed());
}

// --- Failing handlers --------------------------------------------------------

TEST_F(HttpServerTest, ThrowingHandlerClosesConnectionAndLogsPanicLine) {
  std::mutex mu;
  std::vector<std::string> lines;
  log::Logger logger([&](std::string_view line) {
    std::lock_guard<std::mutex> lock(mu);
    lines.emplace_back(line);
  });
  log::SetDefault(&logger);
  Start([](ResponseWriter& w, Request& r) {
    if (r.url.path == "/boom") {
      w.Write("partial");
      throw std::runtime_error("boom");
    }
    w.Write("fine");
  });
  Conn c(port);
  c.Send(MakeRequest("GET", "/boom"));
  std::string got = c.ReadUntilClose(10s);
  EXPECT_EQ(got, "") << "no response for a handler that failed";
  // The server keeps serving others.
  EXPECT_EQ(tolvane::testing::Roundtrip(port, MakeRequest("GET", "/ok")).body, "fine");
  EXPECT_TRUE(Stop().ok());
  log::SetDefault(nullptr);

  std::lock_guard<std::mutex> lock(mu);
  ASSERT_EQ(lines.size(), 1u);
  auto rec = nlohmann::json::parse(lines[0]);
  EXPECT_EQ(rec["level"], "INFO");
  std::string msg = rec["msg"];
  const std::string prefix = "http: panic serving ";
  size_t what = msg.find(": boom\n");
  ASSERT_EQ(msg.rfind(prefix, 0), 0u) << msg;
  ASSERT_NE(what, std::string::npos) << msg;
  EXPECT_TRUE(IsAddr(msg.substr(prefix.size(), what - prefix.size()), "127.0.0.1")) << msg;
  EXPECT_NE(msg.find("std::runtime_error"), std::string::npos) << msg;
  EXPECT_NE(msg.back(), '\n');
}

}  // namespace
}  // namespace tolvane::http
