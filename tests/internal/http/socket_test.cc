// Writes on an accepted connection whose client has gone: the writer's
// error, with the errno and the connection's addresses in its text. A Server
// on a free loopback port, spoken to over raw sockets.
#include "internal/http/socket.h"

#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstdint>
#include <future>
#include <string>

#include <gtest/gtest.h>

#include "tests/support/http_server.h"
#include "tests/support/raw_http.h"
#include "tests/support/temp_file.h"

namespace tolvane::http {
namespace {

using namespace std::chrono_literals;
using tolvane::testing::Conn;
using tolvane::testing::HttpServerTest;
using tolvane::testing::MakeRequest;
using tolvane::testing::TempFile;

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

}  // namespace
}  // namespace tolvane::http
