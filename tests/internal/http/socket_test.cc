// Writes on an accepted connection whose client has gone: the writer's
// error, with the errno and the connection's addresses in its text. A Server
// on a free loopback port, spoken to over raw sockets.
#include "internal/http/socket.h"

#include <netinet/in.h>
#include <netinet/tcp.h>
#include <signal.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstdint>
#include <future>
#include <string>
#include <thread>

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

// A large file goes out corked, and the connection is uncorked after it,
// also when the send fails: one left corked would hold back the next
// answer's last segment.
TEST(SocketCorkTest, LargeFileLeavesTheConnectionUncorked) {
  // As on the server's threads: a send to a client gone is an error value.
  sigset_t pipe;
  sigemptyset(&pipe);
  sigaddset(&pipe, SIGPIPE);
  pthread_sigmask(SIG_BLOCK, &pipe, nullptr);
  int listener = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  ASSERT_GE(listener, 0);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t len = sizeof addr;
  ASSERT_EQ(::bind(listener, reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0);
  ASSERT_EQ(::listen(listener, 1), 0);
  ASSERT_EQ(::getsockname(listener, reinterpret_cast<sockaddr*>(&addr), &len), 0);
  int client = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  ASSERT_EQ(::connect(client, reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0);
  int accepted = ::accept4(listener, nullptr, nullptr, SOCK_CLOEXEC);
  ASSERT_GE(accepted, 0);
  ::close(listener);

  const std::string content(3 << 20, 'c');
  TempFile file(content);
  Socket socket(accepted, "127.0.0.1:1", "127.0.0.1:2");
  auto corked = [&] {
    int value = -1;
    socklen_t size = sizeof value;
    EXPECT_EQ(::getsockopt(socket.fd(), IPPROTO_TCP, TCP_CORK, &value, &size), 0);
    return value;
  };
  std::string received;
  std::thread reader([&] {
    char buf[64 * 1024];
    while (received.size() < content.size()) {
      ssize_t n = ::recv(client, buf, sizeof buf, 0);
      if (n <= 0) break;
      received.append(buf, static_cast<size_t>(n));
    }
  });
  int fd = file.Open();
  SendFileResult sent = socket.SendFileAt(fd, 0, static_cast<int64_t>(content.size()));
  reader.join();
  EXPECT_TRUE(sent.err.ok()) << sent.err.Text();
  EXPECT_TRUE(received == content) << received.size() << " of " << content.size() << " bytes";
  EXPECT_EQ(corked(), 0);

  // The client gone: the send fails part way, and still uncorks.
  ::close(client);
  SendFileResult failed;
  for (int i = 0; i < 100 && !failed.err; ++i) failed = socket.SendFileAt(fd, 0, static_cast<int64_t>(content.size()));
  EXPECT_TRUE(failed.err);
  EXPECT_EQ(corked(), 0);
  ::close(fd);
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
