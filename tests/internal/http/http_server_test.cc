// The HTTP/1.1 server in-process: a Server on a free loopback port with
// handlers defined here, spoken to over raw sockets so that the framing on
// the wire is what is checked.
#include "internal/http/server.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdlib>
#include <ctime>
#include <future>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "internal/log/logger.h"
#include "tests/support/http_cases.h"
#include "tests/support/raw_http.h"
#include "tests/support/service.h"

namespace tolvane::http {
namespace {

using namespace std::chrono_literals;
using tolvane::testing::AmbiguousFramingCase;
using tolvane::testing::AmbiguousFramingCases;
using tolvane::testing::Conn;
using tolvane::testing::FramingCase;
using tolvane::testing::AmbiguousFramingHead;
using tolvane::testing::ResponseFramingCases;
using tolvane::testing::MakeRequest;
using tolvane::testing::Response;

// Reads the whole body of a request; the error when reading failed.
struct BodyResult {
  std::string data;
  Error err;
};

BodyResult readAll(Request& r) {
  BodyResult out;
  char buf[4096];
  for (;;) {
    io::ReadResult got = r.body->Read(buf, sizeof buf);
    out.data.append(buf, got.value);
    if (got.err) {
      out.err = got.err;
      return out;
    }
    if (got.value == 0) return out;
  }
}

// "ip:port" with a decimal port.
bool isAddr(const std::string& s, const std::string& ip) {
  if (s.rfind(ip + ":", 0) != 0 || s.size() == ip.size() + 1) return false;
  return s.find_first_not_of("0123456789", ip.size() + 1) == std::string::npos;
}

// "Sun, 06 Nov 1994 08:49:37 GMT".
bool isIMFDate(const std::string& s) {
  std::tm tm{};
  const char* end = strptime(s.c_str(), "%a, %d %b %Y %H:%M:%S GMT", &tm);
  return end && *end == '\0' && s.size() == 29;
}

// A Server on a free loopback port, serving on a thread of its own.
class HttpServerTest : public ::testing::Test {
 protected:
  void Start(Handler handler, const std::string& host = "127.0.0.1") {
    port = tolvane::testing::FreePort();
    server = std::make_unique<Server>(host + ":" + std::to_string(port), std::move(handler));
    serve = std::async(std::launch::async, [this] { return server->ListenAndServe(); });
    auto giveUp = std::chrono::steady_clock::now() + 10s;
    while (!Conn(port).connected()) {
      ASSERT_LT(std::chrono::steady_clock::now(), giveUp) << "server did not come up";
      std::this_thread::sleep_for(5ms);
    }
  }

  // Shuts down and returns Shutdown's result; ListenAndServe must end with
  // the closed-server result.
  Error Stop(std::chrono::steady_clock::duration grace = 10s) {
    Error err = server->Shutdown(std::chrono::steady_clock::now() + grace);
    EXPECT_EQ(serve.wait_for(10s), std::future_status::ready);
    EXPECT_TRUE(serve.get() == ErrServerClosed);
    return err;
  }

  void TearDown() override {
    if (serve.valid()) {
      EXPECT_TRUE(Stop().ok());
    }
  }

