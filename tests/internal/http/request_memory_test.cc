// What one request and one idle connection hold in memory, counted through
// the process's allocation functions: hostile Range headers cost little
// beyond the head that carried them, a connection between requests keeps
// only its read buffer, and small requests on a connection that has served
// one allocate (almost) nothing. ASan's allocator replaces these functions and
// keeps freed memory in quarantine, so there the tests are skipped.
#include <malloc.h>
#include <sys/socket.h>

#include <atomic>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <future>
#include <memory>
#include <new>
#include <string>
#include <thread>

#include <gtest/gtest.h>

#include "internal/fileserver/file_server.h"
#include "internal/http/range.h"
#include "internal/http/server.h"
#include "internal/http/strip_prefix.h"
#include "internal/api/api.gen.h"
#include "internal/log/logger.h"
#include "service/server.h"
#include "service/store.h"
#include "tests/support/http_server.h"
#include "tests/support/raw_http.h"
#include "tests/support/service.h"
#include "tests/support/temp_dir.h"

#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
#define TOLVANE_COUNT_ALLOCATIONS 0
#else
#define TOLVANE_COUNT_ALLOCATIONS 1
#endif

namespace {

std::atomic<int64_t> gLive{0};  // bytes allocated and not yet freed
std::atomic<int64_t> gAllocations{0};  // calls of operator new

int64_t Live() { return gLive.load(); }

// The most gLive has been since Reset.
class Watermark {
 public:
  void Reset() { highest.store(gLive.load()); }
  void Raise(int64_t now) {
    for (int64_t peak = highest.load(); now > peak && !highest.compare_exchange_weak(peak, now);) {
    }
  }
  int64_t Peak() const { return highest.load(); }

 private:
  std::atomic<int64_t> highest{0};
};

Watermark gRequestMark;  // over a whole request, from the test's side
Watermark gHandlerMark;  // over one handler call

}  // namespace

#if TOLVANE_COUNT_ALLOCATIONS
namespace {

void* counted(size_t n) {
  void* p = std::malloc(n ? n : 1);
  if (!p) throw std::bad_alloc();
  gAllocations.fetch_add(1);
  int64_t now = gLive.fetch_add(static_cast<int64_t>(malloc_usable_size(p))) +
                static_cast<int64_t>(malloc_usable_size(p));
  gRequestMark.Raise(now);
  gHandlerMark.Raise(now);
  return p;
}

void uncounted(void* p) {
  if (!p) return;
  gLive.fetch_sub(static_cast<int64_t>(malloc_usable_size(p)));
  std::free(p);
}

}  // namespace

void* operator new(size_t n) { return counted(n); }
void* operator new[](size_t n) { return counted(n); }
void operator delete(void* p) noexcept { uncounted(p); }
void operator delete[](void* p) noexcept { uncounted(p); }
void operator delete(void* p, size_t) noexcept { uncounted(p); }
void operator delete[](void* p, size_t) noexcept { uncounted(p); }
#endif

