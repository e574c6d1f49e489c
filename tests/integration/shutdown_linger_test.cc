// A download that shutdown lets finish must arrive whole, also when the
// client has pipelined another request behind it that the server will not
// serve: closing with that request unread would reset the connection and
// throw away what the client had not read yet. The connection lingers for
// that, counted as in progress by the shutdown, but not for a client that
// stops reading altogether.
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <signal.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <string>
#include <thread>

#include <gtest/gtest.h>

#include "internal/http/linger.h"
#include "tests/support/raw_http.h"
#include "tests/support/service.h"
#include "tests/support/transfer.h"

namespace tolvane {
namespace {

using namespace std::chrono_literals;
using testing::Conn;
using testing::Digest;
using testing::DigestOf;
using testing::Service;
using testing::TransferClient;

// Larger than what the socket buffers of both ends hold, so that the
// server is still sending when the signal comes.
constexpr uint64_t artifactSize = 64ull << 20;
constexpr uint64_t seed = 7;

TEST(ShutdownLinger, DownloadWithPipelinedRequestArrivesWholeAcrossShutdown) {
  auto svc = Service::Start();
  ASSERT_TRUE(svc);
  {
    TransferClient uploader(svc->port());
    ASSERT_EQ(uploader.Upload("big", artifactSize, seed).status, 201);
  }

  Conn c(svc->port());
  ASSERT_TRUE(c.connected());
  ASSERT_TRUE(c.Send(testing::DownloadRequest("big", false)));
  std::string received;
  char buf[64 * 1024];
  while (received.size() < (1 << 20)) {
    ssize_t n = ::recv(c.fd(), buf, sizeof buf, 0);
    ASSERT_GT(n, 0);
    received.append(buf, static_cast<size_t>(n));
  }
  // Lies unread in the server's socket while the download goes on.
  ASSERT_TRUE(c.Send(testing::DownloadRequest("big", false)));
  std::this_thread::sleep_for(100ms);
  svc->Signal(SIGTERM);
  ASSERT_TRUE(svc->WaitForMsg("shutting down, waiting for active connections to finish"));
  for (const auto& r : svc->LogRecords()) {
    ASSERT_NE(r.value("msg", ""), "artifact downloaded") << "the download ended before the signal";
  }

  // Everything up to the server's close, or a reset.
  bool reset = false;
  for (;;) {
    ssize_t n = ::recv(c.fd(), buf, sizeof buf, 0);
    if (n > 0) {
      received.append(buf, static_cast<size_t>(n));
      continue;
    }
    if (n < 0 && errno == EINTR) continue;
    reset = n < 0;
    break;
  }
  EXPECT_FALSE(reset) << "connection reset: " << std::strerror(errno);

  size_t headEnd = received.find("\r\n\r\n");
  ASSERT_NE(headEnd, std::string::npos);
  const std::string head = received.substr(0, headEnd);
  EXPECT_EQ(head.rfind("HTTP/1.1 200 OK\r\n", 0), 0u) << head;
  EXPECT_NE(head.find("\r\nContent-Length: " + std::to_string(artifactSize)), std::string::npos) << head;
  // The first answer whole, and no second one.
  const size_t body = received.size() - headEnd - 4;
  EXPECT_EQ(body, artifactSize);
  Digest got;
  got.Add(received.data() + headEnd + 4, std::min<size_t>(body, artifactSize));
  EXPECT_TRUE(got == DigestOf(seed, artifactSize)) << body << " body bytes";

  testing::ExitStatus status = svc->Wait();
  EXPECT_TRUE(status.exited);
  EXPECT_EQ(status.code, 0);
  EXPECT_TRUE(svc->WaitForMsg("shutdown complete", 1s));
}

// A loopback connection to port whose receive buffer is set before the
// handshake, so that the window it offers stays that small.
int connectWithReceiveBuffer(int port, int bytes) {
  int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return -1;
  ::setsockopt(fd, SOL_SOCKET, SO_RCVBUF, &bytes, sizeof bytes);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_port = htons(static_cast<uint16_t>(port));
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (::connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) {
    ::close(fd);
    return -1;
  }
  return fd;
}

bool anyRecord(const Service& svc, const std::string& msg) {
  for (const auto& r : svc.LogRecords()) {
    if (r.value("msg", "") == msg) return true;
  }
  return false;
}

// A client reading slowly through a 64 KiB receive buffer, with an upload
// pipelined behind its download whose body is larger than any fixed budget
// of discarded input: the answer's tail still waits in the server's send
// queue when the server, shutting down, ends the connection, and must not
// be lost to a reset.
TEST(ShutdownLinger, SlowReaderGetsWholeAnswerPastPipelinedUpload) {
  constexpr uint64_t downloadSize = 12ull << 20;
  constexpr uint64_t uploadSize = 2ull << 20;
  constexpr uint64_t downloadSeed = 11, uploadSeed = 12;
  auto svc = Service::Start();
  ASSERT_TRUE(svc);
  {
    TransferClient uploader(svc->port());
    ASSERT_EQ(uploader.Upload("slow", downloadSize, downloadSeed).status, 201);
  }

  const int fd = connectWithReceiveBuffer(svc->port(), 64 * 1024);
  ASSERT_GE(fd, 0) << std::strerror(errno);
  ASSERT_EQ(::fcntl(fd, F_SETFL, O_NONBLOCK), 0);
  const std::string out = testing::DownloadRequest("slow", false) + testing::UploadHead("behind", uploadSize) +
                          testing::Content(uploadSeed).Bytes(uploadSize);
  size_t sent = 0;
  std::string received;
  bool signalled = false, reset = false;
  char buf[64 * 1024];
  const auto giveUp = std::chrono::steady_clock::now() + 60s;
  while (std::chrono::steady_clock::now() < giveUp) {
    pollfd p{fd, static_cast<short>(POLLIN | (sent < out.size() ? POLLOUT : 0)), 0};
    if (::poll(&p, 1, 100) < 0) continue;
    if (sent < out.size() && (p.revents & POLLOUT)) {
      ssize_t n = ::send(fd, out.data() + sent, out.size() - sent, MSG_NOSIGNAL);
      if (n > 0) sent += static_cast<size_t>(n);
      if (n < 0 && errno != EAGAIN && errno != EINTR) sent = out.size();  // the server is gone; keep reading
    }
    if (!(p.revents & (POLLIN | POLLHUP | POLLERR))) continue;
    ssize_t n = ::recv(fd, buf, sizeof buf, 0);
    if (n == 0) break;
    if (n < 0) {
      if (errno == EAGAIN || errno == EINTR) continue;
      reset = true;
      break;
    }
    received.append(buf, static_cast<size_t>(n));
    if (!signalled && received.size() >= (1u << 20)) {
      ASSERT_FALSE(anyRecord(*svc, "artifact downloaded")) << "the download ended before the signal";
      svc->Signal(SIGTERM);
      signalled = true;
    }
    std::this_thread::sleep_for(2ms);  // a slow reader
  }
  ::close(fd);
  ASSERT_TRUE(signalled);

  const size_t headEnd = received.find("\r\n\r\n");
  ASSERT_NE(headEnd, std::string::npos);
  const std::string head = received.substr(0, headEnd);
  EXPECT_EQ(head.rfind("HTTP/1.1 200 OK\r\n", 0), 0u) << head;
  const size_t body = received.size() - headEnd - 4;
  EXPECT_EQ(body, downloadSize) << (reset ? "connection reset" : "connection closed") << " after " << body
                                << " body bytes, with " << sent << " of " << out.size() << " request bytes sent";
  Digest got;
  got.Add(received.data() + headEnd + 4, std::min<size_t>(body, downloadSize));
  EXPECT_TRUE(got == DigestOf(downloadSeed, downloadSize));

  testing::ExitStatus status = svc->Wait();
  EXPECT_TRUE(status.exited);
  EXPECT_EQ(status.code, 0);
  EXPECT_TRUE(svc->WaitForMsg("shutdown complete", 1s));
  // The request behind the download was never served.
  EXPECT_FALSE(std::filesystem::exists(svc->ContentDir() + "/behind"));
}

// A client that asks for an answer and never reads it: the answer fits in
// the socket buffers, so the handler finishes, but its tail is never
// acknowledged. The connection lingers, then goes once neither side has
// moved for the quiet bound; it holds a shutdown no longer than that.
class NeverReadingClient : public ::testing::Test {
 protected:
  static constexpr uint64_t answerSize = 40 * 1024;
  // Time for the process to see and do what it should, on a loaded machine;
  // LingerQuiet + slack stays under the shutdown's 30 s deadline, which is
  // what these tests tell the quiet bound from.
  static constexpr auto slack = 20s;

