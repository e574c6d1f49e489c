// The request body as the handler's stream: bodies arrive whole, a broken
// or truncated one is the reader's error, and "100 Continue" goes out on
// the first read. A Server on a free loopback port, spoken to over raw
// sockets.
#include "internal/http/body_reader.h"

#include <atomic>
#include <future>
#include <mutex>
#include <string>
#include <utility>
#include <vector>

#include <gtest/gtest.h>

#include "tests/support/http_server.h"
#include "tests/support/raw_http.h"

namespace tolvane::http {
namespace {

using namespace std::chrono_literals;
using tolvane::testing::BodyResult;
using tolvane::testing::Conn;
using tolvane::testing::HttpServerTest;
using tolvane::testing::MakeRequest;
using tolvane::testing::ReadAll;
using tolvane::testing::Response;

// --- Request bodies ------------------------------------------------------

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
    BodyResult b = ReadAll(r);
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

TEST_F(HttpServerTest, BodiesArriveWhole) {
  std::vector<std::promise<BodyResult>> results(2);
  std::atomic<int> n{0};
  Start([&](ResponseWriter& w, Request& r) {
    BodyResult b = ReadAll(r);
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
    Start([&](ResponseWriter&, Request& r) { got.set_value(ReadAll(r)); });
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
      w.Write(ReadAll(r).data);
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

}  // namespace
}  // namespace tolvane::http
