// A download that shutdown lets finish must arrive whole, also when the
// client has pipelined another request behind it that the server will not
// serve: closing with that request unread would reset the connection and
// throw away what the client had not read yet.
#include <signal.h>
#include <sys/socket.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <string>
#include <thread>

#include <gtest/gtest.h>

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

}  // namespace
}  // namespace tolvane