namespace tolvane::http {
namespace {

using namespace std::chrono_literals;
using tolvane::testing::Conn;

constexpr int64_t kiB = 1024;

// 1 MiB of text, more than the hostile headers below ask for in total.
const std::string file = [] {
  std::string s(1 << 20, '\0');
  for (size_t i = 0; i < s.size(); ++i) s[i] = static_cast<char>('a' + i % 26);
  return s;
}();

// Counts the server's open connections; a connection is reported closed
// once the server has freed what it held.
class connCounter : public Observer {
 public:
  void ConnOpened() noexcept override { ++open; }
  void ConnClosed() noexcept override { --open; }
  void RequestDone(const Request&, int, std::chrono::nanoseconds) noexcept override {}
  std::atomic<int> open{0};
};

// What the client got, read without allocating while the request runs.
struct Reply {
  char start[64] = {};  // the first bytes: the status line
  int64_t bytes = 0;
  int status() const { return std::strncmp(start, "HTTP/1.1 ", 9) == 0 ? std::atoi(start + 9) : 0; }
};

Reply readUntilClose(int fd) {
  Reply r;
  static thread_local char buf[64 * 1024];
  for (;;) {
    ssize_t n = recv(fd, buf, sizeof buf, 0);
    if (n <= 0) return r;
    if (r.bytes < static_cast<int64_t>(sizeof r.start) - 1) {
      size_t take = std::min(static_cast<size_t>(n), sizeof r.start - 1 - static_cast<size_t>(r.bytes));
      std::memcpy(r.start + r.bytes, buf, take);
    }
    r.bytes += n;
  }
}

// A server whose handler serves file below "/files/" and notes how much
// more memory was live at the handler's peak than when it began.
class RequestMemoryTest : public ::testing::Test {
 protected:
  void SetUp() override {
    if (!TOLVANE_COUNT_ALLOCATIONS) GTEST_SKIP() << "allocations are not countable under a sanitizer";
    // Freed memory is given back to the system quickly and cheaply; neither
    // matters to counting, but a steady heap keeps the figures steady.
    mallopt(M_MMAP_THRESHOLD, 64 << 20);
    Handler files = StripPrefix("/files/", fileserver::FileServer(&tree));
    port = tolvane::testing::FreePort();
    server = std::make_unique<Server>(
        "127.0.0.1:" + std::to_string(port),
        [this, files](ResponseWriter& w, Request& r) {
          int64_t atEntry = Live();
          gHandlerMark.Reset();
          files(w, r);
          handlerExtra = gHandlerMark.Peak() - atEntry;
        },
        &conns);
    serve = std::async(std::launch::async, [this] { return server->ListenAndServe(); });
    ASSERT_TRUE(tolvane::testing::WaitForListener(port)) << "server did not come up";
  }

  void TearDown() override {
    if (!server) return;
    EXPECT_TRUE(server->Shutdown(std::chrono::steady_clock::now() + 10s).ok());
    EXPECT_TRUE(serve.get() == ErrServerClosed);
  }

  // The server frees what a connection held before it reports it closed;
  // with no connection left, nothing is being freed behind a measurement's
  // back.
  bool WaitForConnectionsToEnd() {
    auto giveUp = std::chrono::steady_clock::now() + 10s;
    while (conns.open.load() > 0) {
      if (std::chrono::steady_clock::now() > giveUp) return false;
      std::this_thread::sleep_for(5ms);
    }
    return true;
  }