  void SetUp() override {
    svc = Service::Start();
    ASSERT_TRUE(svc);
    {
      TransferClient uploader(svc->port());
      ASSERT_EQ(uploader.Upload("unread", answerSize, 3).status, 201);
    }
    fd = connectWithReceiveBuffer(svc->port(), 4096);
    ASSERT_GE(fd, 0) << std::strerror(errno);
    // The server closes after this answer; the second request stays unread.
    const std::string req =
        "GET /artifact?id=unread HTTP/1.1\r\nHost: 127.0.0.1\r\nConnection: close\r\n\r\n" +
        testing::DownloadRequest("unread", false);
    ASSERT_TRUE(testing::SendAll(fd, req.data(), req.size()));
    ASSERT_TRUE(svc->WaitForMsg("artifact downloaded"));
  }
  void TearDown() override {
    if (fd >= 0) ::close(fd);
  }

  std::unique_ptr<Service> svc;
  int fd = -1;
};

TEST_F(NeverReadingClient, ConnectionGoesAfterTheQuietBound) {
  const auto start = std::chrono::steady_clock::now();
  // Still held a moment after its answer went out...
  std::this_thread::sleep_for(http::LingerQuiet / 5);
  EXPECT_EQ(svc->OpenSockets(), 2) << "the listener and the lingering connection";
  // ...and let go by the bound.
  while (svc->OpenSockets() > 1 && std::chrono::steady_clock::now() < start + http::LingerQuiet + slack) {
    std::this_thread::sleep_for(50ms);
  }
  EXPECT_EQ(svc->OpenSockets(), 1);
  // Nothing lingers now: the shutdown ends at once.
  svc->Signal(SIGTERM);
  const auto signalled = std::chrono::steady_clock::now();
  testing::ExitStatus status = svc->Wait();
  EXPECT_TRUE(status.exited);
  EXPECT_EQ(status.code, 0);
  EXPECT_LT(std::chrono::steady_clock::now() - signalled, slack);
}

TEST_F(NeverReadingClient, ShutdownWaitsForTheLingerOnlyUpToTheQuietBound) {
  svc->Signal(SIGTERM);
  const auto signalled = std::chrono::steady_clock::now();
  ASSERT_TRUE(svc->WaitForMsg("shutting down, waiting for active connections to finish"));
  // The lingering connection counts as a request in progress...
  EXPECT_FALSE(svc->WaitForMsg("shutdown complete", http::LingerQuiet / 5));
  // ...until the bound, well before the shutdown's own deadline.
  testing::ExitStatus status = svc->Wait();
  EXPECT_TRUE(status.exited);
  EXPECT_EQ(status.code, 0);
  EXPECT_LT(std::chrono::steady_clock::now() - signalled, http::LingerQuiet + slack);
  EXPECT_TRUE(svc->WaitForMsg("shutdown complete", 1s));
}

}  // namespace
}  // namespace tolvane
