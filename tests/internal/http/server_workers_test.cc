// How the server spends threads: a connection waiting for its next request
// holds none, and requests that block each other still all run at once.
#include <dirent.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "internal/http/server.h"
#include "tests/support/http_server.h"
#include "tests/support/raw_http.h"

namespace tolvane::http {
namespace {

using namespace std::chrono_literals;
using tolvane::testing::Conn;
using tolvane::testing::HttpServerTest;
using tolvane::testing::MakeRequest;

int threadCount() {
  int n = 0;
  DIR* d = ::opendir("/proc/self/task");
  if (!d) return -1;
  while (dirent* e = ::readdir(d)) {
    if (e->d_name[0] != '.') ++n;
  }
  ::closedir(d);
  return n;
}

// Many keep-alive connections that each had a request answered wait without
// a thread each, and each is served again when its next request comes.
TEST_F(HttpServerTest, IdleConnectionsHoldNoThread) {
  constexpr int connCount = 200;
  std::atomic<int> served{0};
  Start([&](ResponseWriter& w, Request& r) {
    ++served;
    w.Write(r.url.path);
  });
  const int before = threadCount();
  std::vector<std::unique_ptr<Conn>> conns;
  for (int i = 0; i < connCount; ++i) {
    conns.push_back(std::make_unique<Conn>(port));
    ASSERT_TRUE(conns.back()->Send(MakeRequest("GET", "/first")));
  }
  for (auto& c : conns) ASSERT_EQ(c->Read().body, "/first");
  EXPECT_LT(threadCount() - before, connCount / 10) << "threads before: " << before;
  for (int i = connCount - 1; i >= 0; --i) {
    ASSERT_TRUE(conns[i]->Send(MakeRequest("GET", "/again/" + std::to_string(i))));
  }
  for (int i = 0; i < connCount; ++i) EXPECT_EQ(conns[i]->Read().body, "/again/" + std::to_string(i));
  EXPECT_EQ(served.load(), 2 * connCount);
}

// Handlers that block until all of them run need a thread each at once;
// the server grows to that many, and requests on a connection that arrives
// meanwhile are still answered.
TEST_F(HttpServerTest, BlockedHandlersDoNotHoldUpOthers) {
  constexpr int blockedCount = 24;
  std::mutex mu;
  std::condition_variable cv;
  int inside = 0;
  bool release = false;
  Start([&](ResponseWriter& w, Request& r) {
    if (r.url.path == "/quick") {
      w.Write("quick");
      return;
    }
    std::unique_lock<std::mutex> lock(mu);
    ++inside;
    cv.notify_all();
    cv.wait_for(lock, 20s, [&] { return release; });
    w.Write("blocked");
  });
  std::vector<std::unique_ptr<Conn>> blocked;
  for (int i = 0; i < blockedCount; ++i) {
    blocked.push_back(std::make_unique<Conn>(port));
    ASSERT_TRUE(blocked.back()->Send(MakeRequest("GET", "/wait")));
  }
  {
    std::unique_lock<std::mutex> lock(mu);
    ASSERT_TRUE(cv.wait_for(lock, 20s, [&] { return inside == blockedCount; }));
  }
  // Every handler is held; a new connection still gets its answer.
  Conn quick(port);
  ASSERT_TRUE(quick.Send(MakeRequest("GET", "/quick")));
  EXPECT_EQ(quick.Read(false, 10s).body, "quick");
  {
    std::lock_guard<std::mutex> lock(mu);
    release = true;
  }
  cv.notify_all();
  for (auto& c : blocked) EXPECT_EQ(c->Read().body, "blocked");
}

}  // namespace
}  // namespace tolvane::http
