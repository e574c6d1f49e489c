// How the server spends threads: a connection waiting for its next request
// holds none, a request whose client is slow holds none while its socket
// would block, and requests that block each other still all run at once.
#include <dirent.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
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

// A download's bytes: pieces of one pattern, each beginning with its own
// number, so that a piece sent twice, lost or out of place shows.
constexpr size_t pieceBytes = 64 * 1024;

std::string patternPiece(size_t index) {
  static const std::string base = [] {
    std::string s(pieceBytes, '\0');
    for (size_t i = 0; i < s.size(); ++i) s[i] = static_cast<char>('a' + (i * 7) % 26);
    return s;
  }();
  std::string out = base;
  const std::string number = std::to_string(index) + ":";
  out.replace(0, number.size(), number);
  return out;
}

std::string pattern(size_t pieces) {
  std::string out;
  out.reserve(pieces * pieceBytes);
  for (size_t i = 0; i < pieces; ++i) out += patternPiece(i);
  return out;
}

// Waits until count reaches want, or 30 s have passed.
bool reaches(const std::atomic<int>& count, int want) {
  const auto until = std::chrono::steady_clock::now() + 30s;
  while (count.load() < want && std::chrono::steady_clock::now() < until) std::this_thread::sleep_for(5ms);
  return count.load() >= want;
}

// Slow uploads and downloads, many more than the workers the server
// starts at first, all in the middle of their bodies at once: an upload
// whose client stopped sending and a download larger than the sockets'
// buffers, which its client does not read yet. They hold no thread each,
// a new request is answered meanwhile, and each transfer then ends with
// every byte in place, whichever thread went on with it.
TEST_F(HttpServerTest, SlowTransfersHoldNoThreadWhileTheirSocketWaits) {
  constexpr int uploads = 50, downloads = 20;
  constexpr size_t uploadPieces = 2, downloadPieces = 128;  // 8 MiB
  std::atomic<int> begun{0};
  Start([&](ResponseWriter& w, Request& r) {
    if (r.url.path == "/quick") {
      w.Write("quick");
      return;
    }
    if (r.url.path == "/up") {
      std::string body;
      char buf[4096];
      bool counted = false;
      for (;;) {
        io::ReadResult got = r.body->Read(buf, sizeof buf);
        if (got.err || got.value == 0) break;
        body.append(buf, got.value);
        if (!counted) {
          counted = true;
          ++begun;
        }
      }
      w.Write(body == pattern(uploadPieces) ? "whole" : "damaged: " + std::to_string(body.size()));
      return;
    }
    w.header().Set("Content-Length", std::to_string(downloadPieces * pieceBytes));
    ++begun;
    for (size_t i = 0; i < downloadPieces; ++i) {
      if (w.Write(patternPiece(i)).err) return;
    }
  });
  const int before = threadCount();
  const std::string upload = pattern(uploadPieces);
  const std::string head =
      "POST /up HTTP/1.1\r\nHost: x\r\nContent-Length: " + std::to_string(upload.size()) + "\r\n\r\n";
  std::vector<std::unique_ptr<Conn>> ups, downs;
  // A few at a time, each few under way before the next: the server may
  // start a worker or two for requests that arrive together, not one per
  // transfer.
  for (int i = 0; i < uploads; ++i) {
    ups.push_back(std::make_unique<Conn>(port));
    ASSERT_TRUE(ups.back()->Send(head + upload.substr(0, 1000)));
    if (i < downloads) {
      downs.push_back(std::make_unique<Conn>(port));
      ASSERT_TRUE(downs.back()->Send(MakeRequest("GET", "/down")));
    }
    if (i % 5 == 4) ASSERT_TRUE(reaches(begun, i + 1 + static_cast<int>(downs.size())));
  }
  // Every transfer is under way, and none can end yet: a thread each
  // would be 70 more.
  EXPECT_LT(threadCount() - before, uploads / 2) << "threads before: " << before;
  Conn quick(port);
  ASSERT_TRUE(quick.Send(MakeRequest("GET", "/quick")));
  EXPECT_EQ(quick.Read(false, 10s).body, "quick");

  for (auto& c : ups) ASSERT_TRUE(c->Send(upload.substr(1000)));
  for (auto& c : ups) EXPECT_EQ(c->Read().body, "whole");
  const std::string want = pattern(downloadPieces);
  for (auto& c : downs) {
    testing::Response got = c->Read();
    EXPECT_EQ(got.status, 200);
    EXPECT_EQ(got.body.size(), want.size());
    EXPECT_TRUE(got.body == want) << "a download's bytes are not the ones sent";
  }
}

// A head larger than the sockets' buffers parks its request part way, and
// the worker formats other responses meanwhile: each client still gets
// its own head, whole.
TEST_F(HttpServerTest, LargeHeadsThatWaitForTheirClientStayTheirOwn) {
  constexpr int connCount = 8;
  constexpr size_t valueBytes = 5 * 1024 * 1024;
  std::atomic<int> begun{0};
  Start([&](ResponseWriter& w, Request& r) {
    const std::string tag = r.url.path.substr(1);
    w.header().Set("X-Big", std::string(valueBytes, tag[0]) + tag);
    ++begun;
    w.Write(tag);
  });
  auto tagOf = [](int i) { return std::string(1, static_cast<char>('A' + i)) + std::to_string(i); };
  // One after the other, so that no worker is short and more requests
  // than there are workers go to the same few: one of them formats a
  // head while another of its heads still waits.
  std::vector<std::unique_ptr<Conn>> conns;
  for (int i = 0; i < connCount; ++i) {
    conns.push_back(std::make_unique<Conn>(port));
    ASSERT_TRUE(conns.back()->Send(MakeRequest("GET", "/" + tagOf(i))));
    ASSERT_TRUE(reaches(begun, i + 1));
    std::this_thread::sleep_for(50ms);
  }
  for (int i = 0; i < connCount; ++i) {
    testing::Response got = conns[i]->Read();
    EXPECT_EQ(got.status, 200);
    EXPECT_TRUE(got.Header("X-Big") == std::string(valueBytes, tagOf(i)[0]) + tagOf(i)) << "connection " << i;
    EXPECT_EQ(got.body, tagOf(i));
  }
}

}  // namespace
}  // namespace tolvane::http
