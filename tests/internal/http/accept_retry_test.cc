// The server's answer to failing accepts: it pauses, logs, doubles the
// pause, and serves again once the system recovers. A file of its own: the
// test runs the process out of file descriptors.
#include <fcntl.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <netinet/in.h>
#include <arpa/inet.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <future>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "internal/http/server.h"
#include "internal/log/logger.h"
#include "tests/support/raw_http.h"
#include "tests/support/service.h"

namespace tolvane::http {
namespace {

using namespace std::chrono_literals;

size_t openDescriptors() {
  size_t n = 0;
  for (auto it = std::filesystem::directory_iterator("/proc/self/fd"); it != std::filesystem::directory_iterator();
       ++it) {
    ++n;
  }
  return n;
}

TEST(HttpAcceptRetry, OutOfDescriptorsPausesDoublingAndRecovers) {
  std::mutex mu;
  std::vector<std::string> msgs;
  log::Logger logger([&](std::string_view line) {
    std::lock_guard<std::mutex> lock(mu);
    msgs.push_back(nlohmann::json::parse(line)["msg"]);
  });
  log::SetDefault(&logger);
  auto logged = [&] {
    std::lock_guard<std::mutex> lock(mu);
    return msgs.size();
  };

  int port = tolvane::testing::FreePort();
  Server server("127.0.0.1:" + std::to_string(port), [](ResponseWriter& w, Request&) { w.Write("served"); });
  // What the server holds before it listens (its epoll set) counts as before.
  const size_t before = openDescriptors();
  auto serve = std::async(std::launch::async, [&] { return server.ListenAndServe(); });
  // A whole exchange proves the server accepted the probe; then only the
  // listener is left open once the probe's connection is gone (a descriptor
  // freed later would let an accept through).
  auto giveUp = std::chrono::steady_clock::now() + 10s;
  for (;;) {
    tolvane::testing::Conn probe(port);
    if (probe.connected() && probe.Send(tolvane::testing::MakeRequest("GET", "/")) && probe.Read().status == 200) {
      break;
    }
    ASSERT_LT(std::chrono::steady_clock::now(), giveUp);
    std::this_thread::sleep_for(5ms);
  }
  while (openDescriptors() != before + 1) {
    ASSERT_LT(std::chrono::steady_clock::now(), giveUp);
    std::this_thread::sleep_for(1ms);
  }

  // The client's socket exists before the descriptors run out; then every
  // free descriptor is taken, so the server's accept fails.
  int client = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  ASSERT_GE(client, 0);
  rlimit old{};
  ASSERT_EQ(getrlimit(RLIMIT_NOFILE, &old), 0);
  rlimit low = old;
  low.rlim_cur = 512;
  ASSERT_EQ(setrlimit(RLIMIT_NOFILE, &low), 0);
  std::vector<int> hogs;
  for (int fd; (fd = open("/dev/null", O_RDONLY | O_CLOEXEC)) >= 0;) hogs.push_back(fd);

  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_port = htons(static_cast<uint16_t>(port));
  inet_pton(AF_INET, "127.0.0.1", &addr.sin_addr);
  int connected = connect(client, reinterpret_cast<sockaddr*>(&addr), sizeof addr);

  // Three failed attempts: 5 + 10 + 20 ms of pauses at least.
  giveUp = std::chrono::steady_clock::now() + 10s;
  while (logged() < 3 && std::chrono::steady_clock::now() < giveUp) std::this_thread::sleep_for(1ms);
  for (int fd : hogs) close(fd);
  setrlimit(RLIMIT_NOFILE, &old);
  ASSERT_EQ(connected, 0);

  // The pending connection is served once descriptors are free again.
  std::string request = tolvane::testing::MakeRequest("GET", "/");
  ASSERT_EQ(send(client, request.data(), request.size(), MSG_NOSIGNAL), static_cast<ssize_t>(request.size()));
  std::string reply;
  char buf[4096];
  for (ssize_t n; reply.find("served") == std::string::npos && (n = recv(client, buf, sizeof buf, 0)) > 0;) {
    reply.append(buf, static_cast<size_t>(n));
  }
  close(client);
  EXPECT_NE(reply.find("HTTP/1.1 200 OK"), std::string::npos) << reply;
  EXPECT_NE(reply.find("served"), std::string::npos) << reply;

  EXPECT_TRUE(server.Shutdown(std::chrono::steady_clock::now() + 10s).ok());
  EXPECT_TRUE(serve.get() == ErrServerClosed);
  log::SetDefault(nullptr);

  std::lock_guard<std::mutex> lock(mu);
  ASSERT_GE(msgs.size(), 3u);
  const std::string prefix = "http: Accept error: accept tcp 127.0.0.1:" + std::to_string(port) + ": accept4: ";
  const char* pauses[] = {"5ms", "10ms", "20ms"};
  for (size_t i = 0; i < 3; ++i) {
    EXPECT_EQ(msgs[i], prefix + "too many open files; retrying in " + pauses[i]);
  }
}

}  // namespace
}  // namespace tolvane::http