  fileserver::FileTree tree{{"big.txt", file}, {"small.txt", "small"}};
  connCounter conns;  // declared before the server, which reports to it
  int port = 0;
  std::unique_ptr<Server> server;
  std::future<Error> serve;
  std::atomic<int64_t> handlerExtra{-1};
};

// "bytes=" and as many copies of element as fit in a head just under 1 MiB.
std::string rangesFillingAHead(const std::string& element, const std::string& tail = "") {
  std::string v = "bytes=" + element;
  while (v.size() + element.size() + tail.size() + 1 < (1 << 20) - 200) v += "," + element;
  return v + tail;
}

TEST_F(RequestMemoryTest, HostileRangeHeadersHoldLittleBeyondTheHead) {
  struct Case {
    const char* name;
    std::string range;
    int status;
  };
  const Case cases[] = {
      // ~349,000 one-byte suffixes, together less than the file.
      {"very many suffixes", rangesFillingAHead("-1"), 200},
      {"very many first bytes", rangesFillingAHead("0-0"), 200},
      {"very many, then one that does not parse", rangesFillingAHead("-1", ",x"), 416},
      {"as many as are honoured", "bytes=" + std::string("-1") + [] {
         std::string s;
         for (size_t i = 1; i < MaxRanges; ++i) s += ",-1";
         return s;
       }(), 206},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string request = "GET /files/big.txt HTTP/1.1\r\nHost: x\r\nConnection: close\r\nRange: " +
                                c.range + "\r\n\r\n";
    const auto head = static_cast<int64_t>(request.size());
    handlerExtra = -1;
    ASSERT_TRUE(WaitForConnectionsToEnd());
    Conn conn(port);
    ASSERT_TRUE(conn.connected());
    const int64_t before = Live();
    gRequestMark.Reset();
    ASSERT_TRUE(conn.Send(request));
    Reply reply = readUntilClose(conn.fd());
    const int64_t requestPeak = gRequestMark.Peak() - before;

    EXPECT_EQ(reply.status(), c.status) << reply.start;
    if (c.status == 200) {
      EXPECT_GT(reply.bytes, static_cast<int64_t>(file.size()));
    }
    ASSERT_GE(handlerExtra.load(), 0) << "the handler did not run";
    std::printf("%s: head %lld KiB, handler held %lld KiB more, request peak %lld KiB\n", c.name,
                static_cast<long long>(head / kiB), static_cast<long long>(handlerExtra / kiB),
                static_cast<long long>(requestPeak / kiB));
    // The handler holds what it answers with, not what it was asked for.
    EXPECT_LT(handlerExtra.load(), 256 * kiB);
    // Receiving and parsing hold the head about twice (the read buffer and
    // the parsed fields), never more.
    EXPECT_LT(requestPeak, 2 * head + 256 * kiB);
  }
}

// Between requests a connection holds its read buffer and a little
// bookkeeping, also after a head of 1 MiB, and also when the start of the
// next request arrived with it.
TEST_F(RequestMemoryTest, IdleConnectionKeepsOnlyItsReadBuffer) {
  for (const std::string& next : {std::string(), std::string("GET /files/small.txt HTTP/1.1\r\nHo")}) {
    SCOPED_TRACE(next.empty() ? "idle" : "start of the next request pending");
    const std::string request =
        "GET /files/small.txt HTTP/1.1\r\nHost: x\r\nX-Big: " + std::string((1 << 20) - 200, 'b') + "\r\n\r\n" + next;
    ASSERT_TRUE(WaitForConnectionsToEnd());
    const int64_t before = Live();
    {
      Conn conn(port);
      ASSERT_TRUE(conn.Send(request));
      char buf[4096];
      ssize_t n = recv(conn.fd(), buf, sizeof buf, 0);
      ASSERT_GT(n, 0);
      ASSERT_EQ(std::strncmp(buf, "HTTP/1.1 200 ", 13), 0);
      // The request is over once its handler is; wait for the server to let
      // go of it.
      auto giveUp = std::chrono::steady_clock::now() + 10s;
      int64_t held = Live() - before;
      while (held > 48 * kiB && std::chrono::steady_clock::now() < giveUp) {
        std::this_thread::sleep_for(10ms);
        held = Live() - before;
      }
      std::printf("connection holds %lld KiB\n", static_cast<long long>(held / kiB));
      EXPECT_LE(held, 48 * kiB);
    }
  }
}

// Sends request and reads its response (which carries a Content-Length)
// with plain system calls into fixed buffers, so that the client side
// allocates nothing; the response's status, or 0 when the connection failed.
int exchange(int fd, std::string_view request) {
  if (::send(fd, request.data(), request.size(), MSG_NOSIGNAL) != static_cast<ssize_t>(request.size())) return 0;
  static thread_local char buf[8192];
  size_t have = 0;
  for (;;) {
    ssize_t n = ::recv(fd, buf + have, sizeof buf - 1 - have, 0);
    if (n <= 0) return 0;
    have += static_cast<size_t>(n);
    buf[have] = '\0';
    const char* end = std::strstr(buf, "\r\n\r\n");
    if (end == nullptr) continue;
    const char* length = strcasestr(buf, "\r\nContent-Length: ");
    size_t body = length && length < end ? std::strtoul(length + 18, nullptr, 10) : 0;
    if (have >= static_cast<size_t>(end + 4 - buf) + body) return std::atoi(buf + 9);
  }
}

// The whole service in this process: routing, parameter binding, the
// artifact endpoints and the store, with a log that goes nowhere.
class WarmConnectionTest : public ::testing::Test {
 protected:
  void SetUp() override {
    if (!TOLVANE_COUNT_ALLOCATIONS) GTEST_SKIP() << "allocations are not countable under a sanitizer";
    log::SetDefault(&quiet);
    store = NewStore(dir.path(), std::chrono::minutes(15));
    artifacts = NewArtifactServer(*store);
    port = tolvane::testing::FreePort();
    server = std::make_unique<Server>("127.0.0.1:" + std::to_string(port),
                                       api::HandlerWithOptions(*artifacts, api::BindingOptions{}));
    serve = std::async(std::launch::async, [this] { return server->ListenAndServe(); });
    ASSERT_TRUE(tolvane::testing::WaitForListener(port)) << "server did not come up";
  }