  int port = 0;
  std::unique_ptr<Server> server;
  std::future<Error> serve;
};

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
  EXPECT_TRUE(isAddr(r.remoteAddr, "127.0.0.1")) << r.remoteAddr;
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
    readAll(r);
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

// A broken chunk found while the handler reads the body is the body
// stream's error: the handler's answer goes out, and the connection closes
// after it. One found while the server drains a body the handler left
// unread is the server's 400.
TEST_F(HttpServerTest, BrokenChunkIsTheBodyStreamsErrorWhenTheHandlerReads) {
  const std::string chunked = "POST /PATH HTTP/1.1\r\nHost: x\r\nTransfer-Encoding: chunked\r\n\r\n";
  const std::vector<std::pair<const char*, std::string>> bodies = {
      {"chunk size not hex", "zz\r\nhello\r\n0\r\n\r\n"},
      {"bad size after a good chunk", "5\r\nhello\r\nzz\r\n"},
      {"chunk data without its line end", "5\r\nhelloXX0\r\n\r\n"},
      {"chunk size overflows", "fffffffffffffffffffff\r\nhello\r\n0\r\n\r\n"},
  };
  std::mutex mu;
  std::vector<BodyResult> seen;
  Start([&](ResponseWriter& w, Request& r) {
    if (r.url.path == "/ignore") {
      w.WriteHeader(201);
      return;
    }
    BodyResult b = readAll(r);
    {
      std::lock_guard<std::mutex> lock(mu);
      seen.push_back(b);
    }
    w.WriteHeader(b.err ? 500 : 201);
    w.Write(b.err ? "failed" : "stored");
  });
  for (const auto& [name, body] : bodies) {
    SCOPED_TRACE(name);
    {
      Conn conn(port);
      conn.Send(std::string(chunked).replace(6, 4, "read") + body);
      Response r = conn.Read();
      EXPECT_EQ(r.status, 500);
      EXPECT_EQ(r.body, "failed");
      EXPECT_EQ(r.Header("Connection"), "close");
      EXPECT_TRUE(conn.WaitClosed());
    }
    {
      Conn conn(port);
      conn.Send(std::string(chunked).replace(6, 4, "ignore") + body);
      Response r = conn.Read();
      EXPECT_EQ(r.status, 400);
      EXPECT_EQ(r.body, "400 Bad Request");
      EXPECT_EQ(r.Header("Connection"), "close");
      EXPECT_TRUE(conn.WaitClosed());
    }
  }
  std::lock_guard<std::mutex> lock(mu);
  ASSERT_EQ(seen.size(), bodies.size());
  for (const BodyResult& b : seen) {
    EXPECT_TRUE(b.err);
    EXPECT_NE(b.err.Text().find("malformed request body"), std::string::npos) << b.err.Text();
  }
}

// --- Request bodies ------------------------------------------------------

TEST_F(HttpServerTest, BodiesArriveWhole) {
  std::vector<std::promise<BodyResult>> results(2);
  std::atomic<int> n{0};
  Start([&](ResponseWriter& w, Request& r) {
    BodyResult b = readAll(r);
    w.Write(b.data);
    results[n++].set_value(b);
  });
  Conn c(port);
  std::string payload(100000, 'p');
  c.Send(MakeRequest("POST", "/", "", payload));
  EXPECT_EQ(c.Read().body, payload);
  c.Send("POST / HTTP/1.1\r\nHost: x\r\nTransfer-Encoding: chunked\r\n\r\n"
         "5;ext=1\r\nhello\r\n6\r\n world\r\n0\r\nTrailer: t\r\n\r\n");
  EXPECT_EQ(c.Read().body, "hello world");
  for (auto& p : results) EXPECT_TRUE(p.get_future().get().err.ok());
}

TEST_F(HttpServerTest, TruncatedBodyIsAnErrorToTheReader) {
  for (std::string partial : {
           MakeRequest("POST", "/", "Content-Length: 100\r\n") + "only ten!!",
           std::string("POST / HTTP/1.1\r\nHost: x\r\nTransfer-Encoding: chunked\r\n\r\n5\r\nhello\r\n"),
           std::string("POST / HTTP/1.1\r\nHost: x\r\nTransfer-Encoding: chunked\r\n\r\na\r\nhel"),
       }) {
    SCOPED_TRACE(partial);
    std::promise<BodyResult> got;
    Start([&](ResponseWriter&, Request& r) { got.set_value(readAll(r)); });
    Conn c(port);
    c.Send(partial);
    c.ShutdownWrite();
    auto f = got.get_future();
    ASSERT_EQ(f.wait_for(10s), std::future_status::ready);
    BodyResult b = f.get();
    EXPECT_TRUE(b.err);
    EXPECT_NE(b.err.Text().find("unexpected EOF"), std::string::npos) << b.err.Text();
    EXPECT_TRUE(Stop().ok());
  }
}

TEST_F(HttpServerTest, ContinueIsSentOnFirstReadBeforeTheBody) {
  Start([](ResponseWriter& w, Request& r) {
    if (r.url.path == "/read") {
      w.Write(readAll(r).data);
    } else {
      w.WriteHeader(413);
    }
  });
  // The client holds the body back until it hears "100 Continue".
  {
    Conn c(port);
    c.Send("POST /read HTTP/1.1\r\nHost: x\r\nContent-Length: 5\r\nExpect: 100-continue\r\n\r\n");
    Response cont = c.Read(false, 10s);
    EXPECT_EQ(cont.status, 100);
    EXPECT_EQ(cont.proto, "HTTP/1.1");
    c.Send("hello");
    Response r = c.Read();
    EXPECT_EQ(r.status, 200);
    EXPECT_EQ(r.body, "hello");
    // The connection carries on.
    c.Send(MakeRequest("POST", "/read", "", "again"));
    EXPECT_EQ(c.Read().body, "again");
  }
  // A handler that never reads gets no "100 Continue" sent, and since the
  // client may never send its body the connection closes.
  {
    Conn c(port);
    c.Send("POST /refuse HTTP/1.1\r\nHost: x\r\nContent-Length: 5\r\nExpect: 100-continue\r\n\r\n");
    Response r = c.Read();
    EXPECT_EQ(r.status, 413);
    EXPECT_EQ(r.Header("Connection"), "close");
    EXPECT_TRUE(c.WaitClosed());
  }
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

// Every connection has a thread of its own: handlers that wait for each
// other all run at once.
TEST_F(HttpServerTest, ConnectionsAreServedConcurrently) {
  constexpr int connCount = 64;
  std::mutex mu;
  std::condition_variable cv;
  int inside = 0;
  Start([&](ResponseWriter& w, Request&) {
    std::unique_lock<std::mutex> lock(mu);
    ++inside;
    cv.notify_all();
    bool all = cv.wait_for(lock, 20s, [&] { return inside >= connCount; });
    w.Write(all ? "together" : "alone");
  });
  std::vector<std::unique_ptr<Conn>> conns;
  for (int i = 0; i < connCount; ++i) {
    conns.push_back(std::make_unique<Conn>(port));
    conns.back()->Send(MakeRequest("GET", "/"));
  }
  for (auto& c : conns) EXPECT_EQ(c->Read().body, "together");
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

// --- Files -----------------------------------------------------------------

class TempFile {
 public:
  explicit TempFile(const std::string& content, off_t sparseSize = 0) {
    char path[] = "/tmp/tolvane-http-XXXXXX";
    fd = mkstemp(path);
    unlink(path);
    if (sparseSize > 0) {
      EXPECT_EQ(ftruncate(fd, sparseSize), 0);
    } else {
      EXPECT_EQ(write(fd, content.data(), content.size()), static_cast<ssize_t>(content.size()));
    }
  }
  ~TempFile() { close(fd); }
  // A descriptor of its own, at the start of the file.
  int Open() const { return open(("/proc/self/fd/" + std::to_string(fd)).c_str(), O_RDONLY | O_CLOEXEC); }

 private:
  int fd;
};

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

TEST_F(HttpServerTest, SendFileReportsClientGone) {
  TempFile file("", 256 << 20);  // sparse: large on the wire, nothing on disk
  std::promise<SendFileResult> result;
  Start([&](ResponseWriter& w, Request&) {
    int fd = file.Open();
    result.set_value(w.SendFile(fd));
    close(fd);
  });
  {
    Conn c(port);
    c.Send(MakeRequest("GET", "/big"));
    char buf[1024];
    ASSERT_GT(recv(c.fd(), buf, sizeof buf, 0), 0);
  }  // the client goes away mid-download
  auto f = result.get_future();
  ASSERT_EQ(f.wait_for(30s), std::future_status::ready);
  SendFileResult r = f.get();
  ASSERT_TRUE(r.err);
  EXPECT_LT(r.value, int64_t{256} << 20);
  int e = ErrnoOf(r.err);
  EXPECT_TRUE(e == EPIPE || e == ECONNRESET) << r.err.Text();
  EXPECT_EQ(r.err.Text().rfind("write tcp 127.0.0.1:", 0), 0u) << r.err.Text();
}

TEST_F(HttpServerTest, WriteReportsClientGone) {
  std::promise<WriteResult> result;
  Start([&](ResponseWriter& w, Request&) {
    std::string chunk(1 << 20, 'w');
    WriteResult last;
    for (int i = 0; i < 1024 && !last.err; ++i) last = w.Write(chunk);
    result.set_value(last);
  });
  {
    Conn c(port);
    c.Send(MakeRequest("GET", "/big"));
    char buf[1024];
    ASSERT_GT(recv(c.fd(), buf, sizeof buf, 0), 0);
  }
  auto f = result.get_future();
  ASSERT_EQ(f.wait_for(30s), std::future_status::ready);
  WriteResult r = f.get();
  ASSERT_TRUE(r.err);
  int e = ErrnoOf(r.err);
  EXPECT_TRUE(e == EPIPE || e == ECONNRESET) << r.err.Text();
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
  EXPECT_TRUE(isAddr(msg.substr(prefix.size(), what - prefix.size()), "127.0.0.1")) << msg;
  EXPECT_NE(msg.find("std::runtime_error"), std::string::npos) << msg;
  EXPECT_NE(msg.back(), '\n');
}

// --- Listening -------------------------------------------------------------

TEST_F(HttpServerTest, ListenErrorsNameAddressAndReason) {
  Start([](ResponseWriter&, Request&) {});
  std::string taken = "127.0.0.1:" + std::to_string(port);
  struct Case {
    std::string addr;
    std::string text;
  };
  for (const Case& c : std::vector<Case>{
           {taken, "listen tcp " + taken + ": bind: address already in use"},
           {"no-port", "listen tcp no-port: address no-port: missing port in address"},
           {"1:2:3", "listen tcp 1:2:3: address 1:2:3: too many colons in address"},
           {"127.0.0.1:99999", "listen tcp 127.0.0.1:99999: address 99999: invalid port"},
       }) {
    SCOPED_TRACE(c.addr);
    Server other(c.addr, [](ResponseWriter&, Request&) {});
    EXPECT_EQ(other.ListenAndServe().Text(), c.text);
  }
}

TEST_F(HttpServerTest, EmptyHostListensOnEveryInterface) {
  Start([](ResponseWriter& w, Request& r) { w.Write(r.remoteAddr); }, "");
  Response r = tolvane::testing::Roundtrip(port, MakeRequest("GET", "/"));
  EXPECT_TRUE(isAddr(r.body, "127.0.0.1")) << r.body;
}

TEST(HttpServer, BracketedIPv6LoopbackListens) {
  int probe = socket(AF_INET6, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in6 addr{};
  addr.sin6_family = AF_INET6;
  addr.sin6_addr = in6addr_loopback;
  bool haveIpv6 = probe >= 0 && bind(probe, reinterpret_cast<sockaddr*>(&addr), sizeof addr) == 0;
  if (probe >= 0) close(probe);
  if (!haveIpv6) GTEST_SKIP() << "no IPv6 loopback here";

  int port = tolvane::testing::FreePort();
  Server server("[::1]:" + std::to_string(port), [](ResponseWriter& w, Request& r) { w.Write(r.remoteAddr); });
  auto serve = std::async(std::launch::async, [&] { return server.ListenAndServe(); });
  addr.sin6_port = htons(static_cast<uint16_t>(port));
  std::string reply;
  auto giveUp = std::chrono::steady_clock::now() + 10s;
  for (;;) {
    int fd = socket(AF_INET6, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) == 0) {
      std::string req = MakeRequest("GET", "/", "Connection: close\r\n");
      send(fd, req.data(), req.size(), MSG_NOSIGNAL);
      char buf[4096];
      for (ssize_t n; (n = recv(fd, buf, sizeof buf, 0)) > 0;) reply.append(buf, static_cast<size_t>(n));
      close(fd);
      break;
    }
    close(fd);
    ASSERT_LT(std::chrono::steady_clock::now(), giveUp) << "server did not come up";
    std::this_thread::sleep_for(5ms);
  }
  size_t body = reply.find("\r\n\r\n");
  ASSERT_NE(body, std::string::npos) << reply;
  EXPECT_TRUE(isAddr(reply.substr(body + 4), "[::1]")) << reply;
  EXPECT_TRUE(server.Shutdown(std::chrono::steady_clock::now() + 10s).ok());
  EXPECT_TRUE(serve.get() == ErrServerClosed);
}

TEST_F(HttpServerTest, HostNameListens) {
  Start([](ResponseWriter& w, Request&) { w.Write("named"); }, "localhost");
  EXPECT_EQ(tolvane::testing::Roundtrip(port, MakeRequest("GET", "/")).body, "named");
}

// --- Shutdown ---------------------------------------------------------------

TEST_F(HttpServerTest, ShutdownClosesIdleConnectionsAtOnce) {
  Start([](ResponseWriter& w, Request&) { w.Write("hi"); });
  Conn used(port);
  used.Send(MakeRequest("GET", "/"));
  EXPECT_EQ(used.Read().body, "hi");
  Conn fresh(port);  // connected, nothing sent
  ASSERT_TRUE(fresh.connected());

  EXPECT_TRUE(Stop(30s).ok());
  EXPECT_TRUE(used.WaitClosed(1s));
  EXPECT_TRUE(fresh.WaitClosed(1s));
  EXPECT_FALSE(Conn(port).connected());
}

TEST_F(HttpServerTest, ShutdownLetsActiveRequestFinishAndRefusesNewOnes) {
  std::promise<void> entered, release;
  std::shared_future<void> released = release.get_future().share();
  Start([&](ResponseWriter& w, Request&) {
    entered.set_value();
    released.wait();
    w.Write("finished");
  });
  Conn slow(port);
  slow.Send(MakeRequest("GET", "/slow"));
  entered.get_future().wait();

  auto shutdown = std::async(std::launch::async, [&] { return Stop(30s); });
  auto giveUp = std::chrono::steady_clock::now() + 10s;
  while (Conn(port).connected()) {
    ASSERT_LT(std::chrono::steady_clock::now(), giveUp) << "listener still accepts";
    std::this_thread::sleep_for(2ms);
  }
  EXPECT_EQ(shutdown.wait_for(50ms), std::future_status::timeout) << "Shutdown did not wait";

  release.set_value();
  Response r = slow.Read();
  EXPECT_EQ(r.status, 200);
  EXPECT_EQ(r.body, "finished");
  EXPECT_EQ(r.Header("Connection"), "close");
  EXPECT_TRUE(slow.WaitClosed());
  EXPECT_TRUE(shutdown.get().ok());
}

TEST_F(HttpServerTest, ShutdownReportsDeadlineExceeded) {
  std::promise<void> entered, release;
  std::shared_future<void> released = release.get_future().share();
  Start([&](ResponseWriter&, Request&) {
    entered.set_value();
    released.wait();
  });
  Conn slow(port);
  slow.Send(MakeRequest("GET", "/slow"));
  entered.get_future().wait();

  Error err = Stop(50ms);
  EXPECT_TRUE(err == ErrDeadlineExceeded);
  EXPECT_EQ(err.Text(), "context deadline exceeded");
  release.set_value();
  EXPECT_EQ(slow.Read().status, 200);
  EXPECT_TRUE(server->Shutdown(std::chrono::steady_clock::now() + 10s).ok());
}

TEST(HttpServer, ShutdownBeforeServingEndsServeAtOnce) {
  Server s("127.0.0.1:" + std::to_string(tolvane::testing::FreePort()), [](ResponseWriter&, Request&) {});
  EXPECT_TRUE(s.Shutdown(std::chrono::steady_clock::now() + 1s).ok());
  EXPECT_TRUE(s.ListenAndServe() == ErrServerClosed);
  EXPECT_EQ(ErrServerClosed.Text(), "http: Server closed");
}

}  // namespace
}  // namespace tolvane::http