  void TearDown() override {
    if (server) {
      EXPECT_TRUE(server->Shutdown(std::chrono::steady_clock::now() + 10s).ok());
      EXPECT_TRUE(serve.get() == ErrServerClosed);
    }
    log::SetDefault(nullptr);
  }

  // Allocations per request over rounds of request on one connection that
  // has served a few of them already.
  double allocationsPerRequest(const std::string& request, int wantStatus) {
    Conn conn(port);
    EXPECT_TRUE(conn.connected());
    for (int i = 0; i < 20; ++i) {
      if (exchange(conn.fd(), request) != wantStatus) {
        ADD_FAILURE() << "warming up: not " << wantStatus;
        return -1;
      }
    }
    constexpr int rounds = 200;
    int failed = 0;
    const int64_t before = gAllocations.load();
    for (int i = 0; i < rounds; ++i) failed += exchange(conn.fd(), request) != wantStatus;
    const int64_t count = gAllocations.load() - before;
    EXPECT_EQ(failed, 0);
    return static_cast<double>(count) / rounds;
  }

  log::Logger quiet{[](std::string_view) {}};
  tolvane::testing::TempDir dir;
  std::unique_ptr<Store> store;
  std::unique_ptr<api::ServerInterface> artifacts;
  int port = 0;
  std::unique_ptr<Server> server;
  std::future<Error> serve;
};

TEST_F(WarmConnectionTest, SmallRequestsAllocateAlmostNothing) {
  const std::string body(1024, 'x');
  const std::string post = "POST /artifact?id=small-1k HTTP/1.1\r\nHost: 127.0.0.1\r\n"
                           "Content-Type: application/octet-stream\r\nContent-Length: 1024\r\n\r\n" + body;
  const std::string get = "GET /artifact?id=small-1k HTTP/1.1\r\nHost: 127.0.0.1\r\nUser-Agent: test\r\n\r\n";
  const std::string missing = "GET /artifact?id=absent HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n";
  ASSERT_EQ(tolvane::testing::Roundtrip(port, post).status, 201);

  // The one allocation left: the content type the store hands over with
  // the file.
  double perGet = allocationsPerRequest(get, 200);
  // What an upload allocates beyond the HTTP layer is the store's: the new
  // version's entry, its timer, its table node and its temporary name.
  double perPost = allocationsPerRequest(post, 200);
  double perMissing = allocationsPerRequest(missing, 404);
  std::printf("allocations per request: GET %.3f, POST over an existing id %.3f, GET of a missing id %.3f\n",
              perGet, perPost, perMissing);
  // The bounds leave room for a rare allocation elsewhere in the process
  // (a store table that grows), never for one more in every request.
  EXPECT_LT(perGet, 1.5);
  EXPECT_LT(perPost, 16.5);
  // The 404's head and text body go through the connection's buffers.
  EXPECT_LT(perMissing, 0.5);
}

}  // namespace
}  // namespace tolvane::http
